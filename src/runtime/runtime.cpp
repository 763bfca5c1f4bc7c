#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "runtime/unicode.hpp"
#include "store/gitrun.hpp"

namespace zor::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A bound beyond this is as good as none; it keeps deadline arithmetic clear of overflow.
constexpr nanoseconds kFarBound = std::chrono::hours(24 * 365 * 100);
constexpr size_t kUnclosedKeyChars = 16;

Clock::time_point after(Clock::time_point t, nanoseconds d) {
  return t + std::min(d, kFarBound);
}

int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

IoError thread_error(const std::system_error& e) {
  return IoError::from_errno(e.code().value() != 0 ? e.code().value() : EAGAIN);
}

// The text of one output pipe, handed from its detached reader thread to the waiting caller.
struct ReaderSlot {
  std::mutex mu;  // guards done and text; a leaf lock
  std::condition_variable cv;
  bool done = false;
  std::string text;
};

std::shared_ptr<ReaderSlot> start_reader(UniqueFd pipe) {
  auto slot = std::make_shared<ReaderSlot>();
  std::thread([slot, pipe = std::move(pipe)]() mutable {
    std::string text;
    try {
      text = pipe_reader(std::move(pipe));
    } catch (...) {
      // A reader that could not finish counts as empty text.
      text.clear();
    }
    std::lock_guard lock(slot->mu);
    slot->text = std::move(text);
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  return slot;
}

std::string take_text(ReaderSlot& slot, Clock::time_point deadline) {
  std::unique_lock lock(slot.mu);
  if (!slot.cv.wait_until(lock, deadline, [&] { return slot.done; })) return {};
  return std::move(slot.text);
}

// Kills what a run started, for a run that cannot go on; the child is reaped before returning.
void end_child(process::Child& child) {
  (void)child.kill_group(SIGKILL);
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

process::Spec spec_of(const Command& cmd) {
  process::Spec spec;
  spec.program = cmd.program;
  spec.args = cmd.args;
  spec.cwd = cmd.cwd;
  spec.env = cmd.env;
  spec.search_path = true;
  // Its own session and group: no controlling terminal, and a bound can kill what it started.
  spec.new_session = true;
  return spec;
}

Result<BoundedChild> start_piped(const Command& cmd, const std::optional<std::string>& input) {
  auto spawn_fail = [](IoError e) { return tl::unexpected(RuntimeError::spawn(std::move(e))); };
  auto out = process::make_pipe();
  if (!out) return spawn_fail(out.error());
  auto err = process::make_pipe();
  if (!err) return spawn_fail(err.error());
  std::optional<std::pair<UniqueFd, UniqueFd>> in;
  if (input) {
    auto p = process::make_pipe();
    if (!p) return spawn_fail(p.error());
    in = std::move(*p);
  }
  process::Spec spec = spec_of(cmd);
  spec.in = in ? process::Stdio::fd(in->first.get()) : process::Stdio::null();
  spec.out = process::Stdio::fd(out->second.get());
  spec.err = process::Stdio::fd(err->second.get());
  auto child = process::spawn(spec);
  if (!child) return spawn_fail(child.error());
  BoundedChild bc{std::move(*child), std::move(out->first), std::move(err->first), UniqueFd(), std::string()};
  if (in && !input->empty()) {
    bc.stdin_pipe = std::move(in->second);
    bc.input = *input;
  }
  // Only the child keeps our pipe ends' partners open: the readers see the end when it is done, and
  // an empty input is over as soon as our write end closes here.
  return bc;
}

// The bytes that the first n characters of text take; an ill-formed byte counts as one character.
size_t first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) (void)unicode::next(text, pos);
  return pos;
}

Result<BoundedOutput> run_piped(const Command& cmd, const std::optional<std::string>& input,
                                nanoseconds bound, std::string label) {
  auto child = start_piped(cmd, input);
  if (!child) return tl::unexpected(std::move(child.error()));
  return wait_bounded(std::move(*child), bound, std::move(label));
}

}  // namespace

RuntimeError RuntimeError::missing_key(std::string key, std::string command) {
  RuntimeError e(Kind::MissingKey);
  e.name_ = std::move(key);
  e.command_ = std::move(command);
  return e;
}

RuntimeError RuntimeError::empty_command() {
  return RuntimeError(Kind::EmptyCommand);
}

RuntimeError RuntimeError::no_role(std::string role) {
  RuntimeError e(Kind::NoRole);
  e.name_ = std::move(role);
  return e;
}

RuntimeError RuntimeError::spawn(IoError error) {
  RuntimeError e(Kind::Spawn);
  e.io_ = std::move(error);
  return e;
}

RuntimeError RuntimeError::timeout(std::string command, nanoseconds bound) {
  RuntimeError e(Kind::Timeout);
  e.command_ = std::move(command);
  e.bound_ = bound;
  return e;
}

