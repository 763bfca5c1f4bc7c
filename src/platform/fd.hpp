// Owned file descriptors and blocking byte streams over them. A UniqueFd closes on destruction;
// a Stream may be read by one thread while another writes (each direction is independent).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "platform/ioerror.hpp"

namespace zor {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A blocking source of bytes. read returns 0 only at end of stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<size_t> read(std::span<std::byte> buf) = 0;
};

// A blocking sink of bytes. write may take fewer bytes than offered; flush pushes buffered bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<size_t> write(std::span<const std::byte> buf) = 0;
  virtual IoResult<void> flush() { return {}; }
};

// Reads exactly buf.size() bytes; an early end of stream is UnexpectedEof.
IoResult<void> read_exact(ByteReader& r, std::span<std::byte> buf);
// Writes all of buf, continuing short writes.
IoResult<void> write_all(ByteWriter& w, std::span<const std::byte> buf);
// The same for a plain file descriptor (files, pipes), retrying EINTR.
IoResult<void> write_all_fd(int fd, std::string_view bytes);

// Appends everything left on fd up to end of file to out, retrying EINTR.
IoResult<void> read_to_end(int fd, std::string& out);

// Opens a regular file for reading and fills st from the open file. Anything else at the path (a
// symbolic link, which is not followed, a FIFO, a device, a folder) is refused without waiting for
// a writer or reading without end.
IoResult<UniqueFd> open_regular(const char* path, struct stat& st);

// A byte stream over a descriptor (socket, pipe or terminal). Socket writes use MSG_NOSIGNAL so a
// closed peer is an error value, never a SIGPIPE.
class FdStream : public ByteReader, public ByteWriter {
 public:
  FdStream() = default;
  explicit FdStream(UniqueFd fd) : fd_(std::move(fd)) {}

  IoResult<size_t> read(std::span<std::byte> buf) override;
  IoResult<size_t> write(std::span<const std::byte> buf) override;

  // A second handle on the same stream (close-on-exec), for a reader thread of its own.
  IoResult<FdStream> try_clone() const;
  // Ends both directions for every handle of the stream; blocked reads return end of stream.
  void shutdown();

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Ignores SIGPIPE for the whole process; every executable calls it first.
void ignore_sigpipe();

}  // namespace zor
