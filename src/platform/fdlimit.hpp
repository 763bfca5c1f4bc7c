// The process's open-file limit, and the spare descriptor a server keeps so that it can still take
// a waiting client off its socket, and close it, when that limit is reached: the client is refused
// at once instead of waiting unanswered. raise_open_file_limit may be called from any thread; a
// SpareFd belongs to the one thread that accepts.
#pragma once

#include <sys/resource.h>

#include <optional>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"

namespace zor::fdlimit {

// Raises the soft RLIMIT_NOFILE of the whole process to the hard limit and returns the soft limit
// now in force. The first raise keeps the soft limit it found: every program the library starts
// gets that one back (see limit_before_raise), so a program that counts on select() keeps its
// 1,024 descriptors.
IoResult<rlim_t> raise_open_file_limit();

// The soft limit the process had before this library first raised it; nothing while it never did.
std::optional<rlim_t> limit_before_raise();

// One descriptor held open (on /dev/null) only to be given up for a moment.
class SpareFd {
 public:
  SpareFd() { reopen(); }
  bool held() const { return fd_.valid(); }
  // Closes the spare, runs use in the slot it freed, and opens the spare again. False when no
  // spare was held (use does not run then); the spare may still be missing afterwards when
  // another thread took the slot first.
  template <class F>
  bool give_up_for(F&& use) {
    if (!fd_.valid()) {
      reopen();
      return false;
    }
    fd_.reset();
    use();
    reopen();
    return true;
  }

 private:
  void reopen();
  UniqueFd fd_;
};

}  // namespace zor::fdlimit