std::string RuntimeError::message() const {
  switch (kind_) {
    case Kind::MissingKey:
      return "no value for substitution key {" + name_ + "} in command: " + command_;
    case Kind::EmptyCommand:
      return "command template produced an empty command";
    case Kind::NoRole:
      return fmt::format("manifest declares no [session.{}] role", name_);
    case Kind::Spawn:
      return "failed to spawn session: " + (io_ ? io_->message() : std::string());
    case Kind::Timeout:
      return fmt::format("bounded invocation timed out after {} (killed): {}", gitrun::duration_text(bound_),
                         command_);
  }
  return {};
}

RuntimeError missing_key_error(std::string_view key, std::string_view tmpl) {
  return RuntimeError::missing_key(std::string(key), std::string(tmpl));
}

RuntimeError unclosed_key_error(std::string_view after_brace, std::string_view tmpl) {
  return RuntimeError::missing_key(
      std::string(after_brace.substr(0, first_chars(after_brace, kUnclosedKeyChars))), std::string(tmpl));
}

RuntimeError no_role_error(std::string_view role) {
  return RuntimeError::no_role(std::string(role));
}

Result<std::string> expand_template(std::string_view tmpl, const TemplateVars& vars) {
  std::string out;
  out.reserve(tmpl.size());
  size_t pos = 0;
  for (;;) {
    size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos)
      return tl::unexpected(unclosed_key_error(tmpl.substr(open + 1), tmpl));
    std::string_view key = tmpl.substr(open + 1, close - open - 1);
    auto it = vars.find(key);
    if (it == vars.end()) return tl::unexpected(missing_key_error(key, tmpl));
    out.append(it->second);
    pos = close + 1;
  }
}

std::vector<std::string> split_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool under_way = false;
  bool quoting = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      quoting = !quoting;
      under_way = true;
      ++i;
      continue;
    }
    if (!quoting) {
      if (size_t n = unicode::white_space_prefix(text.substr(i))) {
        if (under_way) words.push_back(std::move(word));
        word.clear();
        under_way = false;
        i += n;
        continue;
      }
    }
    // A byte at a time: continuation bytes are never a quote or the start of white space.
    word.push_back(text[i]);
    under_way = true;
    ++i;
  }
  if (under_way) words.push_back(std::move(word));
  return words;
}

Result<std::vector<std::string>> build_argv(std::string_view tmpl, const TemplateVars& vars) {
  std::vector<std::string> words = split_command(tmpl);
  for (std::string& w : words) {
    auto filled = expand_template(w, vars);
    if (!filled) {
      // The key as found in the word, the command as the caller wrote it.
      return tl::unexpected(RuntimeError::missing_key(filled.error().name(), std::string(tmpl)));
    }
    w = std::move(*filled);
  }
  return words;
}

std::string locate_program(std::string_view program, const fs::path& dir) {
  std::error_code ec;
  fs::path joined = dir / fs::path(program);
  if (fs::is_regular_file(joined, ec)) return joined.string();
  std::string_view name = program;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  bool has_extension = name.size() > 1 && name.find('.', 1) != std::string_view::npos;
  if (!has_extension) {
    fs::path with_exe = dir / fs::path(std::string(program) + ".exe");
    if (fs::is_regular_file(with_exe, ec)) return with_exe.string();
  }
  return std::string(program);
}

std::string pipe_reader(UniqueFd pipe) {
  std::string bytes;
  if (!pipe.valid()) return bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the text like the end of the pipe does.
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (!env::is_utf8(bytes)) bytes.clear();
  return bytes;
}

void stdin_writer(std::string input, UniqueFd pipe, std::shared_ptr<std::atomic<int64_t>> deadline) {
  // A child that stops reading breaks the pipe: that is an EPIPE for this thread, never a signal
  // for the process. Pending thread signals go away with the thread.
  sigset_t pipe_sig;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
  const int fd = pipe.get();
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(fd, input.data() + off, input.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = deadline->load() - ticks(Clock::now());
      if (left <= 0) break;
      int64_t ms = std::min<int64_t>((left + 999'999) / 1'000'000, INT_MAX);
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(ms));
      continue;
    }
    // A broken pipe, another error, or a write that took nothing.
    break;
  }
}

Result<BoundedOutput> wait_bounded(BoundedChild child, nanoseconds bound, std::string label) {
  auto deadline = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<ReaderSlot> out_slot, err_slot;
  try {
    out_slot = start_reader(std::move(child.stdout_pipe));
    err_slot = start_reader(std::move(child.stderr_pipe));
    if (child.stdin_pipe.valid()) {
      deadline->store(ticks(after(Clock::now(), bound)));
      std::thread(stdin_writer, std::move(child.input), std::move(child.stdin_pipe), deadline).detach();
    }
  } catch (const std::system_error& e) {
    end_child(child.process);
    return tl::unexpected(RuntimeError::spawn(thread_error(e)));
  }
  const auto start = Clock::now();
  const auto bound_at = after(start, bound);
  deadline->store(ticks(bound_at));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(bound_at - Clock::now());
    auto slice = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kPollInterval));
    auto status = child.process.wait_for(slice);
    if (!status) return tl::unexpected(RuntimeError::spawn(status.error()));
    if (*status) {
      const auto drained_by = std::max(bound_at, Clock::now() + kDrainGrace);
      deadline->store(ticks(drained_by));
      BoundedOutput out;
      out.code = (*status)->code;
      out.stdout = take_text(*out_slot, drained_by);
      out.stderr = take_text(*err_slot, drained_by);
      return out;
    }
    if (Clock::now() - start >= bound) {
      // The group goes first, while the child is unreaped and its group id cannot be reused.
      end_child(child.process);
      return tl::unexpected(RuntimeError::timeout(std::move(label), bound));
    }
  }
}

