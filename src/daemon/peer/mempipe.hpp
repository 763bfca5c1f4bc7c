// In-memory duplex byte pipes: two linked ends, each with a read half and a write half; bytes
// written into one end are read from the other, each direction buffering a fixed number of bytes.
// The net host's loopback streams are made of them.
//
// Each half may be used from its own thread while the other halves are used from others; one
// mutex per direction guards its buffer. Shutting a write half down (or dropping it) makes the
// far reader see end of stream once the buffer is drained; dropping a read half makes later writes
// into that direction fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/ioerror.hpp"

namespace zor::mempipe {

inline constexpr size_t kPipeBuffer = 65536;  // bytes per direction

using Deadline = std::chrono::steady_clock::time_point;

struct Channel;

class ReadHalf {
 public:
  explicit ReadHalf(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ReadHalf(ReadHalf&&) noexcept = default;
  ReadHalf& operator=(ReadHalf&&) noexcept = default;
  ~ReadHalf();
  // Blocks until bytes arrive; 0 once the write half was shut down and everything was read.
  IoResult<size_t> read(std::span<uint8_t> buf);

 private:
  std::shared_ptr<Channel> ch_;
};

class WriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  WriteHalf(WriteHalf&&) noexcept = default;
  WriteHalf& operator=(WriteHalf&&) noexcept = default;
  ~WriteHalf();
  // Blocks while the buffer is full; a deadline reached first fails with IoKind::TimedOut, after
  // some of the bytes may have gone in.
  IoResult<void> write_all(std::span<const uint8_t> bytes, Deadline deadline);
  IoResult<void> shutdown();

 private:
  std::shared_ptr<Channel> ch_;
};

struct End {
  ReadHalf read;
  WriteHalf write;
};

std::pair<End, End> duplex(size_t capacity = kPipeBuffer);

}  // namespace zor::mempipe
