// The echo: runs the manifest role echo_commune with the agent's history lines on its standard
// input, writes its output as the agent's commune drop file "<agent>-commune.md" (which the next
// drop ingest merges into the live context), and mirrors a one-line summary into the agent's
// digest.log as an "echo_mirror" record. Stateless; runs on the caller's thread and blocks for
// one bounded run and two file writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/ioerror.hpp"
#include "runtime/runtime.hpp"

namespace zor::echo {

namespace fs = std::filesystem;

struct EchoOutcome {
  fs::path drop_path;
  std::string output;  // the child's standard output as the runtime gave it
};

// "echo-commune spawn failed: {}" | "echo-commune exited Some(2): {stderr trimmed}" |
// "writing the commune drop-file failed: {}".
class EchoError {
 public:
  enum class Kind { Spawn, Exited, WriteDrop };

  static EchoError spawn(runtime::RuntimeError e) { return {Kind::Spawn, std::move(e)}; }
  static EchoError exited(std::optional<int32_t> code, std::string stderr) {
    return {Kind::Exited, Exit{code, std::move(stderr)}};
  }
  // drop: the drop's content the echo made from its output, when it got that far.
  static EchoError write_drop(IoError e, std::string drop = {}, std::string output = {}) {
    return {Kind::WriteDrop, Unwritten{std::move(e), std::move(drop), std::move(output)}};
  }

  Kind kind() const { return kind_; }
  // Exited only.
  std::optional<int32_t> code() const;
  // WriteDrop only: the content of the drop that could not be written; empty when none was made.
  const std::string& unwritten_drop() const;
  // WriteDrop only: the child's output that drop was made from.
  const std::string& unwritten_output() const;
  std::string message() const;

 private:
  struct Exit {
    std::optional<int32_t> code;
    std::string stderr;
  };
  struct Unwritten {
    IoError error;
    std::string drop;
    std::string output;
  };
  EchoError(Kind kind, std::variant<runtime::RuntimeError, Exit, Unwritten> value)
      : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::variant<runtime::RuntimeError, Exit, Unwritten> value_;
};

// Creates commune_dir when missing and replaces any drop file of the same name.
tl::expected<EchoOutcome, EchoError> run_echo_commune(const runtime::RoleRunner& runner,
                                                      std::string_view agent,
                                                      const runtime::TemplateVars& vars,
                                                      const std::vector<std::string>& history_lines,
                                                      const fs::path& commune_dir,
                                                      std::chrono::nanoseconds bound);

// "Source: <label>\n<output less trailing white space>\n".
std::string render_commune_drop(std::string_view source_label, std::string_view output);

// Appends {context_kind, summary, now} to the agent's digest.log; every failure is ignored.
void mirror_to_digest(std::string_view agent, std::string_view context_kind, std::string_view output);

// The echo's own record of its output: mirror_to_digest as an "echo_mirror", once the echo's text
// reached its drop or, where the drop could not be written, the context.
void mirror_echo(std::string_view agent, std::string_view output);

// The output's words joined by single blanks; past 200 characters, the first 200 and U+2026.
std::string digest_summary(std::string_view output);

}  // namespace zor::echo