Result<BoundedOutput> run_command(std::string_view tmpl, const TemplateVars& vars, nanoseconds bound,
                                  const std::optional<std::string>& input) {
  return run_command_with(tmpl, vars, bound, input, std::nullopt);
}

Result<BoundedOutput> run_command_with(std::string_view tmpl, const TemplateVars& vars, nanoseconds bound,
                                       const std::optional<std::string>& input,
                                       const std::optional<fs::path>& program_dir) {
  auto words = build_argv(tmpl, vars);
  if (!words) return tl::unexpected(std::move(words.error()));
  if (words->empty()) return tl::unexpected(RuntimeError::empty_command());
  std::string label = fmt::format("{}", fmt::join(*words, " "));
  Command cmd;
  cmd.program = program_dir ? locate_program(words->front(), *program_dir) : words->front();
  cmd.args.assign(words->begin() + 1, words->end());
  return run_piped(cmd, input, bound, std::move(label));
}

AdapterRuntime AdapterRuntime::with_program_dir(manifest::Manifest manifest, fs::path dir) {
  AdapterRuntime rt(std::move(manifest));
  rt.program_dir_ = std::move(dir);
  return rt;
}

Result<std::reference_wrapper<const manifest::SessionRole>> AdapterRuntime::role(
    std::string_view name) const {
  for (const auto& [role_name, role] : manifest_.session.roles()) {
    if (role_name == name) return std::cref(*role);
  }
  return tl::unexpected(no_role_error(name));
}

Result<Command> AdapterRuntime::build_command(const manifest::SessionRole& role,
                                              const TemplateVars& vars) const {
  auto words = build_argv(role.command, vars);
  if (!words) return tl::unexpected(std::move(words.error()));
  if (words->empty()) return tl::unexpected(RuntimeError::empty_command());
  Command cmd;
  cmd.program = program_dir_ ? locate_program(words->front(), *program_dir_) : words->front();
  cmd.args.assign(words->begin() + 1, words->end());
  if (role.cwd) {
    auto cwd = expand_template(*role.cwd, vars);
    if (!cwd) return tl::unexpected(std::move(cwd.error()));
    cmd.cwd = std::move(*cwd);
  }
  process::EnvList env = process::current_environment();
  for (const std::string& name : role.env_remove) process::env_remove(env, name);
  if (role.recursion_guard_env) {
    const std::string& guard = *role.recursion_guard_env;
    // Such a name would not name one variable; refused before anything starts.
    if (guard.empty() || guard.find('=') != std::string::npos || guard.find('\0') != std::string::npos) {
      return tl::unexpected(RuntimeError::spawn(IoError::from_errno(EINVAL)));
    }
    process::env_set(env, guard, "1");
  }
  cmd.env = std::move(env);
  return cmd;
}

Result<SpawnedChild> AdapterRuntime::spawn_child(std::string_view role_name, const TemplateVars& vars) const {
  auto r = role(role_name);
  if (!r) return tl::unexpected(std::move(r.error()));
  auto cmd = build_command(r->get(), vars);
  if (!cmd) return tl::unexpected(std::move(cmd.error()));
  process::Spec spec = spec_of(*cmd);
  spec.in = process::Stdio::null();
  spec.out = process::Stdio::null();
  spec.err = process::Stdio::null();
  auto child = process::spawn(spec);
  if (!child) return tl::unexpected(RuntimeError::spawn(child.error()));
  auto pid = static_cast<uint32_t>(child->pid());
  return SpawnedChild{std::move(*child), pid};
}

Result<uint32_t> AdapterRuntime::spawn_detached(std::string_view role_name, const TemplateVars& vars) const {
  auto child = spawn_child(role_name, vars);
  if (!child) return tl::unexpected(std::move(child.error()));
  child->process.release();
  return child->pid;
}

Result<BoundedOutput> AdapterRuntime::run_bounded_with_input(std::string_view role_name,
                                                             const TemplateVars& vars, nanoseconds bound,
                                                             const std::optional<std::string>& input) const {
  auto r = role(role_name);
  if (!r) return tl::unexpected(std::move(r.error()));
  auto cmd = build_command(r->get(), vars);
  if (!cmd) return tl::unexpected(std::move(cmd.error()));
  // The label keeps the command as written, quotes included.
  auto label = expand_template(r->get().command, vars);
  if (!label) return tl::unexpected(std::move(label.error()));
  return run_piped(*cmd, input, bound, std::move(*label));
}

Result<BoundedOutput> AdapterRuntime::run_bounded(std::string_view role_name, const TemplateVars& vars,
                                                  nanoseconds bound) const {
  return run_bounded_with_input(role_name, vars, bound, std::nullopt);
}

}  // namespace zor::runtime
