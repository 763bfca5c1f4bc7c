#include "live/ingest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "proto/envelope.hpp"
#include "proto/unicode.hpp"
#include "store/contextstore.hpp"
#include "store/perch.hpp"

namespace zor::ingest {

namespace {

// Two looks at a drop's name saw the same file as it was: nothing was written to it, cut, replaced
// or renamed in between (each of those moves the change time, which no writer can set).
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int sys_read_lease(int fd) {
  // A writer that opens the file breaks the lease, and the kernel tells the lease's holder with a
  // signal: SIGIO unless another is set, and SIGIO ends the process. SIGURG is ignored unless
  // handled, and the daemon has no other use for it.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return errno;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
  return 0;
}

const Ops kSystemOps{sys_read_lease};

swapops::Slot<Ops> g_ops{kSystemOps};

// What a read lease says of the writers of an open drop.
enum class Writers : uint8_t { None, Open, Unknown };

// A read lease on an open drop while it lives. While it is held, a process that opens the file for
// writing waits in its open until the lease goes, and breaks it.
class ReadLease {
 public:
  explicit ReadLease(int fd) : fd_(fd) {
    const int err = g_ops.current().read_lease(fd);
    writers_ = err == 0 ? Writers::None : err == EAGAIN ? Writers::Open : Writers::Unknown;
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease() {
    if (writers_ == Writers::None) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }

  Writers writers() const { return writers_; }
  // A writer opened the file since the lease was taken.
  bool broken() const { return writers_ == Writers::None && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

 private:
  int fd_;
  Writers writers_;
};

struct DropText {
  UniqueFd fd;  // kept for the lease of the removal
  std::string text;
  struct stat seen;
  // A read lease told that no process held the drop open for writing while it was read.
  bool whole = false;
};

// The drop's bytes together with the identity of the file they came from; nullopt while another
// process writes it (holds it open for writing, opens it during the read, or holds a write lease).
IoResult<std::optional<DropText>> read_drop(const fs::path& path) {
  DropText out{};
  auto fd = open_regular(path.c_str(), out.seen);
  if (!fd) {
    if (fd.error().os_error() == EWOULDBLOCK) return std::nullopt;
    return io_fail(fd.error());
  }
  {
    ReadLease lease(fd->get());
    if (lease.writers() == Writers::Open) return std::nullopt;
    if (auto r = read_to_end(fd->get(), out.text); !r) return tl::unexpected(r.error());
    if (lease.broken()) return std::nullopt;
    out.whole = lease.writers() == Writers::None;
  }
  if (!env::is_utf8(out.text)) return io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  out.fd = std::move(*fd);
  return std::optional<DropText>(std::move(out));
}

DropLooks& process_looks() {
  static DropLooks* looks = new DropLooks();  // never destroyed: a pulse may run during exit
  return *looks;
}

std::string_view kind_suffix(DropKind kind) {
  return kind == DropKind::Commune ? "-commune.md" : "-signoff.md";
}

// Moves a drop out of ingest's way under "<drop name>.<why>-<now_ms>", a name ingest never looks
// at. That name must fit the folder's file-name limit whatever the agent's name, so the agent's
// part is cut short as far as needed, between characters; the kind's suffix stays.
IoResult<fs::path> move_drop(const fs::path& drop_dir, DropKind kind, std::string_view agent,
                             std::string_view why, uint64_t now_ms) {
  UniqueFd dir(::open(drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno_fail(errno);
  const long limit = ::fpathconf(dir.get(), _PC_NAME_MAX);
  const size_t name_max = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  const std::string from = drop_file_name(kind, agent);
  for (int n = 0;; ++n) {
    std::string suffix = fmt::format("{}.{}-{}", kind_suffix(kind), why, now_ms);
    if (n > 0) suffix += fmt::format("-{}", n);
    const size_t room = name_max > suffix.size() ? name_max - suffix.size() : 0;
    std::string aside(agent.substr(0, unicode::boundary_at_most(agent, room)));
    aside += suffix;
    if (::renameat2(dir.get(), from.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0)
      return drop_dir / aside;
    if (errno != EEXIST || n == 99) return errno_fail(errno);
  }
}

// A drop the pulse cannot read would fail every pulse after it and hide the drops behind it: it
// is set aside as "<drop name>.unreadable-<now_ms>", kept for whoever wants to look at it.
IoResult<fs::path> set_aside(const fs::path& drop_dir, DropKind kind, std::string_view agent, uint64_t now_ms) {
  return move_drop(drop_dir, kind, agent, "unreadable", now_ms);
}

// The agent may write its next drop while this one is being merged; that newer file must survive,
// and so must this one while a writer has it open, or opens it: what it writes would go into a
// removed file.
IoResult<void> remove_drop(const fs::path& drop_dir, DropKind kind, std::string_view agent, uint64_t now_ms,
                           const DropText& drop) {
  const fs::path path = drop_dir / drop_file_name(kind, agent);
  std::optional<ReadLease> lease;
  if (drop.whole) {
    lease.emplace(drop.fd.get());
    if (lease->writers() != Writers::None) return {};
  }
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return {};
    return errno_fail(errno);
  }
  if (!same_file(drop.seen, now)) return {};
  if (!lease) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_fail(errno);
    return {};
  }
  // An open for writing that found the drop by its name waits in the lease's break, then writes
  // into the file. Under a name of the pulse's own no open can find it any more; the lease then
  // tells of a writer whose open did, and for it the drop goes back to its name. So does a newer
  // drop that replaced this one just before the move.
  auto taken = move_drop(drop_dir, kind, agent, "taken", now_ms);
  if (!taken) return io_fail(taken.error());
  struct stat moved;
  if (::lstat(taken->c_str(), &moved) != 0) return errno_fail(errno);
  if (moved.st_dev == drop.seen.st_dev && moved.st_ino == drop.seen.st_ino && !lease->broken()) {
    if (::unlink(taken->c_str()) != 0) return errno_fail(errno);
    return {};
  }
  if (::renameat2(AT_FDCWD, taken->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EEXIST) return errno_fail(errno);
  diag::line(fmt::format("DROP_SET_ASIDE: {} -> {}: a newer drop took its name while it was removed",
                         path.string(), taken->string()));
  return {};
}

// A block with nothing in it but the Source line that heads an echo's drop (an echo that printed
// nothing): merged, it would replace the context with an empty one.
bool says_nothing(std::string_view block) {
  constexpr std::string_view kSourceLine = "Source: ";
  if (block.starts_with(kSourceLine)) {
    size_t lf = block.find('\n');
    block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
  }
  return unicode::trim(block).empty();
}

}  // namespace

std::string drop_file_name(DropKind kind, std::string_view agent) {
  return fmt::format("{}{}", agent, kind_suffix(kind));
}

DropLooks::DropLooks(size_t max_looks) : max_looks_(max_looks) {
  assert(max_looks > 0);
}

bool DropLooks::unchanged_since_last(const std::string& path, const struct stat& now) {
  std::lock_guard lock(mu_);
  auto it = looks_.find(path);
  if (it != looks_.end()) {
    if (same_file(it->second.seen, now)) return true;
    by_age_.erase(it->second.age);
    looks_.erase(it);
  } else if (looks_.size() >= max_looks_) {
    auto oldest = by_age_.begin();
    looks_.erase(oldest->second);
    by_age_.erase(oldest);
  }
  const uint64_t age = next_age_++;
  by_age_.emplace(age, looks_.emplace(path, Look{now, age}).first);
  return false;
}

void DropLooks::forget(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = looks_.find(path);
  if (it == looks_.end()) return;
  by_age_.erase(it->second.age);
  looks_.erase(it);
}

const Ops& system_ops() {
  return kSystemOps;
}

ScopedOps::ScopedOps(Ops ops)
    : swapops::Scope<Ops>(g_ops, ops.read_lease ? std::move(ops) : g_ops.current()) {}

IoResult<std::vector<IngestedDrop>> ingest_drops(const fs::path& drop_dir, std::string_view agent,
                                                 std::string_view project, uint64_t now_ms,
                                                 uint64_t merge_window_ms) {
  return ingest_drops(drop_dir, agent, project, now_ms, merge_window_ms, process_looks());
}

IoResult<std::vector<IngestedDrop>> ingest_drops(const fs::path& drop_dir, std::string_view agent,
                                                 std::string_view project, uint64_t now_ms,
                                                 uint64_t merge_window_ms, DropLooks& looks) {
  std::vector<IngestedDrop> out;
  for (DropKind kind : {DropKind::Commune, DropKind::Signoff}) {
    // The agent's name is one path component like everywhere else (a '/' would reach outside the
    // drop directory), even where the drop file's name would pass without that.
    if (!perch::is_component(agent))
      return io_fail(IoError(IoKind::InvalidInput, perch::PerchError(std::string(agent)).message()));
    fs::path path = drop_dir / drop_file_name(kind, agent);
    // A link at the drop's name counts as there, and the read refuses it.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      looks.forget(path);
      continue;
    }

    auto drop = read_drop(path);
    if (drop && !*drop) continue;
    if (!drop || !(*drop)->whole) {
      // The look after the read is the one held against the next pulse's, so a write that lands
      // during the read counts as a change.
      if (::lstat(path.c_str(), &st) != 0) {
        looks.forget(path);
        continue;
      }
      if (!looks.unchanged_since_last(path, st)) continue;
      if (drop && !same_file((*drop)->seen, st)) continue;
    }
    if (!drop) {
      auto aside = set_aside(drop_dir, kind, agent, now_ms);
      if (!aside) return io_fail(aside.error());
      looks.forget(path);
      diag::line(fmt::format("DROP_SET_ASIDE: {} -> {}: {}", path.string(), aside->string(),
                             drop.error().message()));
      continue;
    }
    looks.forget(path);
    DropText& taken = **drop;
    auto merges = merge_drop(agent, project, taken.text, now_ms, merge_window_ms);
    if (!merges) return io_fail(merges.error());
    if (auto ok = remove_drop(drop_dir, kind, agent, now_ms, taken); !ok) return io_fail(ok.error());
    out.push_back(IngestedDrop{kind, std::move(path), std::move(*merges)});
  }
  return out;
}

IoResult<Merges> merge_drop(std::string_view agent, std::string_view project, std::string_view text,
                            uint64_t now_ms, uint64_t merge_window_ms) {
  envelope::ContextBlocks blocks = envelope::split_context_blocks(text);
  auto store = contextstore::ContextStore::open();
  if (!store) return io_fail(store.error());

  Merges out;
  // A suppressed block leaves its file as it was, so there is nothing to commit for it.
  auto merge = [&](ContextTarget target, const std::optional<std::string>& block, auto ensure,
                   auto commit) -> IoResult<void> {
    if (!block || says_nothing(*block)) return {};
    IoResult<fs::path> path = ensure();
    if (!path) return io_fail(path.error());
    auto outcome =
        context::merge_into_context(*path, *block, context::ProvenanceSource::Llm, now_ms, merge_window_ms);
    if (!outcome) return io_fail(outcome.error());
    if (outcome->kind == context::MergeOutcome::Written) {
      if (auto committed = commit(); !committed) return io_fail(committed.error());
    }
    out.emplace_back(target, *outcome);
    return {};
  };
  const contextstore::ContextStore& cs = *store;
  auto live = merge(
      ContextTarget::Live, blocks.live, [&] { return cs.ensure_live(agent); },
      [&] { return cs.commit_live(agent, fmt::format("commune: live ({})", agent)); });
  if (!live) return io_fail(live.error());
  auto proj = merge(
      ContextTarget::Project, blocks.project, [&] { return cs.ensure_project(project, agent); },
      [&] { return cs.commit_project(project, fmt::format("commune: project ({})", agent)); });
  if (!proj) return io_fail(proj.error());
  return out;
}

bool take_more_done(std::string_view agent, std::optional<std::string_view> parent) {
  auto path = perch::more_done_path(agent, parent);
  if (!path) return false;
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) return false;
  ::unlink(path->c_str());
  return true;
}

}  // namespace zor::ingest
