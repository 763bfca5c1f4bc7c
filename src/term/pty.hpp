// PtySurface: one child program running in a pseudo-terminal of its own. The surface opens the
// terminal, starts the command in it and then offers input writes, resize, the output stream (taken
// once, by the output reader), kill, wait and the child's pid. Any thread may call any operation;
// each of master, reader, writer, child and killer has a mutex of its own, so a wait in progress
// never holds back a kill, a resize or a write. Releasing the last owner closes the master side and
// ends the output stream, even while a grandchild still holds the terminal.
#pragma once

#include <atomic>
#include <chrono>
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

// How long a kill may take: its looks cost what the session holds, so this bounds only a kernel slow
// to tear the processes down, on a busy machine.
inline constexpr std::chrono::milliseconds kKillBound{5000};

class SurfaceError {
 public:
  enum class Kind { Open, Spawn, Io, Kill, WriterTaken, ReaderTaken };

  static SurfaceError open(std::string detail) { return {Kind::Open, std::move(detail)}; }
  static SurfaceError spawn(std::string detail) { return {Kind::Spawn, std::move(detail)}; }
  static SurfaceError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  // What a kill left; the message is the detail alone.
  static SurfaceError kill(std::string detail) { return {Kind::Kill, std::move(detail)}; }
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

// The terminal's input stream behind the lock that keeps input chunks and cursor answers whole:
// an answer never lands inside an input chunk. The lock is never held while waiting for the
// terminal: a chunk that meets a full terminal waits for room between its pieces, and an answer
// the terminal cannot take at once is owed, written after the chunk under way or by the output
// reader once there is room, so a child that stops reading its input never stops its own output.
// Any thread may call any member.
class WriterSlot {
 public:
  // ready_fd is polled for room when the writer answers WouldBlock; -1 for a writer that never
  // does. The slot does not own it.
  explicit WriterSlot(std::unique_ptr<ByteWriter> writer, int ready_fd = -1);

  // Writes the whole chunk, waiting for room as needed, then flushes. Answers owed before the
  // chunk go first; answers given while it is under way follow it before this returns. The rest
  // of a chunk that try_write_chunk began carries on where it stopped.
  IoResult<void> write_chunk(std::span<const std::byte> bytes);
  // Writes as much of a new chunk as the terminal takes now, never waiting, and answers how much.
  // Less than the whole leaves the chunk under way: the caller must pass the rest, and nothing
  // else, to the next write_chunk. Owed answers that do not fit stop it before any byte.
  IoResult<size_t> try_write_chunk(std::span<const std::byte> bytes);
  // Owes `bytes` count times over and writes them now as far as the terminal takes them, unless
  // a chunk is under way. Never waits; write failures drop what is owed.
  void answer(std::span<const std::byte> bytes, uint64_t count);
  // True while answers are owed and no chunk is under way: the caller waits for room on
  // ready_fd() and calls write_owed, since no chunk is there to carry them.
  bool owes_answers() const;
  void write_owed();
  int ready_fd() const { return ready_fd_; }

  // The output reader's side of the echo watch. Input that reaches the terminal is usually echoed
  // within microseconds; a reader already awake takes the echo at once, while one asleep in poll
  // costs the echo a wake-up. So the slot notes when input went in, and wakes a sleeping reader
  // through wake_fd(), which then looks for output until kEchoWatch after that input.
  static constexpr std::chrono::microseconds kEchoWatch{200};
  // The end of the watch opened by the latest input; in the past when there is none.
  std::chrono::steady_clock::time_point echo_watch_end() const;
  // Around the reader's poll: a reader that says it sleeps is woken by the next input. Going to
  // sleep answers false, and the reader stays awake, when input came in meanwhile.
  bool reader_sleeps();
  void reader_awake() { reader_asleep_.store(false); }
  // Readable after an input while the reader slept; -1 when the slot has no such descriptor.
  int wake_fd() const { return wake_.get(); }
  void clear_wake() const;

 private:
  // After input went into the terminal: opens the echo watch, waking a sleeping reader.
  void note_input();

