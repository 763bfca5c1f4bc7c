#include "platform/sessionend.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "platform/children.hpp"
#include "platform/fd.hpp"
#include "platform/procstat.hpp"

namespace zor::sessionend {

namespace {

using procstat::ProcStat;

int sys_pidfd_signal(pid_t /*pid*/, int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int sys_group_signal(pid_t group, int sig) {
  return ::kill(-group, sig);
}

const Ops kSystemOps{sys_pidfd_signal, sys_group_signal};
swapops::Slot<Ops> g_ops{kSystemOps};

int pidfd_signal(pid_t pid, int pidfd, int sig) {
  return g_ops.current().pidfd_signal(pid, pidfd, sig);
}
int group_signal(pid_t group, int sig) {
  return g_ops.current().group_signal(group, sig);
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Which processes an end takes.
struct Match {
  std::vector<pid_t> ids;  // the sessions, and with groups also the process groups, taken
  bool groups = false;
  std::optional<uid_t> uid;  // only processes of this owner
  uint64_t since = 0;        // only processes started at this tick or later
  bool descendants = false;  // also every process whose parent is taken
};

// The processes an end has stopped, each held by a pidfd, and the groups stopped whole.
class Freezer {
 public:
  explicit Freezer(Match match) : match_(std::move(match)) {}

  bool member(const ProcStat& st) const {
    if (never_signalled(st.pid) || (match_.uid && st.uid != *match_.uid)) return false;
    auto named = [&](pid_t id) {
      return std::find(match_.ids.begin(), match_.ids.end(), id) != match_.ids.end();
    };
    if ((named(st.sid) || (match_.groups && named(st.pgid))) && st.start_ticks >= match_.since) return true;
    return match_.descendants && pids_.count(st.ppid) != 0;
  }

  // Takes in one process a look found. True when that was news: a member not held before, now
  // stopped and held, or one that was there and has gone or exited since the look began (a sign
  // that the sessions still move, so another look must follow).
  bool take(const ProcStat& seen) {
    if (!member(seen) || pids_.count(seen.pid) != 0) return false;
    if (seen.exited) return exits_.insert({seen.pid, seen.start_ticks}).second;
    UniqueFd fd(pidfd_open(seen.pid));
    if (!fd.valid()) return true;
    // Pinned by the pidfd: the process read before may have gone and its pid been handed out anew.
    auto now = procstat::entry_of(seen.pid);
    if (!now || now->start_ticks != seen.start_ticks || now->exited || !member(*now)) return true;
    if (pidfd_signal(seen.pid, fd.get(), SIGSTOP) != 0) return errno == ESRCH;
    // Stopped, it cannot leave its group any more, so its group id names the group it is in for as
    // long as it is held; read after the stop, so a move made just before it counts.
    auto stopped = procstat::entry_of(seen.pid);
    const pid_t group = stopped ? stopped->pgid : now->pgid;
    held_.push_back(Held{seen.pid, group, std::move(fd)});
    pids_.insert(seen.pid);
    if (!never_signalled(group) && groups_.insert(group).second) (void)group_signal(group, SIGSTOP);
    return true;
  }

  // Kills the groups, while a held member still pins each, then every process held; waits until
  // they have all exited, at most until the deadline, taken once they are signalled. The pids
  // still running then.
  std::vector<pid_t> kill_and_wait(const std::function<Clock::time_point()>& wait_deadline) {
    for (pid_t group : groups_) {
      const bool pinned = std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
        return h.group == group && !has_exited(h.fd.get());
      });
      if (pinned) (void)group_signal(group, SIGKILL);
    }
    for (const Held& h : held_) (void)pidfd_signal(h.pid, h.fd.get(), SIGKILL);
    const auto deadline = wait_deadline();
    std::vector<pollfd> waiting;
    std::vector<pid_t> running;
    for (const Held& h : held_) {
      waiting.push_back(pollfd{h.fd.get(), POLLIN, 0});
      running.push_back(h.pid);
    }
    // One look at least, so a deadline already gone still counts what has exited by now.
    while (!waiting.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      if (::poll(waiting.data(), waiting.size(), ms) < 0 && errno != EINTR) break;
      for (size_t i = waiting.size(); i-- > 0;) {
        if (waiting[i].revents == 0) continue;
        waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        running.erase(running.begin() + static_cast<ptrdiff_t>(i));
      }
      if (ms == 0) break;
    }
    return running;
  }

 private:
  struct Held {
    pid_t pid;
    pid_t group;
    UniqueFd fd;
  };
  Match match_;
  std::vector<Held> held_;                      // in the order stopped
  std::set<pid_t> pids_;                        // of held_
  std::set<pid_t> groups_;                      // stopped whole
  std::set<std::pair<pid_t, uint64_t>> exits_;  // exited members seen, by pid and start
};

// One look through the processes; visit is handed each and tells whether it is a member; the look
// is false when the deadline cut it.
using Visit = std::function<bool(const ProcStat&)>;
using Look = std::function<bool(Clock::time_point deadline, const Visit& visit)>;

// Everything below this process: our children, theirs, and so on. Orphans of what we started come
// back to us, so this holds every member of the sessions we started; those of our children that
// have exited and are members are reaped here once seen, unless a Child holds them.
bool look_below_us(Clock::time_point deadline, const Visit& visit) {
  const pid_t self = ::getpid();
  const auto ours = procstat::children_of(self);
  std::deque<pid_t> next(ours.begin(), ours.end());
  while (!next.empty()) {
    if (Clock::now() >= deadline) return false;
    const pid_t pid = next.front();
    next.pop_front();
    auto st = procstat::entry_of(pid);
    if (!st) continue;
    const bool member = visit(*st);
    if (st->exited) {
      if (member && st->ppid == self) (void)children::reap_orphan(pid);
      continue;
    }
    // Below a member, members or not: one that left the session keeps the children it had in it.
    // Our other children lead sessions of their own (or came back to us from one), so what is
    // below them is not looked at, which keeps a look to what the sessions hold.
    if (member || st->ppid != self) {
      for (pid_t child : procstat::children_of(pid)) next.push_back(child);
    }
  }
  return true;
}

bool look_everywhere(Clock::time_point deadline, const Visit& visit) {
  return procstat::walk(deadline, [&](const ProcStat& st) { (void)visit(st); });
}

// Stops the first processes, then what the looks find, until quiet looks in a row find nothing new,
// or a look after the first is cut (by the deadline, or after max_looks); kills it all; waits for it
// until wait_deadline(); then a last look names any member still there.
Ended end_matching(Match match, std::span<const pid_t> first, const Look& look, size_t sessions,
                   Clock::time_point look_deadline, int max_looks, int quiet,
                   const std::function<Clock::time_point()>& wait_deadline) {
  children::Ending ending;
  Freezer freezer(std::move(match));
  // Stopped before any look, so even a look the deadline cuts at once leaves them to the kill.
  for (pid_t pid : first) {
    if (auto st = procstat::entry_of(pid)) (void)freezer.take(*st);
  }
  bool cut = false;
  for (int looks = 0, calm = 0; calm < quiet; ++looks) {
    bool news = false;
    auto take = [&](const ProcStat& st) {
      news |= freezer.take(st);
      return freezer.member(st);
    };
    // The first look is made whole however late it is: it costs what the sessions hold.
    if (looks == max_looks || !look(looks == 0 ? Clock::time_point::max() : look_deadline, take)) {
      cut = true;
      break;
    }
    calm = news ? 0 : calm + 1;
  }
  Ended ended;
  ended.running = freezer.kill_and_wait(wait_deadline);
  // What the kill left: a member that still runs escaped the stops, and is named.
  (void)look(Clock::time_point::max(), [&](const ProcStat& st) {
    if (!freezer.member(st)) return false;
    if (!st.exited && std::find(ended.running.begin(), ended.running.end(), st.pid) == ended.running.end())
      ended.running.push_back(st.pid);
    return true;
  });
  if (cut) ended.unfinished = sessions;
  return ended;
}

// Whether the live process at pid descends from this process.
bool below_us(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
    auto st = procstat::stat_of(pid);
    if (!st) return false;
    if (st->ppid == self) return true;
    pid = st->ppid;
  }
  return false;
}

// A step left empty is the system's.
Ops over_system(Ops ops) {
  if (!ops.pidfd_signal) ops.pidfd_signal = kSystemOps.pidfd_signal;
  if (!ops.group_signal) ops.group_signal = kSystemOps.group_signal;
  return ops;
}

}  // namespace

