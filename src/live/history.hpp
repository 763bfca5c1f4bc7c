// The agent's recent history as text lines, gathered the way its manifest's [history] table
// declares: a fetcher command's output, a located file passed through a normalising command, or
// the agent's own history.log in its perch. Stateless; runs on the caller's thread and blocks for
// at most one bounded command run per call.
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
#include "runtime/manifest.hpp"
#include "runtime/runtime.hpp"

namespace zor::live::history {

namespace fs = std::filesystem;

// Why no lines could be gathered. The live host reads any of these as an empty history, so there
// is no display text.
class HistoryError {
 public:
  enum class Kind { NotConfigured, Runtime, CommandFailed, Io };

  // key: "fetcher", "locate_template" or "normalize_command".
  static HistoryError not_configured(std::string key) { return {Kind::NotConfigured, std::move(key)}; }
  static HistoryError runtime(runtime::RuntimeError e) { return {Kind::Runtime, std::move(e)}; }
  static HistoryError command_failed(std::optional<int32_t> code, std::string stderr) {
    return {Kind::CommandFailed, Failed{code, std::move(stderr)}};
  }
  static HistoryError io(IoError e) { return {Kind::Io, std::move(e)}; }

  Kind kind() const { return kind_; }
  // NotConfigured: the missing key; CommandFailed: the command's error output; else empty.
  std::string text() const;
  // CommandFailed only.
  std::optional<int32_t> code() const;
  const runtime::RuntimeError* runtime_error() const { return std::get_if<runtime::RuntimeError>(&value_); }
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }

 private:
  struct Failed {
    std::optional<int32_t> code;
    std::string stderr;
  };
  HistoryError(Kind kind, std::variant<std::string, runtime::RuntimeError, Failed, IoError> value)
      : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::variant<std::string, runtime::RuntimeError, Failed, IoError> value_;
};

using Lines = std::vector<std::string>;

// The lines of the source the strategy names. Template keys come from vars; agent and parent
// locate the perch whose history.log the "native" strategy reads (a missing file is no history).
tl::expected<Lines, HistoryError> fetch_history(const manifest::History& history,
                                                const runtime::TemplateVars& vars, std::string_view agent,
                                                std::optional<std::string_view> parent,
                                                std::chrono::nanoseconds bound);

// One entry per line that is not empty once its trailing white space is cut; a CR before the LF
// belongs to the line break, and a last line without a LF counts.
Lines split_lines(std::string_view text);

}  // namespace zor::live::history
