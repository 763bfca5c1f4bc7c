// What the library and a program's supervising process (src/supervisor) say to each other over the
// supervisor's channel: a SOCK_SEQPACKET socket pair, one fixed-size Message per packet, both ends
// built from this one header. The supervisor reports first Started or Failed, later Exit (the
// program was reaped), Ended (the answer to an End) and, as its last word before it exits, Over:
// nothing runs below it any more. A channel that closes without an Over means the supervisor was
// itself killed. Plain data; no state.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zor::superwire {

// The descriptors a supervisor is started with, besides the program's 0, 1 and 2.
inline constexpr int kChannelFd = 3;  // its end of the channel
inline constexpr int kHoldFd = 4;     // read until its end: the first process waits there (see main.cpp)
// When given (Spec::keep): held open by the supervisor until everything below it has gone, closed
// just before it says Over; never the program's.
inline constexpr int kKeepFd = 5;

// Pids an Ended message names at most; its count says how many there were in all.
inline constexpr int kMaxPids = 48;

enum class Kind : uint32_t {
  // From the supervisor.
  Started = 1,  // pid, pid_ticks: the program; sup: the supervisor itself
  Failed = 2,   // code: the errno of the program's start, signal: the Step it failed at; nothing ran
  Exit = 3,     // code: the exit code, or -1; signal: the signal that ended it, or -1
  Ended = 4,    // count: processes below still running a wait_ms after the kill; pids: some of them
  Over = 5,     // nothing is left below; the supervisor exits
  // To the supervisor.
  Signal = 16,  // signal: sent to the program while it is unreaped
  End = 17,     // stop everything below, kill it, answer Ended once it is gone or wait_ms after the kill
  Detach = 18,  // the program runs on after the channel closes (a detached shell, a waker)
};

// Where a program's start failed, as a Failed message's signal gives it.
enum Step : int32_t {
  kStepStart = 0,  // the supervisor's own start, or the process's set-up
  kStepExec = 1,   // the program itself: not found, not executable, too long an argument list
  kStepCwd = 2,    // its working directory
  kStepOpen = 3,   // a path given for its descriptor 0, 1 or 2
};

struct Message {
  Kind kind{};
  int32_t code = 0;
  int32_t signal = 0;
  int32_t count = 0;
  pid_t pid = 0;
  pid_t sup = 0;
  uint64_t pid_ticks = 0;
  uint64_t sup_ticks = 0;
  uint64_t wait_ms = 0;
  pid_t pids[kMaxPids] = {};
};

}  // namespace zor::superwire
