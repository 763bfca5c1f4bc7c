// This process's book of its children. The first process it starts makes it a child subreaper
// (PR_SET_CHILD_SUBREAPER, process-wide and for good): whatever a started process leaves behind
// when it exits comes back to this process instead of going to init, so every process of a
// session this process started stays below it and can be found by its children alone, whatever
// the machine runs. The book keeps which children a process::Child holds (only its owner reaps
// those) and which sessions this process started; an orphan of such a session that has exited is
// reaped by sweep. Children of any other kind (started by other means, or in a session of their own
// making) are never reaped here. Any thread may call.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>

namespace zor::children {

// Makes this process a child subreaper, once; the first start calls it.
void adopt_orphans();

// Held across a start, so no sweep can reap the new child before the book has it.
class Starting {
 public:
  Starting();
  // A child a Child now holds; a child in a session of its own also names that session.
  void started(pid_t pid, bool new_session);

 private:
  std::unique_lock<std::mutex> lock_;
};

// A Child's process has been reaped (or its start failed and it was reaped): the book lets go of it.
void reaped(pid_t pid);

// Whether a Child holds the child at pid.
bool held(pid_t pid);

// Held while sessions are ended: the sweep waits, so an exited member stays to be seen.
class Ending {
 public:
  Ending();

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Reaps the child at pid when it has exited and no Child holds it; true when it was reaped.
bool reap_orphan(pid_t pid);

// Reaps every child that has exited, is held by no Child and belongs to a session this process
// started, and forgets the sessions that are over. Skipped while a session is being ended. True
// while sessions remain to be looked after.
bool sweep();

}  // namespace zor::children
