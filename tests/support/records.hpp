// Agent records that several test binaries write the same way. Any test thread may call them; they
// keep nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "store/info.hpp"

namespace zor::testing {

// Writes into dir the info record of the agent "quill" (pid 42, session "sid-1", state "live") with
// these rest fields; false when it could not be written.
inline bool write_rest_record(const std::filesystem::path& dir, std::optional<std::string> rest_state,
                              std::optional<uint64_t> since, std::optional<uint64_t> auto_suspend) {
  auto r = info::InfoJson::make("quill", "epoch-ms:1", 42, "sid-1", "live");
  r.rest_state = std::move(rest_state);
  r.dormant_since_ms = since;
  r.auto_suspend_after_ms = auto_suspend;
  return info::write_info(dir, r).has_value();
}

}  // namespace zor::testing
