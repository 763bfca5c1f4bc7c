#include "live/ingest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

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

int sys_rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

const Ops kSystemOps{sys_read_lease, sys_rename_noreplace};

swapops::Slot<Ops> g_ops{kSystemOps};

Ops over_current(Ops ops) {
  const Ops& base = g_ops.current();
  if (!ops.read_lease) ops.read_lease = base.read_lease;
  if (!ops.rename_noreplace) ops.rename_noreplace = base.rename_noreplace;
  return ops;
}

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

// "<kind's suffix>.<why>-<ms>", with "-<n>" after it for the n-th name tried once the first was taken.
std::string aside_suffix(DropKind kind, std::string_view why, uint64_t ms, uint64_t n) {
  std::string suffix = fmt::format("{}.{}-{}", kind_suffix(kind), why, ms);
  if (n > 0) suffix += fmt::format("-{}", n);
  return suffix;
}

// A name out of ingest's way must fit the folder's file-name limit whatever the agent's name, so
// the agent's part is cut short as far as needed, between characters; the suffix stays.
std::string aside_name(std::string_view agent, std::string_view suffix, size_t name_max) {
  const size_t room = name_max > suffix.size() ? name_max - suffix.size() : 0;
  std::string name(agent.substr(0, unicode::boundary_at_most(agent, room)));
  name += suffix;
  return name;
}

