// The context store: agents' Markdown context files under version control, below the tracked
// folder of the home. Each agent's live context lives in a worktree of its own (branch "a-<agent>"),
// each project's contexts in one worktree shared by its agents (branch "p-<project>", a folder per
// agent); all worktrees belong to the bare repository ".seed.git". Holds only two paths; any thread
// may call, and concurrent callers on one worktree are not coordinated.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ioerror.hpp"
#include "store/branchstore.hpp"

namespace zor::contextstore {

namespace fs = std::filesystem;

inline constexpr std::string_view kLiveContextFile = "live-context.md";
inline constexpr std::string_view kProjectContextFile = "project-context.md";

class ContextStore {
 public:
  // The store at perch::tracked_dir.
  static IoResult<ContextStore> open();
  static IoResult<ContextStore> open_at(const fs::path& root);

  // <root>/agents/<agent>/live-context.md once its worktree exists; the file itself is not made.
  IoResult<fs::path> ensure_live(std::string_view agent) const;
  // <root>/projects/<project>/<agent>/project-context.md once the project worktree and the agent's
  // folder in it exist; the file itself is not made.
  IoResult<fs::path> ensure_project(std::string_view project, std::string_view agent) const;

  // Commit every change of the agent's (or the project's) worktree; the commit id, or none when
  // nothing changed.
  IoResult<std::optional<std::string>> commit_live(std::string_view agent, std::string_view message) const;
  IoResult<std::optional<std::string>> commit_project(std::string_view project,
                                                      std::string_view message) const;

  const branchstore::BranchStore& branches() const { return branches_; }
  const fs::path& root() const { return root_; }

 private:
  ContextStore(branchstore::BranchStore branches, fs::path root)
      : branches_(std::move(branches)), root_(std::move(root)) {}

  fs::path live_worktree(std::string_view agent) const;
  fs::path project_worktree(std::string_view project) const;

  branchstore::BranchStore branches_;
  fs::path root_;
};

}  // namespace zor::contextstore
