/*
 * Maps agent ids and project names to worktree paths and branch names, and leaves the git work to
 * the branch store. Public calls that take an id check it first, since the path helpers join it
 * unchecked. The commit calls make no worktree, so the matching ensure call must have succeeded
 * before, in this process or an earlier one.
 */
#include "store/contextstore.hpp"

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "proto/endpoint_id.hpp"
#include "store/perch.hpp"

namespace zor::contextstore {

namespace {

// Agent ids and project names become a path component and part of a branch name.
IoResult<void> check_id(std::string_view id) {
  auto ok = endpoint_id::validate(id);
  if (!ok) return io_fail(IoError(IoKind::InvalidInput, ok.error().message()));
  return {};
}

}  // namespace

IoResult<ContextStore> ContextStore::open() {
  return open_at(perch::tracked_dir());
}

IoResult<ContextStore> ContextStore::open_at(const fs::path& root) {
  // Making a missing repository also makes root, its parent folder.
  auto branches = branchstore::BranchStore::open(root / ".seed.git");
  if (!branches) return io_fail(branches.error());
  return ContextStore(std::move(*branches), root);
}

fs::path ContextStore::live_worktree(std::string_view agent) const {
  return root_ / "agents" / std::string(agent);
}

fs::path ContextStore::project_worktree(std::string_view project) const {
  return root_ / "projects" / std::string(project);
}

IoResult<fs::path> ContextStore::ensure_live(std::string_view agent) const {
  if (auto ok = check_id(agent); !ok) return io_fail(ok.error());
  fs::path worktree = live_worktree(agent);
  // The prefixes keep equal names apart: agent "demo" gets branch "a-demo", project "demo" gets
  // "p-demo".
  if (auto ok = branches_.ensure_worktree(fmt::format("a-{}", agent), worktree); !ok)
    return io_fail(ok.error());
  return worktree / kLiveContextFile;
}

IoResult<fs::path> ContextStore::ensure_project(std::string_view project, std::string_view agent) const {
  if (auto ok = check_id(project); !ok) return io_fail(ok.error());
  // Checked before any git runs, so a bad agent id leaves no project worktree behind.
  if (auto ok = check_id(agent); !ok) return io_fail(ok.error());
  fs::path worktree = project_worktree(project);
  if (auto ok = branches_.ensure_worktree(fmt::format("p-{}", project), worktree); !ok)
    return io_fail(ok.error());
  fs::path agent_dir = worktree / std::string(agent);
  // Comes after the worktree is added, because git refuses to add one at a folder that already has
  // content.
  if (auto made = dirs::create_all(agent_dir); !made) return io_fail(made.error());
  return agent_dir / kProjectContextFile;
}

IoResult<std::optional<std::string>> ContextStore::commit_live(std::string_view agent,
                                                               std::string_view message) const {
  if (auto ok = check_id(agent); !ok) return io_fail(ok.error());
  return branches_.commit_paths(live_worktree(agent), {}, message);
}

IoResult<std::optional<std::string>> ContextStore::commit_project(std::string_view project,
                                                                  std::string_view message) const {
  if (auto ok = check_id(project); !ok) return io_fail(ok.error());
  // The empty list stages everything, so one agent's commit also takes in what the project's other
  // agents have changed.
  return branches_.commit_paths(project_worktree(project), {}, message);
}

}  // namespace zor::contextstore
