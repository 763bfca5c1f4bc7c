#include "term/reader.hpp"

#include <array>
#include <cstring>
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
  const std::byte* at = chunk.data();
  const std::byte* const end = at + chunk.size();
  while (at < end) {
    if (matched == 0) {
      // Most output holds no escape at all: skip to the next one.
      at = static_cast<const std::byte*>(std::memchr(at, static_cast<int>(kQuery[0]), static_cast<size_t>(end - at)));
      if (at == nullptr) break;
      matched = 1;
      ++at;
      continue;
    }
    const std::byte b = *at++;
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

void pump_output(ByteReader& stream, const std::atomic<bool>& stop, pty::WriterSlot& writer,
                 std::atomic<uint64_t>& cursor_queries, const OutputCallback& on_output,
                 std::atomic<uint64_t>& bytes_read) {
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
  }
}

pty::SurfaceResult<OutputReaderHandle> spawn_output_reader(tasks::TaskGroup& tasks, pty::PtySurface& surface,
                                                           OutputCallback on_output) {
  auto stream = surface.take_reader();
  if (!stream) return tl::unexpected(stream.error());
  std::shared_ptr<pty::WriterSlot> writer = surface.writer_handle();
  OutputReaderHandle h{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0),
                       std::make_shared<std::atomic<uint64_t>>(0)};
  const bool started = tasks.spawn("output-reader", [h, writer, s = std::shared_ptr<ByteReader>(std::move(*stream)),
                                                     cb = std::move(on_output)]() mutable {
    pump_output(*s, *h.stop, *writer, *h.cursor_queries, cb, *h.bytes_read);
    // Released here, on the thread, so the terminal's last master descriptor closes when it ends.
    s.reset();
    writer.reset();
    cb = nullptr;
  });
  if (!started) return tl::unexpected(pty::SurfaceError::io("no thread for the output reader"));
  return h;
}

}  // namespace zor::reader
