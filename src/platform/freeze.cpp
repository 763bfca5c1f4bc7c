#include "platform/freeze.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace zor::freeze {

namespace {

int sys_pidfd_signal(pid_t /*pid*/, int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int sys_group_signal(pid_t group, int sig) { return ::kill(-group, sig); }

const Ops kSystemOps{sys_pidfd_signal, sys_group_signal};
swapops::Slot<Ops> g_ops{kSystemOps};

Ops over_system(Ops ops) {
  if (!ops.pidfd_signal) ops.pidfd_signal = kSystemOps.pidfd_signal;
  if (!ops.group_signal) ops.group_signal = kSystemOps.group_signal;
  return ops;
}

// Pids never signalled as a group: init's, and our own group and session.
bool own_group(pid_t group) { return group <= 1 || group == ::getpgrp() || group == ::getsid(0); }

}  // namespace

const Ops& system_ops() { return kSystemOps; }

ScopedOps::ScopedOps(Ops ops) : swapops::Scope<Ops>(g_ops, over_system(std::move(ops))) {}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Frozen::Took Frozen::take(const procstat::ProcStat& seen,
                          const std::function<bool(const procstat::ProcStat&)>& wanted, bool groups) {
  if (holds(seen.pid)) return Took::Already;
  if (seen.exited) return Took::Moved;
  UniqueFd fd(pidfd_open(seen.pid));
  if (!fd.valid()) return Took::Moved;
  // Pinned by the pidfd: the process read before may have gone and its pid been handed out anew.
  auto now = procstat::entry_of(seen.pid);
  if (!now || now->start_ticks != seen.start_ticks || now->exited || !wanted(*now)) return Took::Moved;
  const Ops& ops = g_ops.current();
  if (ops.pidfd_signal(seen.pid, fd.get(), SIGSTOP) != 0 && errno != ESRCH) return Took::Moved;
  pid_t group = now->pgid;
  if (groups) {
    // Stopped, it cannot leave its group any more, so its group id names the group it is in for as
    // long as it is held; read after the stop, so a move made just before it counts.
    if (auto stopped = procstat::entry_of(seen.pid)) group = stopped->pgid;
    if (!own_group(group) && groups_.insert(group).second) (void)ops.group_signal(group, SIGSTOP);
  }
  held_.push_back(Held{seen.pid, group, std::move(fd)});
  pids_.insert(seen.pid);
  return Took::Held;
}

void Frozen::kill_all() {
  const Ops& ops = g_ops.current();
  for (pid_t group : groups_) {
    const bool pinned = std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
      return h.group == group && !has_exited(h.fd.get());
    });
    if (pinned) (void)ops.group_signal(group, SIGKILL);
  }
  for (const Held& h : held_) (void)ops.pidfd_signal(h.pid, h.fd.get(), SIGKILL);
}

std::vector<pid_t> Frozen::wait_gone(Clock::time_point deadline) const {
  std::vector<pollfd> waiting;
  std::vector<pid_t> running;
  for (const Held& h : held_) {
    waiting.push_back(pollfd{h.fd.get(), POLLIN, 0});
    running.push_back(h.pid);
  }
  while (!waiting.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    if (::poll(waiting.data(), waiting.size(), ms) < 0 && errno != EINTR) break;
    for (size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].revents == 0) continue;
      waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
      running.erase(running.begin() + static_cast<ptrdiff_t>(i));
    }
    if (ms == 0) break;
  }
  return running;
}

}  // namespace zor::freeze
