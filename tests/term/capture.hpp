// Test helper: a surface with its output reader, collecting every chunk into one text that a test
// waits on, and a flag that turns true when the reader thread has released its callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "term/pty.hpp"
#include "term/reader.hpp"

namespace zor::testing {

class OutputCapture {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool released = false;
  };

  OutputCapture() : state_(std::make_shared<State>()) {}

  // Starts the reader on the surface; chunks land in text().
  void attach(pty::PtySurface& surface) {
    // The guard's destruction on the reader thread marks the callback as released.
    auto guard = std::shared_ptr<State>(state_.get(), [s = state_](State*) {
      std::lock_guard lock(s->mu);
      s->released = true;
      s->cv.notify_all();
    });
    auto h = reader::spawn_output_reader(tasks_, surface, [guard](std::span<const std::byte> chunk) {
      std::lock_guard lock(guard->mu);
      guard->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      guard->cv.notify_all();
    });
    ASSERT_TRUE(h) << h.error().message();
    handle_ = *h;
  }

  // True once text() holds needle; false after the bound.
  bool wait_for(const std::string& needle, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [&] { return state_->text.find(needle) != std::string::npos; });
  }

  // True once the reader thread has ended; false after the bound.
  bool wait_released(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [&] { return state_->released; });
  }

  std::string text() {
    std::lock_guard lock(state_->mu);
    return state_->text;
  }

  const reader::OutputReaderHandle& handle() const { return handle_; }

 private:
  tasks::TaskGroup tasks_;  // the reader thread
  std::shared_ptr<State> state_;
  reader::OutputReaderHandle handle_;
};

}  // namespace zor::testing
