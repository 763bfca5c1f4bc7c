// The persisted 64-bit epoch counter (identity/epoch, decimal text). A bump runs under the lock
// file ".epoch.lock" beside the counter and re-reads the file, so bumps from any number of
// threads and processes never repeat a value or go back. One EpochCounter belongs to one caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/ioerror.hpp"

namespace zor::epoch {

namespace fs = std::filesystem;

// The counter text: digits with at most one leading '+', white space around ignored; anything
// else, or a value beyond 64 bits, reads as none.
std::optional<uint64_t> parse_value(std::string_view text);

class EpochCounter {
 public:
  // The counter at path, its value read now (0 when the file is missing or unreadable).
  static EpochCounter open(const fs::path& path);
  static EpochCounter load();

  uint64_t current() const { return value_; }
  const fs::path& path() const { return path_; }

  // Writes and returns max(file, current) + 1. On failure the value and the file stay as they
  // were; at the 64-bit maximum nothing is written and an error is returned.
  IoResult<uint64_t> bump();

 private:
  EpochCounter(fs::path path, uint64_t value) : path_(std::move(path)), value_(value) {}
  fs::path path_;
  uint64_t value_;
};

}  // namespace zor::epoch