  enum class Owed { Written, Blocked };
  // Holding mu_: writes what is owed without waiting; failures drop it.
  Owed write_owed_locked();
  // Holding mu_, after owed_ or mid_chunk_ changed: what owes_answers() reports from now on.
  void note_owed_locked() { owes_.store(!owed_.empty() && !mid_chunk_); }
  // Waits for room on ready_fd_; an error when there is nothing to wait on or the terminal hung up.
  IoResult<void> wait_room() const;

  mutable std::mutex mu_;  // guards everything below; taken alone, never held across a wait
  std::unique_ptr<ByteWriter> writer_;
  int ready_fd_;
  bool mid_chunk_ = false;  // a chunk has begun and its rest is still to come
  std::string owed_;        // answers not yet written
  // owes_answers() without the lock: the output reader asks before each of its reads, and taking
  // the lock there would make it wait out the very input write whose echo it is looking for.
  std::atomic<bool> owes_{false};

  UniqueFd wake_;                                      // an eventfd; see wake_fd()
  std::atomic<int64_t> last_input_ns_{INT64_MIN / 2};  // steady clock, when input last went in
  std::atomic<bool> reader_asleep_{false};
};

// The terminal's output stream. read blocks until output arrives, then also takes what is ready at
// once, up to the buffer's size; it returns 0 at end of stream:
// every holder of the child side has closed it, or the surface was released. While it waits it
// also writes the input slot's owed answers as soon as the terminal has room for them.
class PtyReader : public ByteReader {
 public:
  PtyReader(UniqueFd master, std::shared_ptr<UniqueFd> released, std::shared_ptr<WriterSlot> input)
      : fd_(std::move(master)), released_(std::move(released)), input_(std::move(input)) {}
  IoResult<size_t> read(std::span<std::byte> buf) override;

 private:
  static constexpr unsigned kPollEvery = 16;  // reads

  // One read that does not wait: nullopt when nothing is ready, 0 at the end of the stream.
  std::optional<IoResult<size_t>> read_ready(std::span<std::byte> buf);

  UniqueFd fd_;
  std::shared_ptr<UniqueFd> released_;  // an eventfd the surface signals when it goes
  std::shared_ptr<WriterSlot> input_;
  unsigned reads_since_poll_ = 0;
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

  // Writes all the bytes as one chunk, waiting for room, then flushes (a zero-length write only
  // flushes). See WriterSlot::write_chunk.
  SurfaceResult<void> write(std::span<const std::byte> bytes);
  // Writes as much of a new chunk as the terminal takes without waiting; see
  // WriterSlot::try_write_chunk for the rest of a chunk cut short.
  SurfaceResult<size_t> try_write(std::span<const std::byte> bytes);
  SurfaceResult<void> resize(PtySize size);
  // The output stream, once; later calls give ReaderTaken.
  SurfaceResult<std::unique_ptr<ByteReader>> take_reader();
  std::shared_ptr<WriterSlot> writer_handle() const { return writer_; }
  // Ends the child and every process below its supervisor, however they forked or whichever session
  // they made (see platform/process.hpp), within kKillBound. A child that already ended is fine; a
  // process still there after the kill, or an end that never answered, fails it with what was left.
  SurfaceResult<void> kill();
  // kill for each of the surfaces at once, until the caller's deadline; what was left.
  static sessionend::Ended kill_all(std::span<PtySurface* const> surfaces,
                                    std::chrono::steady_clock::time_point deadline);
  // Blocks until the child has exited. Its code_or_signal() is the session's exit code.
  SurfaceResult<process::ExitStatus> wait();
  // True once no process holds the terminal's child side open any more, so the output still to be
  // read is all there will be; false while a process the child started still holds it.
  bool child_side_closed();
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
  std::mutex killer_mu_;  // guards killer_; a leaf lock (kill_all takes several, in address order)
  std::shared_ptr<process::Child> killer_;
  std::shared_ptr<UniqueFd> released_;
  std::optional<uint32_t> pid_;
};

}  // namespace zor::pty
