/*
 * Each strategy comes down to one text, which split_lines cuts into the returned lines. The two
 * command strategies end in run_to_lines, while the native one splits its file directly. Files
 * pass through read_text_file, so bad bytes are replaced before the text is split or fed to a
 * command; command output is split as it came. The first step that fails ends the call with a
 * HistoryError.
 */
#include "live/history.hpp"

#include "live/trim.hpp"
#include "proto/unicode.hpp"
#include "store/perch.hpp"
#include "store/statefile.hpp"

namespace zor::live::history {

namespace {

constexpr std::string_view kNativeFile = "history.log";

tl::unexpected<HistoryError> fail(HistoryError e) {
  return tl::unexpected(std::move(e));
}

// One stray byte must not cost the whole history: each sequence that is not UTF-8 reads as U+FFFD.
IoResult<std::string> read_text_file(const fs::path& path) {
  auto bytes = statefile::read_file(path);
  if (!bytes) return bytes;
  return unicode::lossy_utf8(*bytes);
}

tl::expected<Lines, HistoryError> run_to_lines(std::string_view tmpl, const runtime::TemplateVars& vars,
                                               std::chrono::nanoseconds bound,
                                               const std::optional<std::string>& input) {
  auto out = runtime::run_command(tmpl, vars, bound, input);
  if (!out) return fail(HistoryError::runtime(std::move(out.error())));
  // An unsuccessful run loses whatever it printed; only its exit code and error output are kept,
  // for code() and text().
  if (!out->success()) return fail(HistoryError::command_failed(out->code, std::move(out->stderr)));
  return split_lines(out->stdout);
}

tl::expected<Lines, HistoryError> fetch_native(std::string_view agent,
                                               std::optional<std::string_view> parent) {
  auto dir = perch::perch_dir(agent, parent);
  if (!dir) return fail(HistoryError::io(IoError(IoKind::InvalidInput, dir.error().message())));
  auto text = read_text_file(*dir / kNativeFile);
  if (!text) {
    // Only the native source forgives a missing file: a located file that does not exist is an Io
    // error in fetch_history.
    if (text.error().kind() == IoKind::NotFound) return Lines{};
    return fail(HistoryError::io(std::move(text.error())));
  }
  return split_lines(*text);
}

}  // namespace

std::string HistoryError::text() const {
  // The type held decides, not kind_; the two agree because each factory stores a different type.
  if (const auto* key = std::get_if<std::string>(&value_)) return *key;
  if (const auto* failed = std::get_if<Failed>(&value_)) return failed->stderr;
  return {};
}

std::optional<int32_t> HistoryError::code() const {
  if (const auto* failed = std::get_if<Failed>(&value_)) return failed->code;
  return std::nullopt;
}

tl::expected<Lines, HistoryError> fetch_history(const manifest::History& history,
                                                const runtime::TemplateVars& vars, std::string_view agent,
                                                std::optional<std::string_view> parent,
                                                std::chrono::nanoseconds bound) {
  switch (history.strategy) {
    case manifest::HistoryStrategy::Fetcher:
      if (!history.fetcher) return fail(HistoryError::not_configured("fetcher"));
      return run_to_lines(*history.fetcher, vars, bound, std::nullopt);
    case manifest::HistoryStrategy::LocateNormalize: {
      // Both keys are checked before the file is read, so a half-filled table fails early.
      if (!history.locate_template) return fail(HistoryError::not_configured("locate_template"));
      if (!history.normalize_command) return fail(HistoryError::not_configured("normalize_command"));
      auto path = runtime::expand_template(*history.locate_template, vars);
      if (!path) return fail(HistoryError::runtime(std::move(path.error())));
      auto text = read_text_file(*path);
      if (!text) return fail(HistoryError::io(std::move(text.error())));
      // bound limits the command alone, not the file read before it.
      return run_to_lines(*history.normalize_command, vars, bound, std::move(*text));
    }
    case manifest::HistoryStrategy::Native:
      return fetch_native(agent, parent);
  }
  return Lines{};
}

Lines split_lines(std::string_view text) {
  Lines out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a LF the rest is the last line; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // A CR before the LF is white space, so the trailing cut removes it with the rest.
    line = trim_end(line);
    // Leading blanks stay: "a \r\n\n b" gives "a" and " b".
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace zor::live::history
