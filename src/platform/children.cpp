#include "platform/children.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/procstat.hpp"

namespace zor::children {

namespace {

struct Book {
  std::mutex mu;  // guards held and sessions; held across a start, a leaf lock otherwise
  // A pid can be held twice for a moment: reaped by its Child, handed out again and started
  // before the first Child has told the book.
  std::unordered_map<pid_t, int> held;
  std::set<pid_t> sessions;  // ids of the sessions this process started that may still have members
  std::shared_mutex ending;  // shared by each ending, taken by the sweep; never held with mu
  std::mutex sweeping;       // one sweep at a time; taken before ending
};

Book& book() {
  // Never destroyed: the reaper thread may still sweep while the process exits.
  static Book* b = new Book();
  return *b;
}

bool held_locked(Book& b, pid_t pid) {
  auto it = b.held.find(pid);
  return it != b.held.end() && it->second > 0;
}

}  // namespace

void adopt_orphans() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

Starting::Starting() : lock_(book().mu) {}

void Starting::started(pid_t pid, bool new_session) {
  Book& b = book();
  ++b.held[pid];
  if (new_session) b.sessions.insert(pid);
}

void reaped(pid_t pid) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  auto it = b.held.find(pid);
  if (it != b.held.end() && --it->second <= 0) b.held.erase(it);
}

bool held(pid_t pid) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  return held_locked(b, pid);
}

Ending::Ending() : lock_(book().ending) {}

bool reap_orphan(pid_t pid) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  if (held_locked(b, pid)) return false;
  int st;
  return ::waitpid(pid, &st, WNOHANG) == pid;
}

bool sweep() {
  Book& b = book();
  std::lock_guard one(b.sweeping);
  std::unique_lock ending(b.ending, std::try_to_lock);
  if (!ending.owns_lock()) return true;
  std::vector<procstat::ProcStat> kids;
  for (pid_t pid : procstat::children_of(::getpid())) {
    if (auto st = procstat::entry_of(pid)) kids.push_back(*st);
  }
  std::lock_guard lock(b.mu);
  for (const auto& kid : kids) {
    if (kid.exited && !held_locked(b, kid.pid) && b.sessions.count(kid.sid) != 0) {
      int st;
      (void)::waitpid(kid.pid, &st, WNOHANG);
    }
  }
  // Every member of a session descends from its leader, and an orphan comes back here, so a
  // session whose leader is reaped and that none of our children is in has no member left.
  std::erase_if(b.sessions, [&](pid_t sid) {
    if (held_locked(b, sid)) return false;
    return std::none_of(kids.begin(), kids.end(), [&](const auto& kid) { return kid.sid == sid; });
  });
  return !b.sessions.empty();
}

}  // namespace zor::children
