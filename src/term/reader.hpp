// The output reader of a session: one thread of its owner's task group that reads the terminal's
// output in chunks of up to 8192 bytes, answers every cursor-position query (ESC [ 6 n) with
// ESC [ 1 ; 1 R written into the terminal's input, and then hands the chunk, unchanged, to the
// session's callback. The answer is written at once when
// the terminal takes it; behind an input chunk under way or a full terminal it is owed (see
// pty::WriterSlot) and the thread reads on, so output never waits for it. The thread owns the
// output stream, a second reference to the writer and the callbacks, and ends when the stream ends
// (the terminal closed or the surface released), a read fails, or stop is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/fd.hpp"
#include "platform/taskgroup.hpp"
#include "term/pty.hpp"

namespace zor::reader {

constexpr size_t kReadBuffer = 8192;  // bytes per read

using OutputCallback = std::function<void(std::span<const std::byte>)>;

// Shared with the thread, which the task group joins.
struct OutputReaderHandle {
  std::shared_ptr<std::atomic<bool>> stop;                 // checked before each read
  std::shared_ptr<std::atomic<uint64_t>> cursor_queries;   // queries answered so far
  std::shared_ptr<std::atomic<uint64_t>> bytes_read;       // output bytes read so far
};

// Takes the surface's output stream (ReaderTaken when it was taken before; the callback is then
// dropped) and starts the thread in tasks.
pty::SurfaceResult<OutputReaderHandle> spawn_output_reader(tasks::TaskGroup& tasks, pty::PtySurface& surface,
                                                           OutputCallback on_output);

// The thread's body: runs until end of stream, a read error other than an interruption, or stop.
void pump_output(ByteReader& stream, const std::atomic<bool>& stop, pty::WriterSlot& writer,
                 std::atomic<uint64_t>& cursor_queries, const OutputCallback& on_output,
                 std::atomic<uint64_t>& bytes_read);

// Counts the queries completed in chunk, carrying the partial match in matched (0 to 3) from one
// chunk to the next.
uint64_t count_cursor_queries(uint8_t& matched, std::span<const std::byte> chunk);

}  // namespace zor::reader
