// A crowd of idle processes, for the tests of what must cost what a session holds and not what the
// machine holds: a helper with n children, all reading a pipe whose other end the crowd holds, so
// they all go when the crowd does, or when the test process ends however it ends. One test thread
// owns it.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "platform/process.hpp"

namespace zor::testing {

class IdleCrowd {
 public:
  explicit IdleCrowd(int n) {
    auto in = process::make_pipe();
    auto out = process::make_pipe();
    if (!in || !out) return;
    auto helper = process::spawn({.program = ZOR_TEST_HELPER,
                                  .args = {"crowd", std::to_string(n)},
                                  .in = process::Stdio::fd(in->first.get()),
                                  .out = process::Stdio::fd(out->second.get())});
    if (!helper) return;
    helper_ = std::move(*helper);
    hold_ = std::move(in->second);
    out->second.reset();
    char word[3] = {};
    up_ = ::read(out->first.get(), word, sizeof word) == 3 && std::string(word, 3) == "up\n";
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;
  ~IdleCrowd() {
    hold_.reset();
    if (helper_) (void)helper_->wait();
  }

  // Every process of the crowd runs.
  bool up() const { return up_; }

 private:
  std::optional<process::Child> helper_;
  UniqueFd hold_;
  bool up_ = false;
};

}  // namespace zor::testing
