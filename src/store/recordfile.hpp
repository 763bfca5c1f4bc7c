// A JSON state file holding one record of a field table: rendered pretty, parsed with duplicate keys
// refused, loaded with an empty record standing in for a missing, unreadable or unparsable file,
// and saved through statefile::save (folder made 0700, an unparsable file kept aside, atomic
// replace). The stores of the roster, subnets, peer addresses, visibility and shell records are
// each one of these. Stateless; any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ioerror.hpp"
#include "proto/fields.hpp"
#include "store/statefile.hpp"

namespace zor::statefile {

// R is a record with a field table (R::table()) and, for load, a default that means "empty".
template <class R>
struct RecordFile {
  static std::string render(const R& record) { return fields::dump_pretty(fields::to_json(record)); }

  static std::optional<R> parse(std::string_view text) {
    auto record = fields::from_text_unique<R>(text);
    if (!record) return std::nullopt;
    return std::move(*record);
  }

  // The record in the file, when it exists, is UTF-8 and parses.
  static std::optional<R> read(const fs::path& path) {
    auto text = read_utf8(path);
    if (!text) return std::nullopt;
    return parse(*text);
  }

  static R load(const fs::path& path) { return read(path).value_or(R{}); }

  static IoResult<void> save(const fs::path& path, const R& record) {
    return statefile::save(path, render(record), [](std::string_view t) { return parse(t).has_value(); });
  }
};

}  // namespace zor::statefile
