// What the daemon's own git steps leave when they are ended before they finish, and its recovery.
// A step is the git commands of one change to a repository (a branch made, a worktree added, a
// commit). Before its first git starts, it is recorded in the repository, in
// <repo>/zor-runs/<pid>-<start ticks>-<n>.json: the name gives the process that runs it (its pid and
// kernel start, compared exactly) and the file what its commands may leave: the lock files they take
// ("locks", relative to the repository where they lie in it) and the worktree it adds ("worktree").
// A step that ends removes its record. The record stays when the process dies meanwhile (every git
// runs below a supervisor, which ends it when the process goes), and when a git of the step was
// ended by a signal or at its bound. While the step runs, an OFD lock on the record is held: by the
// step itself, and by the supervisor of each git it starts until everything below that supervisor
// has gone, so the lock says whether a git of the step may still run, also after the process died.
//
// Before every step in a repository its gone records are recovered: those whose process is gone,
// and this process's whose step has ended, once no lock is held on them. While a step that has not
// ended works there (in this process, or in a live other one), or a git of a gone one is still being
// ended, nothing is recovered, since its git may hold any lock there; a gone process's gits are
// waited for a while (kGitsGoneWait) first, as its supervisors end them as soon as it has died.
// What a record names is taken for its step's leaving only when it was made while the step could
// still run: its change time (set by the kernel, as the record's is) no earlier than the record's
// and at most kStepSpan after it; each such lock is removed, and a worktree half added goes whole
// (its folder in the repository and its .git file), for the step to be done again. Anything else,
// a lock made before the step or after it, or one no record names, is another's (a person's own
// git in that worktree) and stays: the git that meets it fails with git's words, and so does the
// pulse, until it is gone. Each gone record is judged once and removed, so a lock made after that
// is never taken for its step's. One GIT_RECOVERED line names what was removed.
//
// Any thread may call. One mutex of the process orders recoveries and record writes here; it is
// never held while git runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"

namespace zor::gitrecover {

namespace fs = std::filesystem;

// The repository's folder of step records.
inline constexpr std::string_view kRecordDir = "zor-runs";

// How long after its record a step's gits may still make what they leave: longer than the gits of
// any step take within their bounds (the branch store checks its steps against it), with room for
// starts held up on a loaded machine.
inline constexpr std::chrono::minutes kStepSpan{5};

// How long a step waits for the gits of a gone process's steps to be ended before it judges their
// records: their supervisors end them once the process has died, within their own kill's wait.
inline constexpr std::chrono::seconds kGitsGoneWait{10};

// What a step's git commands may leave when they are ended before they finish.
struct Leaves {
  std::vector<fs::path> locks;      // lock files, in the repository or absolute
  std::optional<fs::path> worktree;  // the worktree the step adds
};

// A recorded step, from begin until it is destroyed, which ends it.
class Step {
 public:
  Step(Step&& other) noexcept;
  Step& operator=(Step&&) = delete;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  // The step has ended: its record goes, unless a git of it was ended before it finished.
  ~Step();

  // A git of the step was ended before it finished (by a signal, at its bound, or its run failed):
  // the record stays once the step ends, for the next step in the repository to recover.
  void ended_unfinished() { unfinished_ = true; }
  // The descriptor every git of the step gives its supervisor to keep (process::Spec::keep).
  int keep() const { return held_.get(); }

 private:
  friend IoResult<Step> begin(const fs::path& repo, const Leaves& leaves);
  Step(fs::path record, UniqueFd held) : record_(std::move(record)), held_(std::move(held)) {}

  fs::path record_;  // empty once moved from
  UniqueFd held_;    // the record, open with the step's lock on it
  bool unfinished_ = false;
};

// Recovers what the gone steps recorded in repo left, as above. Fails only when something a gone
// step left cannot be removed (its record then stays), with that error.
IoResult<void> recover(const fs::path& repo);

// recover, then the step's record written (its folder made first).
IoResult<Step> begin(const fs::path& repo, const Leaves& leaves);

// "<pid>-<start ticks>-<n>", a name no other call gives, in this process or in any other while this
// one lives: for what the process makes for a while and leaves behind if it dies (a record, a
// repository being made).
IoResult<std::string> unique_name();
// Whether text begins with such a name of a process that is gone; false for any other text.
bool names_gone_process(std::string_view text);

}  // namespace zor::gitrecover
