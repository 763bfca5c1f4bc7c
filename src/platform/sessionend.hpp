// Ending every process of a session: the one way this project kills what a session started. The
// processes found are first stopped (SIGSTOP through a pidfd, and each one's group whole, which also
// reaches a child the group is forking right then), until a look finds nothing of the sessions that
// is not stopped already: a stopped process starts nothing, so the set is then complete. Only then
// is everything killed, groups whole and each process through its pidfd, and the end waits until
// every process killed has exited. A group is signalled only while a process held stopped pins its
// id, so no signal can reach a group whose id was handed out anew. The sessions this process
// started are looked through by its children alone (see platform/children.hpp), which costs what
// the sessions hold; a session of a process recorded by another one is looked for through every
// process of the machine. Stateless; any thread may call, also several at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/swapops.hpp"

namespace zor::sessionend {

using Clock = std::chrono::steady_clock;

// Pids this process never signals: itself, its group and session, and init.
bool never_signalled(pid_t pid);

// What an end left.
struct Ended {
  std::vector<pid_t> running;  // processes of the sessions that still ran after the kill and its wait
  size_t unfinished = 0;       // sessions whose looks the deadline cut: what they found was killed
  bool ended() const { return running.empty() && unfinished == 0; }
};

// The sessions that children of this process lead, each leader unreaped and kept so by the caller
// (so no stranger can hold its id): every process in each of them. The first look is made whole
// however late it is (it costs what the sessions hold); later looks and the wait for the killed
// end at the deadline, and whatever was found is killed all the same.
Ended end_sessions(std::span<const pid_t> leaders, Clock::time_point deadline);

// A process recorded by pid and start (kernel ticks since boot), which may have been started by an
// earlier process: it and every process of our uid started since its start in the session or group
// that bears its pid, and every process below one of those. A recorded process that runs no more
// leaves its session's members to be found by that id. The looks go on, however long each takes,
// until nothing new is found (at most kMaxLooks); the wait for the killed is at most kill_wait from
// the kill.
inline constexpr int kMaxLooks = 64;
Ended end_recorded(pid_t pid, uint64_t start_ticks, std::chrono::milliseconds kill_wait);

// How the ends signal a process through its pidfd, and a process group: 0, or -1 with errno.
struct Ops {
  std::function<int(pid_t pid, int pidfd, int sig)> pidfd_signal;
  std::function<int(pid_t group, int sig)> group_signal;
};

// pidfd_send_signal(2) and kill(2) of -group.
const Ops& system_ops();

// Puts other steps in place for the whole process while it lives: tests drop or hold back a
// signal, standing for a process that outlives it or a machine slow to send it. Install it only
// while no end is running.
class ScopedOps : public swapops::Scope<Ops> {
 public:
  explicit ScopedOps(Ops ops);
};

}  // namespace zor::sessionend
