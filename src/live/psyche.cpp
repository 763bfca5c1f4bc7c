/*
 * Starts an agent's companion process and records it in a perch directory of its own. spawn_psyche
 * works in a fixed order: the directory is made first because the role receives its path, and the
 * record is written last because it holds the pid of the started process. A failure before the
 * spawn therefore starts nothing, while one after it is reported with the process already running.
 */
#include "live/psyche.hpp"

#include <fmt/format.h>

#include "live/trim.hpp"
#include "platform/dirs.hpp"
#include "proto/peerkind.hpp"
#include "proto/unicode.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "store/textscan.hpp"

namespace zor::psyche {

namespace {

constexpr std::string_view kRole = "psyche_init";
constexpr std::string_view kPsycheSuffix = "-psyche";

tl::unexpected<PsycheError> fail(PsycheError e) {
  return tl::unexpected(std::move(e));
}

}  // namespace

std::string PsycheError::message() const {
  // The two factories pair each kind with its own alternative of the variant, so io_error() is not
  // null once runtime_error() is.
  if (const auto* e = runtime_error()) return fmt::format("psyche spawn failed: {}", e->message());
  return fmt::format("binding the psyche perch failed: {}", io_error()->message());
}

std::string revival_prompt(std::string_view time_text, const std::optional<std::string>& event) {
  std::string out;
  out.reserve(64);
  out += "PSYCHE REVIVAL\ntime: ";
  out += time_text;
  out += '\n';
  // The blank test trims both ends, but the text written loses only its tail: "  hi \n" appears as
  // "  hi", while " \n" counts as no event.
  if (event && !unicode::trim(*event).empty()) {
    out += "incoming event:\n";
    out += live::trim_end(*event);
    out += '\n';
  } else {
    out += "incoming event: (none)\n";
  }
  return out;
}

tl::expected<SpawnedPsyche, PsycheError> spawn_psyche(const runtime::RoleRunner& runner,
                                                      std::string_view agent,
                                                      const runtime::TemplateVars& vars,
                                                      const std::optional<std::string>& event,
                                                      std::string_view time_text) {
  std::string name = fmt::format("{}{}", agent, kPsycheSuffix);
  auto dir = perch::perch_dir(name, agent);
  // A refused name is wrapped as an InvalidInput IoError, so that it travels as a Bind failure
  // like the directory errors below.
  if (!dir) return fail(PsycheError::bind(IoError(IoKind::InvalidInput, dir.error().message())));
  if (auto made = dirs::create_all(*dir); !made) return fail(PsycheError::bind(std::move(made.error())));

  // The work is done on a copy: id, psyche_dir and psyche_prompt replace entries of the same name,
  // and the caller's other variables pass through unchanged.
  runtime::TemplateVars role_vars = vars;
  role_vars.insert_or_assign("id", name);
  role_vars.insert_or_assign("psyche_dir", textscan::lossy_utf8(dir->native()));
  role_vars.insert_or_assign("psyche_prompt", revival_prompt(time_text, event));
  auto child = runner.spawn_child(kRole, role_vars);
  if (!child) return fail(PsycheError::spawn(std::move(child.error())));
  // From here on the psyche runs on its own whatever happens to its record.
  child->process.release();

  auto session = vars.find("session_id");
  // A missing session_id is recorded as an empty string and does not stop the revival.
  info::InfoJson record = info::InfoJson::make(name, std::string(time_text), child->pid,
                                               session == vars.end() ? std::string() : session->second,
                                               peerkind::PeerKind::psyche().to_text());
  if (auto written = info::write_info(*dir, record); !written) {
    return fail(PsycheError::bind(std::move(written.error())));
  }
  return SpawnedPsyche{std::move(name), std::move(*dir), child->pid};
}

}  // namespace zor::psyche
