// The adapter runtime: turns a manifest's session roles, and free command templates, into child
// processes of the daemon. A template is split into words first and each word's {key}s are filled
// afterwards, so a value never leaves its argument; children start from an argv (never a shell), in
// a new session, with only descriptors 0-2. A child is started detached, handed back, or run to its
// end under a time bound with its output collected on the caller's thread (process::run_bounded).
// An AdapterRuntime is read-only after construction and serves any number of threads at once;
// every child it lets go runs on below its supervisor, which reaps it and all it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "runtime/manifest.hpp"

namespace zor::runtime {

namespace fs = std::filesystem;

// Substitution key -> value, made by the caller for each call.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

class RuntimeError {
 public:
  enum class Kind { MissingKey, EmptyCommand, NoRole, Spawn, Timeout };

  static RuntimeError missing_key(std::string key, std::string command);
  static RuntimeError empty_command();
  static RuntimeError no_role(std::string role);
  static RuntimeError spawn(IoError error);
  static RuntimeError timeout(std::string command, std::chrono::nanoseconds bound);

  Kind kind() const { return kind_; }
  // MissingKey: the key; NoRole: the role name.
  const std::string& name() const { return name_; }
  // MissingKey: the whole template; Timeout: the command's label.
  const std::string& command() const { return command_; }
  // Spawn only.
  const std::optional<IoError>& io_error() const { return io_; }
  // Timeout only.
  std::chrono::nanoseconds bound() const { return bound_; }

  // "no value for substitution key {K} in command: C", "command template produced an empty
  // command", "manifest declares no [session.R] role", "failed to spawn session: E",
  // "bounded invocation timed out after 30s (killed): C".
  std::string message() const;

 private:
  explicit RuntimeError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string name_;
  std::string command_;
  std::optional<IoError> io_;
  std::chrono::nanoseconds bound_{0};
};

template <class T>
using Result = Expected<T, RuntimeError>;

// The key text between '{' and the next '}', copied as it is.
RuntimeError missing_key_error(std::string_view key, std::string_view tmpl);
// A '{' that nothing closes: the key is the first 16 characters after it.
RuntimeError unclosed_key_error(std::string_view after_brace, std::string_view tmpl);
RuntimeError no_role_error(std::string_view role);

struct BoundedOutput {
  // Text, with U+FFFD for each sequence that is not UTF-8; at most process::kKeptOutput bytes of
  // what the child printed, cut between characters.
  std::string stdout;
  std::string stderr;           // likewise
  std::optional<int32_t> code;  // absent when a signal ended the child

  bool success() const { return code == 0; }
};

// A started child whose standard input, output and error are all the null device. Releasing it
// lets the child run on below its supervisor; dropping it ends the child and all it started.
struct SpawnedChild {
  process::Child process;
  uint32_t pid = 0;
};

// A role's command, ready to start.
struct Command {
  std::string program;  // a path, or a name left to the PATH search
  std::vector<std::string> args;
  std::optional<std::string> cwd;       // absent: the daemon's own
  std::optional<process::EnvList> env;  // the child's whole environment; absent: the daemon's
};

// Fills every {key} of the template from vars; a value is copied as it is, never scanned again.
Result<std::string> expand_template(std::string_view tmpl, const TemplateVars& vars);
// Words split at Unicode white space outside double quotes; a quote toggles quoting and is dropped,
// so "" is an empty word. No escapes.
std::vector<std::string> split_command(std::string_view text);
// split_command, then expand_template of each word; a missing key names the whole template.
Result<std::vector<std::string>> build_argv(std::string_view tmpl, const TemplateVars& vars);
// <dir>/<program> when that is a regular file; else <dir>/<program>.exe when the program has no
// extension and that is one; else the program text itself.
std::string locate_program(std::string_view program, const fs::path& dir);

// A bounded run (process::run_bounded) ends in one of three ways. The child exited: its exit code
// and its output as text, read until both pipes ended or, when something it left held them open,
// until max(bound, exit + 250 ms), whatever was read by then; the group of the run is killed, so
// nothing it started outlives it. The child outlived the bound: it is killed with its group,
// Timeout with the label. The run could not be started or watched: Spawn.

// A bounded run of a free template with no program directory.
Result<BoundedOutput> run_command(std::string_view tmpl, const TemplateVars& vars,
                                  std::chrono::nanoseconds bound, const std::optional<std::string>& input);
// The same with the program looked up in program_dir first. The child inherits the daemon's
// environment and working directory; its label is the words joined with single blanks.
Result<BoundedOutput> run_command_with(std::string_view tmpl, const TemplateVars& vars,
                                       std::chrono::nanoseconds bound,
                                       const std::optional<std::string>& input,
                                       const std::optional<fs::path>& program_dir);

// How the agent host runs manifest roles; AdapterRuntime is the implementation.
class RoleRunner {
 public:
  virtual ~RoleRunner() = default;
  // Starts the role with null stdio and lets it go; gives its process id.
  virtual Result<uint32_t> spawn_detached(std::string_view role, const TemplateVars& vars) const = 0;
  virtual Result<SpawnedChild> spawn_child(std::string_view role, const TemplateVars& vars) const = 0;
  // Input, when given (also when empty), goes through a pipe that is closed after its last byte;
  // without it the child's input is the null device.
  virtual Result<BoundedOutput> run_bounded_with_input(std::string_view role, const TemplateVars& vars,
                                                       std::chrono::nanoseconds bound,
                                                       const std::optional<std::string>& input) const = 0;
  virtual Result<BoundedOutput> run_bounded(std::string_view role, const TemplateVars& vars,
                                            std::chrono::nanoseconds bound) const = 0;
};

class AdapterRuntime final : public RoleRunner {
 public:
  explicit AdapterRuntime(manifest::Manifest manifest) : manifest_(std::move(manifest)) {}
  // A runtime that looks for a role's program in dir first.
  static AdapterRuntime with_program_dir(manifest::Manifest manifest, fs::path dir);

  const manifest::Manifest& manifest() const { return manifest_; }
  const std::optional<fs::path>& program_dir() const { return program_dir_; }

  // The declared role of exactly that name (case-sensitive); the reference lives as long as this.
  Result<std::reference_wrapper<const manifest::SessionRole>> role(std::string_view name) const;
  // Program (through the program directory), arguments, expanded cwd, and the daemon's environment
  // less env_remove, with recursion_guard_env then set to "1".
  Result<Command> build_command(const manifest::SessionRole& role, const TemplateVars& vars) const;

  Result<uint32_t> spawn_detached(std::string_view role, const TemplateVars& vars) const override;
  Result<SpawnedChild> spawn_child(std::string_view role, const TemplateVars& vars) const override;
  Result<BoundedOutput> run_bounded_with_input(std::string_view role, const TemplateVars& vars,
                                               std::chrono::nanoseconds bound,
                                               const std::optional<std::string>& input) const override;
  Result<BoundedOutput> run_bounded(std::string_view role, const TemplateVars& vars,
                                    std::chrono::nanoseconds bound) const override;

 private:
  manifest::Manifest manifest_;
  std::optional<fs::path> program_dir_;
};

}  // namespace zor::runtime
