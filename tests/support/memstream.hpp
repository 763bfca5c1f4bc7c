// In-memory byte streams for codec tests: a reader that can hand out at most a few bytes per read,
// and a writer that collects everything.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/fd.hpp"

namespace zor::testing {

class MemReader : public ByteReader {
 public:
  explicit MemReader(std::string data, size_t max_per_read = SIZE_MAX)
      : data_(std::move(data)), max_(max_per_read) {}
  IoResult<size_t> read(std::span<std::byte> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, max_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t max_;
};

class MemWriter : public ByteWriter {
 public:
  IoResult<size_t> write(std::span<const std::byte> buf) override {
    data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string data;
};

}  // namespace zor::testing
