#include "store/gitrun.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "proto/unicode.hpp"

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

}  // namespace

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
                            const std::optional<std::string>& input, std::chrono::nanoseconds bound) {
  process::Spec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.args = args;
  if (cwd) spec.cwd = cwd->native();
  spec.env = git_environment();
  auto run = process::run_bounded(std::move(spec), input, bound);
  if (!run) return io_fail(run.error());
  if (run->timed_out) {
    std::string first = args.empty() ? std::string() : args.front();
    return io_fail(
        IoError(IoKind::TimedOut, fmt::format("git {} timed out after {}", first, duration_text(bound))));
  }
  GitOutput out;
  out.code = run->status.code;
  out.stdout = std::move(run->out);
  if (env::is_utf8(run->err)) out.stderr = std::move(run->err);
  return out;
}

IoResult<GitOutput> run_checked(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                const std::optional<std::string>& input) {
  auto out = run_git(args, cwd, input, kCheckedBound);
  if (!out) return out;
  if (out->success()) return out;
  return io_fail(IoError(IoKind::Other, fmt::format("git {} failed (exit {}): {}", fmt::join(args, " "),
                                                    code_text(out->code), trim_copy(out->stderr))));
}

}  // namespace zor::gitrun
