// An agent's psyche: the companion process started from the manifest role psyche_init, told in
// the revival prompt when and why it is revived, and bound to a perch of its own nested under the
// agent's (<owlery>/<agent>/nested/<agent>-psyche) by writing that perch's info.json. Stateless:
// the process runs unattended after the spawn and nothing here waits for it or stops it. Runs on
// the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "platform/ioerror.hpp"
#include "runtime/runtime.hpp"

namespace zor::psyche {

namespace fs = std::filesystem;

struct SpawnedPsyche {
  std::string name;  // "<agent>-psyche"
  fs::path perch_dir;
  uint32_t pid = 0;
};

// "psyche spawn failed: {}" | "binding the psyche perch failed: {}".
class PsycheError {
 public:
  enum class Kind { Spawn, Bind };

  static PsycheError spawn(runtime::RuntimeError e) { return PsycheError(Kind::Spawn, std::move(e)); }
  static PsycheError bind(IoError e) { return PsycheError(Kind::Bind, std::move(e)); }

  Kind kind() const { return kind_; }
  const runtime::RuntimeError* runtime_error() const { return std::get_if<runtime::RuntimeError>(&value_); }
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  std::string message() const;

 private:
  PsycheError(Kind kind, std::variant<runtime::RuntimeError, IoError> value)
      : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::variant<runtime::RuntimeError, IoError> value_;
};

// Starts the agent's psyche_init role with the caller's vars plus id (the psyche name),
// psyche_dir and psyche_prompt, and writes the psyche perch's record (state "psyche", status
// absent). A record that cannot be written leaves the started process running.
tl::expected<SpawnedPsyche, PsycheError> spawn_psyche(const runtime::RoleRunner& runner,
                                                      std::string_view agent,
                                                      const runtime::TemplateVars& vars,
                                                      const std::optional<std::string>& event,
                                                      std::string_view time_text);

// "PSYCHE REVIVAL\ntime: T\nincoming event:\nE\n", or "... incoming event: (none)\n" when the
// event is absent or blank; E is the event less its trailing white space.
std::string revival_prompt(std::string_view time_text, const std::optional<std::string>& event);

}  // namespace zor::psyche
