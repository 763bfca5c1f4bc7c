// A crowd of idle processes, for the tests of what must cost what a session holds and not what the
// machine holds: a perl (which Debian always has) with n children, all reading a pipe whose other
// end the crowd holds, so they all go when the crowd does, or when the test process ends however
// it ends. Perl and not a helper of ours, since a sanitizer's fork is slow. One test thread owns it.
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
    const std::string script = "for (1.." + std::to_string(n) +
                               ") { my $p = fork; exit 1 unless defined $p; if (!$p) { sysread(STDIN, my $x, 1); "
                               "exit 0 } } $| = 1; print \"up\\n\"; sysread(STDIN, my $y, 1); 1 while wait != -1;";
    auto helper = process::spawn({.program = "/usr/bin/perl",
                                  .args = {"-e", script},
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
