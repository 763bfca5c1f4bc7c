// The process's open-file limit, and the spare descriptor a server keeps so that it can still take
// a waiting client off its socket, and close it, when that limit is reached: the client is refused
// at once instead of waiting unanswered. raise_open_file_limit may be called from any thread; a
// SpareFd belongs to the one thread that accepts.
#pragma once

#include <sys/resource.h>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"

namespace zor::fdlimit {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft limit now in force.
IoResult<rlim_t> raise_open_file_limit();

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