bool never_signalled(pid_t pid) {
  return pid <= 1 || pid == ::getpid() || pid == ::getpgrp() || pid == ::getsid(0);
}

const Ops& system_ops() {
  return kSystemOps;
}

ScopedOps::ScopedOps(Ops ops) : swapops::Scope<Ops>(g_ops, over_system(std::move(ops))) {}

Ended end_sessions(std::span<const pid_t> leaders, Clock::time_point deadline) {
  Match match;
  for (pid_t pid : leaders) {
    if (!never_signalled(pid)) match.ids.push_back(pid);
  }
  if (match.ids.empty()) return {};
  const size_t sessions = match.ids.size();
  const std::vector<pid_t> first = match.ids;
  // Each look costs what the sessions hold, so one quiet look proves them stopped whole: a member
  // that moves while it is looked at leaves a sign (its exit, or an orphan that comes back to us)
  // that the next look sees.
  return end_matching(std::move(match), first, look_below_us, sessions, deadline, INT_MAX, 1,
                      [&] { return deadline; });
}

Ended end_recorded(pid_t pid, uint64_t start_ticks, std::chrono::milliseconds kill_wait) {
  if (never_signalled(pid)) return {};
  // Another process at the pid holds it, and with it any session or group of that id: strangers.
  // With nothing there, the session or group of that id is the recorded one's while a member
  // lives, for a member keeps the id from being handed out anew.
  if (auto at = procstat::entry_of(pid); at && at->start_ticks != start_ticks) return {};
  Match match;
  match.ids = {pid};
  match.groups = true;
  match.uid = ::geteuid();
  match.since = start_ticks;
  match.descendants = true;
  // A recorded process that runs below us has its whole session below us too; any other is looked
  // for through the machine's processes, which a job that replaces itself may slip through for a
  // look: two quiet looks in a row are wanted there.
  auto st = procstat::stat_of(pid);
  const bool ours = st && st->start_ticks == start_ticks && below_us(pid);
  const pid_t first[] = {pid};
  return end_matching(std::move(match), first, ours ? Look(look_below_us) : Look(look_everywhere), 1,
                      Clock::time_point::max(), kMaxLooks, ours ? 1 : 2,
                      [&] { return Clock::now() + kill_wait; });
}

}  // namespace zor::sessionend
