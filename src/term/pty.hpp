// PtySurface: one child program running in a pseudo-terminal of its own. The surface opens the
// terminal, starts the command in it and then offers input writes, resize, the output stream (taken
// once, by the output reader), kill, wait and the child's pid. Any thread may call any operation;
// each of master, reader, writer, child and killer has a mutex of its own, so a wait in progress
// never holds back a kill, a resize or a write. Releasing the last owner closes the master side and
// ends the output stream, even while a grandchild still holds the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"
#include "platform/process.hpp"

namespace zor::pty {

class SurfaceError {
 public:
  enum class Kind { Open, Spawn, Io, WriterTaken, ReaderTaken };

  static SurfaceError open(std::string detail) { return {Kind::Open, std::move(detail)}; }
  static SurfaceError spawn(std::string detail) { return {Kind::Spawn, std::move(detail)}; }
  static SurfaceError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static SurfaceError writer_taken() { return {Kind::WriterTaken, {}}; }
  static SurfaceError reader_taken() { return {Kind::ReaderTaken, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  SurfaceError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using SurfaceResult = Expected<T, SurfaceError>;

struct PtySize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const PtySize&) const = default;
};

PtySize pty_size(uint16_t rows, uint16_t cols);

// What runs on the child side. env entries are set over the daemon's own environment in order, each
// replacing a variable of its name; nothing is removed. A program without '/' is looked up on PATH.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

// The terminal's input stream behind the mutex that keeps input chunks and cursor answers whole.
struct WriterSlot {
  explicit WriterSlot(std::unique_ptr<ByteWriter> w) : writer(std::move(w)) {}
  std::mutex mu;  // guards writer; taken alone
  std::unique_ptr<ByteWriter> writer;
};

// The terminal's output stream. read blocks until output arrives; it returns 0 at end of stream:
// every holder of the child side has closed it, or the surface was released.
class PtyReader : public ByteReader {
 public:
  PtyReader(UniqueFd master, std::shared_ptr<UniqueFd> released) : fd_(std::move(master)), released_(std::move(released)) {}
  IoResult<size_t> read(std::span<std::byte> buf) override;

 private:
  UniqueFd fd_;
  std::shared_ptr<UniqueFd> released_;  // an eventfd the surface signals when it goes
};

class PtySurface {
 public:
  // Opens a terminal of the given size and starts the command on its child side. TERM is set to
  // xterm-256color for the child only when neither our environment nor the command has TERM.
  static SurfaceResult<std::shared_ptr<PtySurface>> open(const PtyCommand& command, PtySize size);

  PtySurface(const PtySurface&) = delete;
  PtySurface& operator=(const PtySurface&) = delete;
  // Signals the output stream to end; sends no kill.
  ~PtySurface();

  // Writes all the bytes, then flushes (a zero-length write only flushes).
  SurfaceResult<void> write(std::span<const std::byte> bytes);
  SurfaceResult<void> resize(PtySize size);
  // The output stream, once; later calls give ReaderTaken.
  SurfaceResult<std::unique_ptr<ByteReader>> take_reader();
  std::shared_ptr<WriterSlot> writer_handle() const { return writer_; }
  // SIGKILL to the child; never fails (a child that already ended is fine).
  SurfaceResult<void> kill();
  // Blocks until the child has exited. Its code_or_signal() is the session's exit code.
  SurfaceResult<process::ExitStatus> wait();
  std::optional<uint32_t> pid() const { return pid_; }

 private:
  PtySurface() = default;

  std::mutex master_mu_;  // guards master_
  UniqueFd master_;
  std::mutex reader_mu_;  // guards reader_
  std::unique_ptr<ByteReader> reader_;
  std::shared_ptr<WriterSlot> writer_;
  std::mutex child_mu_;  // guards the waiting use of child_; held for the whole wait
  std::shared_ptr<process::Child> child_;
  std::mutex killer_mu_;  // guards killer_
  std::shared_ptr<process::Child> killer_;
  std::shared_ptr<UniqueFd> released_;
  std::optional<uint32_t> pid_;
};

}  // namespace zor::pty