size_t name_max_of(const fs::path& dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// Moves from, a drop of the agent's, under "<drop name>.<why>-<now_ms>".
IoResult<fs::path> move_drop(const fs::path& drop_dir, DropKind kind, std::string_view agent,
                             const fs::path& from, std::string_view why, uint64_t now_ms) {
  const size_t name_max = name_max_of(drop_dir);
  for (uint64_t n = 0;; ++n) {
    fs::path aside = drop_dir / aside_name(agent, aside_suffix(kind, why, now_ms, n), name_max);
    const int err = g_ops.current().rename_noreplace(from, aside);
    if (err == 0) return aside;
    if (err != EEXIST || n == 99) return errno_fail(err);
  }
}

// A drop the pulse cannot read would fail every pulse after it and hide the drops behind it: it
// is set aside as "<drop name>.unreadable-<now_ms>", kept for whoever wants to look at it.
IoResult<fs::path> set_aside(const fs::path& drop_dir, DropKind kind, std::string_view agent, const fs::path& from,
                             uint64_t now_ms) {
  return move_drop(drop_dir, kind, agent, from, "unreadable", now_ms);
}

// The files an earlier pulse moved under a taken name of the agent's drops and left there, by kind,
// oldest first: exactly the names move_drop gives, so no other agent's file is taken.
IoResult<std::array<std::vector<fs::path>, 2>> taken_files(const fs::path& drop_dir, std::string_view agent) {
  UniqueFd fd(::open(drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return errno_fail(errno);
  }
  const long limit = ::fpathconf(fd.get(), _PC_NAME_MAX);
  const size_t name_max = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
  if (!dir) return errno_fail(errno);
  (void)fd.release();  // the stream owns it now
  std::array<std::vector<std::tuple<uint64_t, uint64_t, std::string>>, 2> found;
  constexpr std::string_view kTaken = ".taken-";
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return errno_fail(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    const size_t at = name.rfind(kTaken);
    if (at == std::string_view::npos) continue;
    const char* end = name.data() + name.size();
    uint64_t ms = 0, n = 0;
    auto [p, err] = std::from_chars(name.data() + at + kTaken.size(), end, ms);
    if (err != std::errc()) continue;
    if (p != end && (*p != '-' || std::from_chars(p + 1, end, n).ptr != end)) continue;
    for (DropKind kind : {DropKind::Commune, DropKind::Signoff}) {
      if (name == aside_name(agent, aside_suffix(kind, "taken", ms, n), name_max))
        found[static_cast<size_t>(kind)].emplace_back(ms, n, name);
    }
  }
  std::array<std::vector<fs::path>, 2> out;
  for (size_t k = 0; k < found.size(); ++k) {
    std::sort(found[k].begin(), found[k].end());
    for (const auto& entry : found[k]) out[k].push_back(drop_dir / std::get<2>(entry));
  }
  return out;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The agent may write its next drop while this one is being merged; that newer file must survive,
// and so must this one while a writer has it open, or opens it: what it writes would go into a
// removed file. Answers where the drop, merged, stays for a later pulse; nothing once it is gone or
// another file has its name. A drop at a taken name is one an earlier pulse left there.
IoResult<std::optional<fs::path>> remove_drop(const fs::path& drop_dir, DropKind kind, std::string_view agent,
                                              uint64_t now_ms, const fs::path& path, bool at_name,
                                              const DropText& drop) {
  std::optional<ReadLease> lease;
  if (drop.whole) {
    lease.emplace(drop.fd.get());
    if (lease->writers() != Writers::None) return path;
  }
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return errno_fail(errno);
  }
  if (!same_file(drop.seen, now)) {
    if (same_inode(drop.seen, now)) return path;
    return std::nullopt;
  }
  if (!lease) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_fail(errno);
    return std::nullopt;
  }
  // An open for writing that found the drop by its name waits in the lease's break, then writes
  // into the file. Under a name of the pulse's own no open can find it any more; the lease then
  // tells of a writer whose open did, and for it the drop goes back to its name. So does a newer
  // drop that replaced this one just before the move.
  fs::path taken = path;
  if (at_name) {
    auto moved_to = move_drop(drop_dir, kind, agent, path, "taken", now_ms);
    if (!moved_to) return io_fail(moved_to.error());
    taken = std::move(*moved_to);
    struct stat moved;
    if (::lstat(taken.c_str(), &moved) != 0) return errno_fail(errno);
    if (!same_inode(moved, drop.seen)) {
      // Ours was replaced, and is gone; the newer drop goes back, or waits under the taken name.
      const int err = g_ops.current().rename_noreplace(taken, path);
      if (err != 0 && err != EEXIST) return errno_fail(err);
      return std::nullopt;
    }
  }
  if (!lease->broken()) {
    if (::unlink(taken.c_str()) != 0) return errno_fail(errno);
    return std::nullopt;
  }
  if (!at_name) return taken;
  // Should a newer drop have taken the name meanwhile, this one waits under the taken name, where
  // the next pulse takes what its writer writes.
  const int err = g_ops.current().rename_noreplace(taken, path);
  if (err == 0) return path;
  if (err != EEXIST) return errno_fail(err);
  return taken;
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

IoResult<Merges> merge_blocks(std::string_view agent, std::string_view project, const envelope::ContextBlocks& blocks,
                             uint64_t now_ms, uint64_t merge_window_ms) {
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

// What one pulse hands each drop it takes.
struct Pulse {
  const fs::path& drop_dir;
  std::string_view agent;
  std::string_view project;
  uint64_t now_ms;
  uint64_t merge_window_ms;
  DropLooks& looks;
};

// One drop of the agent's, at its name or at a taken name, read, merged and removed; nothing when
// it is left for a later pulse or set aside.
IoResult<std::optional<IngestedDrop>> take_drop(const Pulse& pulse, DropKind kind, fs::path path, bool at_name) {
  DropLooks& looks = pulse.looks;
  // A link at the drop's name counts as there, and the read refuses it.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    looks.forget(path);
    looks.forget_merged(path);
    return std::nullopt;
  }

  auto drop = read_drop(path);
  if (drop && !*drop) return std::nullopt;
  if (!drop || !(*drop)->whole) {
    // The look after the read is the one held against the next pulse's, so a write that lands
    // during the read counts as a change.
    if (::lstat(path.c_str(), &st) != 0) {
      looks.forget(path);
      return std::nullopt;
    }
    if (!looks.unchanged_since_last(path, st)) return std::nullopt;
    if (drop && !same_file((*drop)->seen, st)) return std::nullopt;
  }
  if (!drop) {
    auto aside = set_aside(pulse.drop_dir, kind, pulse.agent, path, pulse.now_ms);
    if (!aside) return io_fail(aside.error());
    looks.forget(path);
    looks.forget_merged(path);
    diag::line(fmt::format("DROP_SET_ASIDE: {} -> {}: {}", path.string(), aside->string(), drop.error().message()));
    return std::nullopt;
  }
  looks.forget(path);
  DropText& taken = **drop;
  // A block word for word the one merged from this same file before is not merged again: it
  // could only undo what its context has become since.
  envelope::ContextBlocks blocks = envelope::split_context_blocks(taken.text);
  if (auto before = looks.merged_from(path, taken.seen)) {
    envelope::ContextBlocks merged = envelope::split_context_blocks(*before);
    if (blocks.live == merged.live) blocks.live.reset();
    if (blocks.project == merged.project) blocks.project.reset();
  }
  auto merges = merge_blocks(pulse.agent, pulse.project, blocks, pulse.now_ms, pulse.merge_window_ms);
  if (!merges) return io_fail(merges.error());
  auto stays = remove_drop(pulse.drop_dir, kind, pulse.agent, pulse.now_ms, path, at_name, taken);
  if (!stays) return io_fail(stays.error());
  if (!*stays || **stays != path) looks.forget_merged(path);
  if (*stays) looks.note_merged(**stays, taken.seen, std::move(taken.text));
  return IngestedDrop{kind, std::move(path), std::move(*merges)};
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

void DropLooks::note_merged(const std::string& path, const struct stat& file, std::string text) {
  std::lock_guard lock(mu_);
  auto it = merged_.find(path);
  if (it == merged_.end() && merged_.size() >= max_looks_) return;
  merged_.insert_or_assign(path, Merged{file.st_dev, file.st_ino, std::move(text)});
}

std::optional<std::string> DropLooks::merged_from(const std::string& path, const struct stat& file) {
  std::lock_guard lock(mu_);
  auto it = merged_.find(path);
  if (it == merged_.end()) return std::nullopt;
  if (it->second.dev == file.st_dev && it->second.ino == file.st_ino) return it->second.text;
  merged_.erase(it);
  return std::nullopt;
}

void DropLooks::forget_merged(const std::string& path) {
  std::lock_guard lock(mu_);
  merged_.erase(path);
}

const Ops& system_ops() {
  return kSystemOps;
}

ScopedOps::ScopedOps(Ops ops) : swapops::Scope<Ops>(g_ops, over_current(std::move(ops))) {}

IoResult<std::vector<IngestedDrop>> ingest_drops(const fs::path& drop_dir, std::string_view agent,
                                                 std::string_view project, uint64_t now_ms,
                                                 uint64_t merge_window_ms) {
  return ingest_drops(drop_dir, agent, project, now_ms, merge_window_ms, process_looks());
}

IoResult<std::vector<IngestedDrop>> ingest_drops(const fs::path& drop_dir, std::string_view agent,
                                                 std::string_view project, uint64_t now_ms,
                                                 uint64_t merge_window_ms, DropLooks& looks) {
  // The agent's name is one path component like everywhere else (a '/' would reach outside the
  // drop directory), even where the drop file's name would pass without that.
  if (!perch::is_component(agent))
    return io_fail(IoError(IoKind::InvalidInput, perch::PerchError(std::string(agent)).message()));
  // Files under a taken name hold words merged or not yet: an earlier pulse left them for a writer,
  // or ended between their move and their removal. They go before the drop at the name, the newest.
  auto paths = taken_files(drop_dir, agent);
  if (!paths) return io_fail(paths.error());
  const Pulse pulse{drop_dir, agent, project, now_ms, merge_window_ms, looks};
  std::vector<IngestedDrop> out;
  for (DropKind kind : {DropKind::Commune, DropKind::Signoff}) {
    std::vector<fs::path>& of_kind = (*paths)[static_cast<size_t>(kind)];
    of_kind.push_back(drop_dir / drop_file_name(kind, agent));
    for (size_t i = 0; i < of_kind.size(); ++i) {
      auto taken = take_drop(pulse, kind, std::move(of_kind[i]), i + 1 == of_kind.size());
      if (!taken) return io_fail(taken.error());
      if (*taken) out.push_back(std::move(**taken));
    }
  }
  return out;
}

IoResult<Merges> merge_drop(std::string_view agent, std::string_view project, std::string_view text,
                            uint64_t now_ms, uint64_t merge_window_ms) {
  return merge_blocks(agent, project, envelope::split_context_blocks(text), now_ms, merge_window_ms);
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
