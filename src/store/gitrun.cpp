#include "store/gitrun.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "proto/unicode.hpp"

namespace zor::gitrun {

namespace {

using Clock = std::chrono::steady_clock;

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

// Reads a pipe to its end on a thread of its own; the bytes read before an error are kept.
class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd) : bytes_(std::make_shared<std::string>()) {
    thread_ = std::thread([fd = std::move(fd), out = bytes_]() mutable {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        out->append(buf, static_cast<size_t>(n));
      }
    });
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (thread_.joinable()) thread_.detach();
  }

  std::string join() {
    thread_.join();
    return std::move(*bytes_);
  }

 private:
  std::shared_ptr<std::string> bytes_;
  std::thread thread_;
};

void start_writer(UniqueFd fd, std::string text) {
  std::thread([fd = std::move(fd), text = std::move(text)]() mutable {
    FdStream out(std::move(fd));
    // A child that does not take its input only makes this write fail; the run goes on.
    (void)write_all(out, std::as_bytes(std::span(text.data(), text.size())));
  }).detach();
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
  auto out_pipe = process::make_pipe();
  if (!out_pipe) return io_fail(out_pipe.error());
  auto err_pipe = process::make_pipe();
  if (!err_pipe) return io_fail(err_pipe.error());
  std::optional<std::pair<UniqueFd, UniqueFd>> in_pipe;
  if (input) {
    auto p = process::make_pipe();
    if (!p) return io_fail(p.error());
    in_pipe = std::move(*p);
  }

  process::Spec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.args = args;
  if (cwd) spec.cwd = cwd->native();
  spec.env = git_environment();
  spec.in = in_pipe ? process::Stdio::fd(in_pipe->first.get()) : process::Stdio::null();
  spec.out = process::Stdio::fd(out_pipe->second.get());
  spec.err = process::Stdio::fd(err_pipe->second.get());
  // Its own session and group: a timeout kills the grandchildren that hold the pipes as well.
  spec.new_session = true;

  auto child = process::spawn(spec);
  if (!child) return io_fail(child.error());
  // Only the child keeps the write ends, so the readers see the end of stream when it is done.
  out_pipe->second.reset();
  err_pipe->second.reset();
  std::optional<PipeReader> out_reader;
  std::optional<PipeReader> err_reader;
  try {
    if (in_pipe) {
      in_pipe->first.reset();
      start_writer(std::move(in_pipe->second), *input);
    }
    out_reader.emplace(std::move(out_pipe->first));
    err_reader.emplace(std::move(err_pipe->first));
  } catch (const std::system_error& e) {
    // Without its readers the run cannot be watched: the child goes, with its group, before it is reaped.
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
    return io_fail(IoError::from_errno(e.code().value()));
  }

  const auto start = Clock::now();
  std::chrono::milliseconds slice{0};
  for (;;) {
    // The exit test comes first, so a child that has ended is collected even past the bound.
    auto status = child->wait_for(slice);
    if (!status) return io_fail(status.error());
    if (*status) {
      GitOutput out;
      out.code = (*status)->code;
      out.stdout = out_reader->join();
      out.stderr = err_reader->join();
      if (!env::is_utf8(out.stderr)) out.stderr.clear();
      return out;
    }
    auto elapsed = Clock::now() - start;
    if (elapsed >= bound) {
      // The group goes before the child is reaped, while its id cannot have been reused.
      (void)child->kill_group(SIGKILL);
      (void)child->wait();
      std::string first = args.empty() ? std::string() : args.front();
      return io_fail(
          IoError(IoKind::TimedOut, fmt::format("git {} timed out after {}", first, duration_text(bound))));
    }
    slice = std::min<std::chrono::milliseconds>(
        kPollInterval, std::chrono::ceil<std::chrono::milliseconds>(bound - elapsed));
  }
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
