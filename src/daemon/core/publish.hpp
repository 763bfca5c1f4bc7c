// The agent-record fields that mirror a session's state (driven_by, viewer_count,
// input_backpressure), written into the info.json of the perch the session's endpoint names. An
// empty endpoint, or one that is not a single path component (a shell's "<owner>/shells/<name>"),
// publishes nothing; a failed update is skipped. Any thread may call; each call takes the record's
// lock file for the update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zor::broker {

void publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by);
void publish_viewer_count(std::string_view endpoint, uint64_t count);
void publish_input_backpressure(std::string_view endpoint, bool on);

}  // namespace zor::broker
