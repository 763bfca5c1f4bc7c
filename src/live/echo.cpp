/*
 * Runs a role over an agent's history lines, stores what it prints as a drop file in the commune
 * folder, then adds a shortened copy to the agent's digest. The steps run strictly in that order,
 * and a failure up to the drop file ends the call with an EchoError. The digest comes last and
 * reports nothing back, so the result depends on the run and the drop file alone.
 */
#include "live/echo.hpp"

#include <fmt/format.h>

#include "live/trim.hpp"
#include "platform/dirs.hpp"
#include "proto/unicode.hpp"
#include "store/atomic.hpp"
#include "store/history.hpp"
#include "store/perch.hpp"
#include "store/textscan.hpp"
#include "store/timefmt.hpp"

namespace zor::echo {

namespace {

constexpr std::string_view kRole = "echo_commune";
constexpr std::string_view kSourceLabel = "echo-commune";
constexpr std::string_view kDropSuffix = "-commune.md";
constexpr std::string_view kMirrorKind = "echo_mirror";
constexpr size_t kSummaryChars = 200;  // Unicode scalar values

tl::unexpected<EchoError> fail(EchoError e) {
  return tl::unexpected(std::move(e));
}

}  // namespace

std::optional<int32_t> EchoError::code() const {
  if (const auto* exit = std::get_if<Exit>(&value_)) return exit->code;
  return std::nullopt;
}

// kNone is static because the returned reference must outlive the call; an error that holds no
// Unwritten value gives this empty string.
const std::string& EchoError::unwritten_drop() const {
  static const std::string kNone;
  const auto* unwritten = std::get_if<Unwritten>(&value_);
  return unwritten ? unwritten->drop : kNone;
}

const std::string& EchoError::unwritten_output() const {
  static const std::string kNone;
  const auto* unwritten = std::get_if<Unwritten>(&value_);
  return unwritten ? unwritten->output : kNone;
}

std::string EchoError::message() const {
  switch (kind_) {
    case Kind::Spawn:
      return fmt::format("echo-commune spawn failed: {}", std::get<runtime::RuntimeError>(value_).message());
    case Kind::Exited: {
      const auto& exit = std::get<Exit>(value_);
      // A run that ended without an exit code prints as None. Code 3 with "bad" on stderr reads
      // "echo-commune exited Some(3): bad".
      std::string code = exit.code ? fmt::format("Some({})", *exit.code) : std::string("None");
      return fmt::format("echo-commune exited {}: {}", code, unicode::trim(exit.stderr));
    }
    case Kind::WriteDrop:
      return fmt::format("writing the commune drop-file failed: {}",
                         std::get<Unwritten>(value_).error.message());
  }
  return {};
}

std::string render_commune_drop(std::string_view source_label, std::string_view output) {
  // Trimming the end first leaves exactly one newline after the text, however many the output had.
  return fmt::format("Source: {}\n{}\n", source_label, live::trim_end(output));
}

std::string digest_summary(std::string_view output) {
  std::string joined;
  // Runs of white space, line breaks included, shrink to one space, so the limit below is not
  // spent on layout. Blank output gives an empty summary.
  for (std::string_view word : textscan::split_ws(output)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  size_t pos = 0;
  // Steps over whole scalar values while pos counts bytes, so the cut never falls inside a UTF-8
  // sequence.
  for (size_t chars = 0; chars < kSummaryChars && pos < joined.size(); ++chars) unicode::next(joined, pos);
  // Exactly 200 characters come back unchanged; 201 become the first 200 plus the ellipsis.
  if (pos >= joined.size()) return joined;
  joined.resize(pos);
  joined += "\u2026";
  return joined;
}

void mirror_to_digest(std::string_view agent, std::string_view context_kind, std::string_view output) {
  auto dir = perch::perch_dir(agent);
  // With no perch folder for the agent, the digest entry is skipped silently.
  if (!dir) return;
  (void)store::history::append_digest(*dir, context_kind, digest_summary(output), timefmt::now_utc());
}

void mirror_echo(std::string_view agent, std::string_view output) {
  mirror_to_digest(agent, kMirrorKind, output);
}

tl::expected<EchoOutcome, EchoError> run_echo_commune(const runtime::RoleRunner& runner,
                                                      std::string_view agent,
                                                      const runtime::TemplateVars& vars,
                                                      const std::vector<std::string>& history_lines,
                                                      const fs::path& commune_dir,
                                                      std::chrono::nanoseconds bound) {
  std::string input;
  // Every line gets its newline, the last one too; an empty history runs the role with empty
  // input.
  for (const std::string& line : history_lines) {
    input += line;
    input += '\n';
  }
  auto run = runner.run_bounded_with_input(kRole, vars, bound, input);
  if (!run) return fail(EchoError::spawn(std::move(run.error())));
  // An unsuccessful run keeps only its code and stderr; its stdout reaches neither the drop file
  // nor the digest.
  if (!run->success()) return fail(EchoError::exited(run->code, std::move(run->stderr)));

  std::string content = render_commune_drop(kSourceLabel, run->stdout);
  std::string file_name = fmt::format("{}{}", agent, kDropSuffix);
  // The agent's name must not carry the drop file out of the commune folder, and is one path
  // component like everywhere else, also where the file name would pass without that ("", ".").
  if (!perch::is_component(agent)) {
    return fail(EchoError::write_drop(IoError(
        IoKind::InvalidInput, fmt::format("invalid agent name {:?}: must be one path component", agent))));
  }
  // From here on a failure carries the rendered drop and the raw output inside the error, so the
  // caller still holds what the run produced.
  if (auto made = dirs::create_all(commune_dir); !made)
    return fail(EchoError::write_drop(std::move(made.error()), std::move(content), std::move(run->stdout)));
  fs::path drop_path = commune_dir / file_name;
  if (auto written = atomic::write_atomic(drop_path, content); !written) {
    return fail(EchoError::write_drop(std::move(written.error()), std::move(content), std::move(run->stdout)));
  }
  // Mirrors only once the drop file is in place, and before the output is moved into the outcome.
  mirror_echo(agent, run->stdout);
  return EchoOutcome{std::move(drop_path), std::move(run->stdout)};
}

}  // namespace zor::echo
