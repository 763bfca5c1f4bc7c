#include "store/gitrecover.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/diag.hpp"
#include "platform/dirs.hpp"
#include "platform/procstat.hpp"
#include "proto/fields.hpp"
#include "proto/unicode.hpp"
#include "store/atomic.hpp"
#include "store/recordfile.hpp"
#include "store/statefile.hpp"

namespace zor::gitrecover {

namespace {

using fields::field;
using fields::Need;
using fields::Write;

constexpr std::string_view kRecordSuffix = ".json";

struct Record {
  std::vector<std::string> locks;
  std::optional<std::string> worktree;

  static const fields::Table<Record>& table();
};

const fields::Table<Record>& Record::table() {
  static const auto& t = *new fields::Table<Record>(
      "StepRecord", {
                        field("locks", &Record::locks),
                        field("worktree", &Record::worktree, Need::Default, Write::OmitEmpty),
                    });
  return t;
}

using RecordFile = statefile::RecordFile<Record>;

// A process as a name gives it.
struct Named {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
  bool operator==(const Named&) const = default;
};

struct State {
  std::mutex mu;  // guards everything below; taken before the diagnostic lines' own
  std::set<fs::path> running;  // the records of this process's steps that have not ended
  uint64_t next = 0;
  Named self;  // this process, read again after a fork
};

// Never destroyed: a step on another thread may still end while the process runs its exit handlers.
State& state() {
  static auto& s = *new State;
  return s;
}

IoResult<Named> self_locked(State& s) {
  const pid_t pid = ::getpid();
  if (s.self.pid != pid) {
    auto st = procstat::stat_of(pid);
    if (!st) return io_fail(IoError(IoKind::Other, "cannot read this process's start in /proc"));
    s.self = Named{pid, st->start_ticks};
  }
  return s.self;
}

// "<pid>-<start ticks>-<n>" at the start of text.
std::optional<Named> parse_name(std::string_view text) {
  uint64_t numbers[3];
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!text.starts_with('-')) return std::nullopt;
      text.remove_prefix(1);
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), numbers[i]);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  }
  if (numbers[0] < 1 || numbers[0] > INT_MAX) return std::nullopt;
  return Named{static_cast<pid_t>(numbers[0]), numbers[1]};
}

bool gone_locked(State& s, const Named& named) {
  auto self = self_locked(s);
  if (self && *self == named) return false;
  auto st = procstat::stat_of(named.pid);
  return !st || st->start_ticks != named.start_ticks;
}

