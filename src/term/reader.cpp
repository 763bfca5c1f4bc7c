#include "term/reader.hpp"

#include <array>
#include <thread>
#include <vector>

namespace zor::reader {

namespace {

constexpr std::array<std::byte, 4> kQuery = {std::byte{0x1B}, std::byte{'['}, std::byte{'6'}, std::byte{'n'}};
constexpr std::array<std::byte, 6> kAnswer = {std::byte{0x1B}, std::byte{'['}, std::byte{'1'},
                                              std::byte{';'},  std::byte{'1'}, std::byte{'R'}};

}  // namespace

uint64_t count_cursor_queries(uint8_t& matched, std::span<const std::byte> chunk) {
  uint64_t found = 0;
  for (std::byte b : chunk) {
    if (b == kQuery[matched]) {
      if (++matched == kQuery.size()) {
        ++found;
        matched = 0;
      }
    } else {
      matched = b == kQuery[0] ? 1 : 0;
    }
  }
  return found;
}

namespace {

// True when the stream has more output ready at once: only a terminal stream can tell, and only a
// read that filled the buffer may have left some (a shorter one took all there was).
bool more_at_once(ByteReader& stream, bool filled) {
  if (!filled) return false;
  auto* terminal = dynamic_cast<pty::PtyReader*>(&stream);
  return terminal != nullptr && terminal->input_ready();
}

}  // namespace

void pump_output(ByteReader& stream, const std::atomic<bool>& stop, pty::WriterSlot& writer,
                 std::atomic<uint64_t>& cursor_queries, const OutputCallback& on_output,
                 std::atomic<uint64_t>& bytes_read, const IdleCallback& on_idle) {
  std::vector<std::byte> buf(kReadBuffer);
  uint8_t matched = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    auto n = stream.read(buf);
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    std::span<const std::byte> chunk(buf.data(), *n);
    if (uint64_t q = count_cursor_queries(matched, chunk); q > 0) {
      // In the terminal's input before anyone sees the query, unless an input chunk is under way
      // or the terminal is full: then it is owed, and this thread reads on meanwhile.
      writer.answer(kAnswer, q);
      cursor_queries.fetch_add(q, std::memory_order_relaxed);
    }
    on_output(chunk);
    bytes_read.fetch_add(*n, std::memory_order_relaxed);
    if (on_idle && !more_at_once(stream, *n == buf.size())) on_idle();
  }
  if (on_idle) on_idle();
}

pty::SurfaceResult<OutputReaderHandle> spawn_output_reader(tasks::TaskGroup& tasks, pty::PtySurface& surface,
                                                           OutputCallback on_output, IdleCallback on_idle) {
  auto stream = surface.take_reader();
  if (!stream) return tl::unexpected(stream.error());
  std::shared_ptr<pty::WriterSlot> writer = surface.writer_handle();
  OutputReaderHandle h{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0),
                       std::make_shared<std::atomic<uint64_t>>(0)};
  const bool started = tasks.spawn("output-reader", [h, writer, s = std::shared_ptr<ByteReader>(std::move(*stream)),
                                                     cb = std::move(on_output), idle = std::move(on_idle)]() mutable {
    pump_output(*s, *h.stop, *writer, *h.cursor_queries, cb, *h.bytes_read, idle);
    // Released here, on the thread, so the terminal's last master descriptor closes when it ends.
    s.reset();
    writer.reset();
    cb = nullptr;
    idle = nullptr;
  });
  if (!started) return tl::unexpected(pty::SurfaceError::io("no thread for the output reader"));
  return h;
}

}  // namespace zor::reader
