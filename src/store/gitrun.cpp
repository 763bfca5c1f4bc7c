#include "store/gitrun.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/process.hpp"
#include "proto/unicode.hpp"
#include "store/statefile.hpp"

namespace zor::gitrun {

namespace {

// Inherited, these would point every run at another repository, index or namespace.
constexpr std::string_view kRepoSelectors[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
};

process::EnvList git_environment() {
  process::EnvList env = process::current_environment();
  for (auto name : kRepoSelectors) process::env_remove(env, name);
  process::env_set(env, "GIT_AUTHOR_NAME", kIdentityName);
  process::env_set(env, "GIT_AUTHOR_EMAIL", kIdentityEmail);
  process::env_set(env, "GIT_COMMITTER_NAME", kIdentityName);
  process::env_set(env, "GIT_COMMITTER_EMAIL", kIdentityEmail);
  process::env_set(env, "GIT_TERMINAL_PROMPT", "0");
  return env;
}

std::string trim_copy(std::string_view s) {
  return std::string(unicode::trim(s));
}

std::string code_text(const std::optional<int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Digits after the point, trailing zeros dropped; nothing when the fraction is zero.
std::string fraction(uint64_t value, int digits) {
  if (value == 0) return {};
  std::string f = fmt::format("{:0{}}", value, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// The repository a run works on: the folder named by -C (taken against cwd) or cwd, looked up as
// git_dir does. git's own --git-dir is not used by the daemon.
std::optional<fs::path> git_dir_of(const std::vector<std::string>& args, const std::optional<fs::path>& cwd) {
  std::error_code ec;
  fs::path dir = cwd ? *cwd : fs::current_path(ec);
  for (size_t i = 0; i + 1 < args.size() && args[i] == "-C"; i += 2) dir /= args[i + 1];
  return git_dir(dir);
}

// What stands at a path: its inode, or nothing.
std::optional<ino_t> inode_at(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

}  // namespace

std::optional<fs::path> git_dir(const fs::path& folder) {
  std::error_code ec;
  const fs::path dir = fs::absolute(folder, ec);
  for (fs::path d = dir; !ec; d = d.parent_path()) {
    const fs::path dot = d / ".git";
    if (fs::is_directory(fs::symlink_status(dot, ec))) return dot;
    if (fs::is_regular_file(fs::symlink_status(dot, ec))) {
      auto text = statefile::read_file(dot).value_or(std::string());
      std::string_view line = unicode::trim(text);
      if (!line.starts_with("gitdir:")) return std::nullopt;
      fs::path target(std::string(unicode::trim(line.substr(7))));
      return target.is_absolute() ? target : d / target;
    }
    if (fs::exists(d / "HEAD", ec) && fs::is_directory(d / "objects", ec)) return d;
    if (d == d.parent_path()) break;
  }
  return std::nullopt;
}

std::string GitOutput::stdout_trimmed() const {
  std::string decoded;
  decoded.reserve(stdout.size());
  for (size_t pos = 0; pos < stdout.size();) unicode::append_utf8(decoded, unicode::next(stdout, pos));
  return trim_copy(decoded);
}

std::string duration_text(std::chrono::nanoseconds d) {
  auto ns = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return fmt::format("{}{}s", ns / 1'000'000'000, fraction(ns % 1'000'000'000, 9));
  if (ns >= 1'000'000) return fmt::format("{}{}ms", ns / 1'000'000, fraction(ns % 1'000'000, 6));
  if (ns >= 1'000) return fmt::format("{}{}µs", ns / 1'000, fraction(ns % 1'000, 3));
  return fmt::format("{}ns", ns);
}

IoResult<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                            const std::optional<std::string>& input, std::chrono::nanoseconds bound, int keep) {
  process::Spec spec;
  spec.keep = keep;
  spec.program = "git";
  spec.search_path = true;
  spec.args = args;
  if (cwd) spec.cwd = cwd->native();
  spec.env = git_environment();
  // A git killed at the bound leaves its index.lock, and every later git of that worktree refuses
  // to run while it is there; one that stood before this run belongs to someone else.
  std::optional<fs::path> lock = git_dir_of(args, cwd);
  if (lock) *lock /= "index.lock";
  const auto lock_before = lock ? inode_at(*lock) : std::nullopt;
  auto run = process::run_bounded(std::move(spec), input, bound);
  if (!run) return io_fail(run.error());
  if (run->timed_out) {
    if (lock) {
      auto left = inode_at(*lock);
      if (left && left != lock_before) ::unlink(lock->c_str());
    }
    std::string first = args.empty() ? std::string() : args.front();
    return io_fail(
        IoError(IoKind::TimedOut, fmt::format("git {} timed out after {}", first, duration_text(bound))));
  }
  GitOutput out;
  out.code = run->status.code;
  out.stdout = std::move(run->out);
  out.stderr = unicode::lossy_utf8(run->err);
  return out;
}

IoResult<GitOutput> run_checked(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                const std::optional<std::string>& input) {
  return checked(args, run_git(args, cwd, input, kCheckedBound));
}

IoResult<GitOutput> checked(const std::vector<std::string>& args, IoResult<GitOutput> out) {
  if (!out) return out;
  if (out->success()) return out;
  // Some failures (a commit with nothing to commit) are told on standard output only.
  std::string said = trim_copy(out->stderr);
  if (said.empty()) said = out->stdout_trimmed();
  return io_fail(IoError(IoKind::Other, fmt::format("git {} failed (exit {}): {}", fmt::join(args, " "),
                                                    code_text(out->code), said)));
}

}  // namespace zor::gitrun
