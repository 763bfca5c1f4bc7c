// Swappable operating-system steps: a module keeps the table of steps its rules depend on (renames,
// flushes, leases) in one process-wide slot, and a test or benchmark puts another table in place
// for a scope. Any thread may read the slot; a scope is installed only while none of the module's
// steps runs, and scopes nest and undo in reverse order.
#pragma once

#include <atomic>
#include <utility>

namespace zor::swapops {

template <class Ops>
class Scope;

template <class Ops>
class Slot {
 public:
  explicit constexpr Slot(const Ops& system) : current_(&system) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  const Ops& current() const { return *current_.load(std::memory_order_acquire); }

 private:
  friend class Scope<Ops>;
  std::atomic<const Ops*> current_;
};

// ops in place of the slot's table while it lives.
template <class Ops>
class Scope {
 public:
  Scope(Slot<Ops>& slot, Ops ops)
      : slot_(slot), ops_(std::move(ops)), saved_(slot_.current_.exchange(&ops_, std::memory_order_acq_rel)) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { slot_.current_.store(saved_, std::memory_order_release); }

 private:
  Slot<Ops>& slot_;
  Ops ops_;
  const Ops* saved_;
};

}  // namespace zor::swapops
