// Ending what a process recorded by an earlier daemon process left, when no supervisor of ours holds
// it (a record written before processes ran below supervisors): the recorded process, its
// descendants and every process of our uid started since its start in the session or group that
// bears its pid. Nothing of that is below us, so each look goes through every process of the
// machine, youngest first; what it finds is stopped at once (platform/freeze.hpp), and the looks
// go on until two in a row find nothing new (at most kMaxLooks); then it is all killed. Stateless;
// any thread may call, also several at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zor::sessionend {

using Clock = std::chrono::steady_clock;

// Pids this process never signals: itself, its group and session, and init.
bool never_signalled(pid_t pid);

// What an end left.
struct Ended {
  std::vector<pid_t> running;  // processes that still ran after the kill and its wait
  size_t unnamed = 0;          // processes that still ran beyond those named in running
  size_t unfinished = 0;       // ends cut before they came to rest (or never answered): what they found was killed
  size_t still_running() const { return running.size() + unnamed; }
  bool ended() const { return running.empty() && unnamed == 0 && unfinished == 0; }
};

// The recorded process by pid and start (kernel ticks since boot), as above. A recorded process
// that runs no more leaves its session's members to be found by that id. The wait for the killed is
// at most kill_wait from the kill.
inline constexpr int kMaxLooks = 64;
Ended end_recorded(pid_t pid, uint64_t start_ticks, std::chrono::milliseconds kill_wait);

}  // namespace zor::sessionend
