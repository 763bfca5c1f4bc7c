/*
 * Turns command templates into processes. A template is split into words, the {key} places in each
 * word are filled, and the first word becomes the program, looked up in a program folder if one is
 * set. run_command and run_command_with take a free template, while AdapterRuntime takes the
 * template from a manifest role and adds its working directory and environment. Bounded runs from
 * both routes meet in run_piped, which waits and returns the output as text; spawn_child and
 * spawn_detached start a role and return without waiting for it to end. Problems in a template or
 * role are reported before a process starts.
 */
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <system_error>
#include <tuple>

#include "platform/diag.hpp"
#include "proto/unicode.hpp"
#include "store/gitrun.hpp"

namespace zor::runtime {

namespace {

using std::chrono::nanoseconds;

// Limits how much of the template is quoted as the key when a '{' is never closed, since the rest
// could be the entire command.
constexpr size_t kUnclosedKeyChars = 16;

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

// The bytes that the first n characters of text take; an ill-formed byte counts as one character.
size_t first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) (void)unicode::next(text, pos);
  return pos;
}

// The label appears in messages only and has no effect on what is run.
Result<BoundedOutput> run_piped(const Command& cmd, const std::optional<std::string>& input,
                                nanoseconds bound, std::string label) {
  auto run = process::run_bounded(spec_of(cmd), input, bound);
  if (!run) return tl::unexpected(RuntimeError::spawn(std::move(run.error())));
  // A timeout drops the output gathered so far. An exit code, by contrast, is not judged here: a
  // nonzero one is returned as a normal result.
  if (run->timed_out) return tl::unexpected(RuntimeError::timeout(std::move(label), bound));
  // The output is kept only up to a bound, so a child that prints without end cannot take the
  // daemon's memory; a cut is said once per stream. The bound counts bytes and may fall inside a
  // character the child printed whole: the cut moves back to that character's start, so the text
  // does not end in a U+FFFD the child never wrote.
  for (auto [name, kept, cut] : {std::tuple{"standard output", &run->out, &run->out_cut},
                                 std::tuple{"standard error", &run->err, &run->err_cut}}) {
    // With nothing cut, the stream is whole, and a broken character at its end is the child's own;
    // it is kept and later shown as U+FFFD.
    if (*cut == 0) continue;
    // If 10 bytes were kept and the last 2 begin a three-byte character, at is 8 and the cut count
    // grows by 2, so kept and discarded bytes still add up to what was printed.
    const size_t at = unicode::boundary_at_most(*kept, kept->size());
    *cut += kept->size() - at;
    kept->resize(at);
    diag::line(fmt::format("BOUNDED_OUTPUT_CUT: {}: {} cut after {} bytes, {} more thrown away", label, name,
                           at, *cut));
  }
  BoundedOutput out;
  out.code = run->status.code;
  // Text, with U+FFFD for each sequence that is not UTF-8: one stray byte must not empty it.
  out.stdout = unicode::lossy_utf8(run->out);
  out.stderr = unicode::lossy_utf8(run->err);
  return out;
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

// name_ holds the key for MissingKey and the role for NoRole; command_ holds the template in the
// first case and the run's label for Timeout.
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
  // The template "run {abcdefghijklmnopqrst" is reported with the key "abcdefghijklmnop". Counting
  // characters rather than bytes avoids splitting one in the middle.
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
    // Only '{' is special and it cannot be escaped; a '}' without one before it is copied as
    // ordinary text.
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
    // The value goes straight to the output and is not scanned again: "{a}-x" with a set to "{b}"
    // gives "{b}-x", not a second lookup.
    out.append(it->second);
    pos = close + 1;
  }
}

// Quotes group text and are dropped, and there is no escape character. The text a "b c"d "" gives
// three words: a, then b cd, then an empty one. A quote left open runs to the end of the text.
std::vector<std::string> split_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool under_way = false;
  bool quoting = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      quoting = !quoting;
      // Set by the quote itself, so that "" still yields a word even though no byte is added to
      // it.
      under_way = true;
      ++i;
      continue;
    }
    if (!quoting) {
      if (size_t n = unicode::white_space_prefix(text.substr(i))) {
        if (under_way) words.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it must be cleared before the next word
        // is gathered.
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
  // Splitting comes before filling, so a value cannot add words: "tool {p}" with p set to "my
  // file" gives two words, the second with its space. The other order would break such a path in
  // two and would treat quotes inside values as syntax.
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
  // An absolute program path replaces dir when joined, so it is then tested just as it stands.
  fs::path joined = dir / fs::path(program);
  if (fs::is_regular_file(joined, ec)) return joined.string();
  // Only the last path component decides about the extension; otherwise a dot in a folder name, as
  // in "v1.2/tool", would count.
  std::string_view name = program;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The search starts at the second character, so ".tool" has no extension, while "tool.sh" and
  // "tool-1.2" do and are not tried with ".exe".
  bool has_extension = name.size() > 1 && name.find('.', 1) != std::string_view::npos;
  if (!has_extension) {
    fs::path with_exe = dir / fs::path(std::string(program) + ".exe");
    if (fs::is_regular_file(with_exe, ec)) return with_exe.string();
  }
  // With no file found in dir, the name goes back unchanged, leaving the lookup to the process
  // start.
  return std::string(program);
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
  // A blank template gives no words, and front() below needs at least one.
  if (words->empty()) return tl::unexpected(RuntimeError::empty_command());
  // Joined from the split words, so the quotes of the template are gone from this label, unlike
  // the one in run_bounded_with_input.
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
    // Refers to the role instead of copying it, so the result must not be kept longer than the
    // manifest it belongs to.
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
    // Filled as one string and never split, so a folder name with spaces needs no quotes here.
    auto cwd = expand_template(*role.cwd, vars);
    if (!cwd) return tl::unexpected(std::move(cwd.error()));
    cmd.cwd = std::move(*cwd);
  }
  // Starts from this process's environment as it is at the call, so the role states only its
  // differences.
  process::EnvList env = process::current_environment();
  for (const std::string& name : role.env_remove) process::env_remove(env, name);
  if (role.recursion_guard_env) {
    const std::string& guard = *role.recursion_guard_env;
    // Such a name would not name one variable; refused before anything starts.
    if (guard.empty() || guard.find('=') != std::string::npos || guard.find('\0') != std::string::npos) {
      return tl::unexpected(RuntimeError::spawn(IoError::from_errno(EINVAL)));
    }
    // Done after the removals, so a guard that is also listed in env_remove still reaches the
    // child as "1".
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
  // Nobody reads from or writes to this child, so its streams go to the null device; with pipes it
  // could block once one filled up.
  spec.in = process::Stdio::null();
  spec.out = process::Stdio::null();
  spec.err = process::Stdio::null();
  auto child = process::spawn(spec);
  if (!child) return tl::unexpected(RuntimeError::spawn(child.error()));
  // Read before the handle is moved into the result.
  auto pid = static_cast<uint32_t>(child->pid());
  return SpawnedChild{std::move(*child), pid};
}

Result<uint32_t> AdapterRuntime::spawn_detached(std::string_view role_name, const TemplateVars& vars) const {
  auto child = spawn_child(role_name, vars);
  if (!child) return tl::unexpected(std::move(child.error()));
  // Must come before the handle goes out of scope at the return; from here on the caller has only
  // the pid.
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
