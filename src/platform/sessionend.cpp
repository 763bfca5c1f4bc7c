#include "platform/sessionend.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "platform/freeze.hpp"
#include "platform/procstat.hpp"

namespace zor::sessionend {

namespace {

using procstat::ProcStat;

}  // namespace

bool never_signalled(pid_t pid) {
  return pid <= 1 || pid == ::getpid() || pid == ::getpgrp() || pid == ::getsid(0);
}

Ended end_recorded(pid_t pid, uint64_t start_ticks, std::chrono::milliseconds kill_wait) {
  if (never_signalled(pid)) return {};
  // Another process at the pid holds it, and with it any session or group of that id: strangers.
  // With nothing there, the session or group of that id is the recorded one's while a member
  // lives, for a member keeps the id from being handed out anew.
  if (auto at = procstat::entry_of(pid); at && at->start_ticks != start_ticks) return {};
  const uid_t uid = ::geteuid();
  freeze::Frozen frozen;
  auto member = [&](const ProcStat& st) {
    if (never_signalled(st.pid) || st.uid != uid) return false;
    if ((st.sid == pid || st.pgid == pid) && st.start_ticks >= start_ticks) return true;
    return frozen.holds(st.ppid);
  };
  std::set<std::pair<pid_t, uint64_t>> exits;  // exited members seen, by pid and start
  auto take = [&](const ProcStat& st) {
    if (!member(st)) return false;
    if (st.exited) return exits.insert({st.pid, st.start_ticks}).second;
    return frozen.take(st, member, true) != freeze::Frozen::Took::Already;
  };
  if (auto st = procstat::stat_of(pid); st && st->start_ticks == start_ticks) {
    (void)frozen.take(*st, [](const ProcStat&) { return true; }, true);
  }
  // A job that replaces itself may slip through one look: two quiet looks in a row are wanted.
  bool cut = true;
  for (int looks = 0, calm = 0; looks < kMaxLooks; ++looks) {
    bool news = false;
    (void)procstat::walk(Clock::time_point::max(), [&](const ProcStat& st) { news |= take(st); });
    calm = news ? 0 : calm + 1;
    if (calm == 2) {
      cut = false;
      break;
    }
  }
  frozen.kill_all();
  Ended ended;
  ended.running = frozen.wait_gone(Clock::now() + kill_wait);
  // What the kill left: a member that still runs escaped the stops, and is named.
  (void)procstat::walk(Clock::time_point::max(), [&](const ProcStat& st) {
    if (!st.exited && member(st) && std::find(ended.running.begin(), ended.running.end(), st.pid) == ended.running.end())
      ended.running.push_back(st.pid);
  });
  if (cut) ended.unfinished = 1;
  return ended;
}

}  // namespace zor::sessionend
