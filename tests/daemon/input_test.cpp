// The input writer's queue depth, drop and back-pressure rules, with a sink the test can block.
#include "daemon/core/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/support.hpp"
#include "term/capture.hpp"

namespace zor::broker {
namespace {

class InputTest : public zor::testing::TempHome {
 protected:
  tasks::TaskGroup tasks_;  // the writer threads; joined when the test ends
  void TearDown() override { EXPECT_TRUE(tasks_.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).empty()); }
};

TEST_F(InputTest, QueueDepthFromTheEnvironment) {
  const std::pair<std::optional<std::string>, size_t> cases[] = {
      {"64", 64}, {"+64", 64}, {std::nullopt, 4096}, {"0", 4096}, {"-5", 4096}, {"12x", 4096},
      {" 64", 4096}, {"", 4096}, {"++1", 4096}, {"99999999999999999999999", 4096},
  };
  for (const auto& [value, want] : cases) {
    if (value) {
      env().set("ZOR_INPUT_QUEUE_DEPTH", *value);
    } else {
      env().unset("ZOR_INPUT_QUEUE_DEPTH");
    }
    EXPECT_EQ(input_queue_depth(), want) << value.value_or("<unset>");
  }
}

// A sink whose writes wait until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> written;
  void wait_open() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(InputTest, AFullQueueDropsTheChunkAndTheRecordSaysSoUntilTheNextAcceptedOne) {
  auto dir = perch::perch_dir("typist").value();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(info::write_info(dir, info::InfoJson::make("typist", "2026-01-01T00:00:00Z", 1, "s", "running")));

  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto writer = InputWriter::start_with(tasks_, 
      [gate, started](std::string_view bytes) {
        ++*started;
        gate->wait_open();
        std::lock_guard lock(gate->mu);
        gate->written.emplace_back(bytes);
      },
      "typist", 2);

  ASSERT_TRUE(write_input(*writer, "one"));
  while (started->load() == 0) std::this_thread::yield();
  ASSERT_TRUE(write_input(*writer, "two"));
  ASSERT_TRUE(write_input(*writer, "three"));
  EXPECT_FALSE(write_input(*writer, "dropped"));
  EXPECT_TRUE(writer->backpressure());
  EXPECT_EQ(info::read_info(dir)->input_backpressure, true);
  EXPECT_FALSE(write_input(*writer, "dropped too"));

  gate->release();
  // Room opens as the writer drains; the first accepted chunk lowers the flag.
  while (!write_input(*writer, "four")) std::this_thread::yield();
  EXPECT_FALSE(writer->backpressure());
  EXPECT_FALSE(info::read_info(dir)->input_backpressure.has_value());

  writer.reset();
  while (true) {
    std::lock_guard lock(gate->mu);
    if (gate->written.size() == 4) break;
  }
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->written, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(InputTest, AShellEndpointPublishesNothing) {
  // The shell's folder holds a shell record, not an agent record: it must stay untouched.
  auto folder = home() / "owlery" / "owner" / "shells" / "name";
  std::filesystem::create_directories(folder);
  zor::testing::write_file(folder / "info.json", "shell record");
  auto gate = std::make_shared<Gate>();
  auto writer = InputWriter::start_with(tasks_, [gate](std::string_view) { gate->wait_open(); }, "owner/shells/name", 1);
  ASSERT_TRUE(write_input(*writer, "a"));
  while (write_input(*writer, "b")) {
  }
  EXPECT_TRUE(writer->backpressure());
  EXPECT_EQ(zor::testing::read_file(folder / "info.json"), "shell record");
  gate->release();
}

TEST_F(InputTest, TheCallerWritesOnlyWhenNothingIsQueuedOrBeingWritten) {
  auto gate = std::make_shared<Gate>();
  auto direct = std::make_shared<std::vector<std::string>>();  // guarded by gate->mu
  auto writer = InputWriter::start_with(tasks_, 
      [gate](std::string_view bytes) {
        gate->wait_open();
        std::lock_guard lock(gate->mu);
        gate->written.emplace_back(bytes);
      },
      "", 8,
      [gate, direct](std::string_view bytes) -> size_t {
        std::lock_guard lock(gate->mu);
        direct->emplace_back(bytes);
        return bytes == "partial" ? 3 : bytes.size();  // the terminal takes "par" only
      });
  ASSERT_TRUE(write_input(*writer, "a"));
  ASSERT_TRUE(write_input(*writer, "partial"));
  // "tial" is now queued or being written: the next chunk must queue behind it.
  ASSERT_TRUE(write_input(*writer, "b"));
  gate->release();
  writer.reset();
  while (true) {
    std::lock_guard lock(gate->mu);
    if (gate->written.size() == 2) break;
  }
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(*direct, (std::vector<std::string>{"a", "partial"}));
  EXPECT_EQ(gate->written, (std::vector<std::string>{"tial", "b"}));
}

TEST_F(InputTest, ChunksWrittenAtOnceOrQueuedArriveWholeAndInOrderAndNoCallWaits) {
  const auto go = home() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The child reads no input until the test opens the fifo, then echoes its input unchanged.
  const std::string script =
      fmt::format("stty raw -echo; printf READY; read x < '{}'; exec cat", go.string());
  auto surface = pty::PtySurface::open({.program = "/bin/sh", .args = {"-c", script}}, pty::pty_size(24, 80));
  ASSERT_TRUE(surface) << surface.error().message();
  zor::testing::OutputCapture out;
  out.attach(**surface);
  ASSERT_TRUE(out.wait_for("READY"));
  auto writer = InputWriter::start(tasks_, *surface, "");
  auto release = [&] {
    int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  };

  // The first chunk is more than the terminal holds: the part that fits goes in at once, the rest
  // waits in the queue, and the chunks after it queue behind it.
  std::string want(size_t{1} << 20, 'a');
  auto typed = std::async(std::launch::async, [&] {
    bool all = write_input(*writer, want);
    for (int i = 0; i < 200; ++i) all = write_input(*writer, fmt::format("<{}>", i)) && all;
    return all;
  });
  const bool returned = typed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release();
  ASSERT_TRUE(returned) << "an input write waited for a child that reads nothing";
  EXPECT_TRUE(typed.get());
  for (int i = 0; i < 200; ++i) want += fmt::format("<{}>", i);
  ASSERT_TRUE(out.wait_for("<199>"));

  // With the queue drained, single keystrokes go straight in, still in order.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_input(*writer, fmt::format("[{}]", i)));
  for (int i = 0; i < 200; ++i) want += fmt::format("[{}]", i);
  ASSERT_TRUE(out.wait_for("[199]"));
  EXPECT_TRUE(out.text() == "READY" + want) << out.text().size() << " bytes, want " << want.size() + 5;
  EXPECT_FALSE(writer->backpressure());
  (void)(*surface)->kill();
  (void)(*surface)->wait();
}

}  // namespace
}  // namespace zor::broker
