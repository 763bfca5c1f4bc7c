// The branch store: a thin layer over one bare git repository that creates it, creates branches
// from an empty seed commit, adds worktrees and commits in them, all through the git runner and so
// under its fixed identity. Holds only the repository's path; every call works from what is on disk
// and runs its git commands one after another on the calling thread. Each change is a recorded step
// (see gitrecover), so what a git ended before it finished left there is recovered by the next
// call, in this process or a later one. No locking: two callers on the same branch or worktree get
// whatever git answers the second.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ioerror.hpp"
#include "store/gitrecover.hpp"

namespace zor::branchstore {

namespace fs = std::filesystem;

class BranchStore {
 public:
  // The store of the bare repository at repo; without HEAD there, the repository is made first,
  // initialised bare and configured beside its place and then moved there whole.
  static IoResult<BranchStore> open(const fs::path& repo);

  // Whether refs/heads/<branch> exists.
  IoResult<bool> branch_exists(std::string_view branch) const;
  // Creates a missing branch on a root commit with an empty tree and the message "seed <branch>".
  IoResult<void> ensure_branch(std::string_view branch) const;
  // Adds a worktree of the branch at the path unless <worktree>/.git already exists (a worktree
  // left half added by a step ended before it finished is removed and added again).
  IoResult<void> ensure_worktree(std::string_view branch, const fs::path& worktree) const;
  // Stages the paths (every change when empty) and commits; the new commit's id, or none when
  // nothing was staged.
  IoResult<std::optional<std::string>> commit_paths(const fs::path& worktree,
                                                    const std::vector<fs::path>& paths,
                                                    std::string_view message) const;

  // The repository path as git is given it after "-C" (its bytes unchanged).
  std::string repo_text() const { return repo_.native(); }
  const fs::path& repo() const { return repo_; }

 private:
  explicit BranchStore(fs::path repo) : repo_(std::move(repo)) {}
  IoResult<void> make_branch(gitrecover::Step& step, std::string_view branch) const;
  fs::path repo_;
};

}  // namespace zor::branchstore