// A lock is held on the record: a step of it runs, or a git of it is still being ended. A file
// system that has no such locks answers no, leaving the rule to the process's life.
bool held(const fs::path& record) {
  UniqueFd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct flock l{};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

// The record, open with the step's lock on it; an unopened descriptor when it cannot be had.
UniqueFd hold(const fs::path& record) {
  UniqueFd fd(::open(record.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fd;
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  (void)::fcntl(fd.get(), F_OFD_SETLK, &l);
  return fd;
}

std::vector<std::string> entry_names(const fs::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

// A path a record names, whole: root is the repository's folder with every link followed, as its
// paths were recorded, so that "../x" in them means what it meant.
fs::path in_repo(const fs::path& root, const fs::path& p) {
  return p.is_absolute() ? p : (root / p).lexically_normal();
}

fs::path real_root(const fs::path& repo) {
  std::error_code ec;
  return fs::weakly_canonical(fs::absolute(repo, ec), ec);
}

// p as a record names it: relative to the repository (as git's own paths, through the names the
// folders have once links are followed), so that it reads back whatever bytes the home's path holds.
std::string as_recorded(const fs::path& repo, const fs::path& p) {
  std::error_code ec;
  const fs::path root = real_root(repo);
  const fs::path full = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return p.string();
  const fs::path rel = full.lexically_relative(root);
  return rel.empty() ? full.string() : rel.string();
}

std::chrono::nanoseconds change_time(const struct stat& st) {
  return std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
}

// A worktree's folder in the repository names the worktree's .git in its gitdir file.
std::optional<fs::path> gitdir_named(const fs::path& admin) {
  auto text = statefile::read_file(admin / "gitdir");
  if (!text) return std::nullopt;
  fs::path named(std::string(unicode::trim(*text)));
  if (named.empty()) return std::nullopt;
  return named.is_absolute() ? named : admin / named;
}

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What one gone step left, removed: what its record names that was made while it could run.
class Leavings {
 public:
  Leavings(const fs::path& repo, const struct stat& recorded)
      : root_(real_root(repo)), from_(change_time(recorded)) {}

  IoResult<void> remove(const Record& record) {
    for (const auto& lock : record.locks) {
      const fs::path p = in_repo(root_, lock);
      if (made_then(p, S_IFREG)) {
        if (auto ok = remove_file(p); !ok) return ok;
      }
    }
    if (record.worktree) return remove_worktree(in_repo(root_, *record.worktree));
    return {};
  }

  const std::vector<std::string>& removed() const { return removed_; }

 private:
  bool made_then(const fs::path& p, mode_t type) const {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return false;
    const auto at = change_time(st);
    return at >= from_ && at <= from_ + kStepSpan;
  }

  IoResult<void> remove_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return errno_fail(errno, p.string());
    }
    removed_.push_back(p.string());
    return {};
  }

  // git makes the worktree's folder in the repository first (named after the worktree, with a
  // number after it when that is taken), then its gitdir file and the worktree's .git, then its HEAD
  // as a placeholder, which becomes the branch only later: any part of that goes, so that the add
  // is done again from the start.
  IoResult<void> remove_worktree(const fs::path& worktree) {
    const fs::path dot_git = worktree / ".git";
    const std::string base = worktree.filename().string();
    const fs::path admins = root_ / "worktrees";
    std::error_code ec;
    for (const auto& name : entry_names(admins, ec)) {
      if (base.empty() || !name.starts_with(base) || !all_digits(std::string_view(name).substr(base.size())))
        continue;
      const fs::path admin = admins / name;
      if (!made_then(admin, S_IFDIR)) continue;
      if (auto named = gitdir_named(admin); named && !same_place(*named, dot_git)) continue;
      std::error_code removing;
      fs::remove_all(admin, removing);
      if (removing) return errno_fail(removing.value(), admin.string());
      removed_.push_back(admin.string());
    }
    if (made_then(dot_git, S_IFREG)) return remove_file(dot_git);
    return {};
  }

  fs::path root_;
  std::chrono::nanoseconds from_;
  std::vector<std::string> removed_;
};

IoResult<void> recover_locked(State& s, const fs::path& repo) {
  const fs::path dir = repo / kRecordDir;
  std::error_code ec;
  std::vector<std::string> names = entry_names(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return errno_fail(ec.value(), dir.string());
  }
  std::sort(names.begin(), names.end());
  auto self = self_locked(s);
  if (!self) return io_fail(self.error());
  std::vector<std::pair<std::string, Named>> gone;
  for (const auto& name : names) {
    auto named = parse_name(name);
    if (!named) continue;
    const bool record = name.ends_with(kRecordSuffix);
    const bool torn = name.ends_with(".tmp");
    if (!record && !torn) continue;
    const fs::path path = dir / name;
    // A step of this process is gone once it has ended; none of its records is being written now.
    const bool live = *named == *self ? s.running.contains(path) : !gone_locked(s, *named);
    if (live || (record && held(path))) return {};
    if (record) {
      gone.emplace_back(name, *named);
    } else {
      // A record whose process died while writing it: its step had not started a git.
      (void)::unlink(path.c_str());
    }
  }
  for (const auto& [name, named] : gone) {
    const fs::path path = dir / name;
    struct stat recorded;
    if (::lstat(path.c_str(), &recorded) != 0) continue;
    // A record no step of this build wrote names nothing to recover.
    if (auto record = RecordFile::read(path)) {
      Leavings leavings(repo, recorded);
      if (auto ok = leavings.remove(*record); !ok) return ok;
      if (!leavings.removed().empty()) {
        diag::line(fmt::format("GIT_RECOVERED: {}: a git step of process {} was ended before it finished; removed {}",
                               repo.string(), named.pid, fmt::join(leavings.removed(), ", ")));
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_fail(errno, path.string());
  }
  return {};
}

IoResult<std::string> unique_name_locked(State& s) {
  auto self = self_locked(s);
  if (!self) return io_fail(self.error());
  return fmt::format("{}-{}-{}", self->pid, self->start_ticks, ++s.next);
}

}  // namespace

Step::Step(Step&& other) noexcept
    : record_(std::exchange(other.record_, fs::path())), held_(std::move(other.held_)), unfinished_(other.unfinished_) {}

Step::~Step() {
  if (record_.empty()) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  s.running.erase(record_);
  if (!unfinished_) (void)::unlink(record_.c_str());
}

// Waits, at most kGitsGoneWait, until no record in repo of a gone process is held: its gits are
// being ended by their supervisors. Without the mutex, which other repositories' steps need meanwhile.
void wait_for_gone_gits(State& s, const fs::path& repo) {
  const fs::path dir = repo / kRecordDir;
  std::error_code ec;
  std::vector<fs::path> waited;
  for (const auto& name : entry_names(dir, ec)) {
    auto named = parse_name(name);
    if (!named || !name.ends_with(kRecordSuffix)) continue;
    bool gone;
    {
      std::lock_guard lock(s.mu);
      gone = gone_locked(s, *named);
    }
    if (gone) waited.push_back(dir / name);
  }
  const auto until = std::chrono::steady_clock::now() + kGitsGoneWait;
  for (const auto& record : waited) {
    // No word comes when the last holder lets go: looked at again and again, briefly.
    while (held(record) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

IoResult<void> recover(const fs::path& repo) {
  State& s = state();
  wait_for_gone_gits(s, repo);
  std::lock_guard lock(s.mu);
  return recover_locked(s, repo);
}

IoResult<Step> begin(const fs::path& repo, const Leaves& leaves) {
  State& s = state();
  wait_for_gone_gits(s, repo);
  std::lock_guard lock(s.mu);
  if (auto ok = recover_locked(s, repo); !ok) return io_fail(ok.error());
  const fs::path dir = repo / kRecordDir;
  if (auto made = dirs::create_all(dir); !made) return io_fail(made.error());
  auto name = unique_name_locked(s);
  if (!name) return io_fail(name.error());
  Record record;
  for (const auto& p : leaves.locks) record.locks.push_back(as_recorded(repo, p));
  if (leaves.worktree) record.worktree = as_recorded(repo, *leaves.worktree);
  const fs::path path = dir / (*name + std::string(kRecordSuffix));
  if (auto written = atomic::write_atomic(path, RecordFile::render(record)); !written) {
    return io_fail(written.error());
  }
  s.running.insert(path);
  return Step(path, hold(path));
}

IoResult<std::string> unique_name() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return unique_name_locked(s);
}

bool names_gone_process(std::string_view text) {
  auto named = parse_name(text);
  if (!named) return false;
  State& s = state();
  std::lock_guard lock(s.mu);
  return gone_locked(s, *named);
}

}  // namespace zor::gitrecover
