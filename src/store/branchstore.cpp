#include "store/branchstore.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "store/gitrun.hpp"

namespace zor::branchstore {

namespace {

constexpr std::chrono::seconds kPlainBound{30};

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

IoResult<void> checked(const std::vector<std::string>& args,
                       const std::optional<fs::path>& cwd = std::nullopt,
                       const std::optional<std::string>& input = std::nullopt) {
  return gitrun::run_checked(args, cwd, input).map([](const gitrun::GitOutput&) {});
}

}  // namespace

IoResult<BranchStore> BranchStore::open(const fs::path& repo) {
  BranchStore store(repo);
  if (entry_exists(repo / "HEAD")) return store;
  if (auto made = dirs::create_all(repo); !made) return io_fail(made.error());
  const std::string r = store.repo_text();
  if (auto ok = checked({"init", "--bare", r}); !ok) return io_fail(ok.error());
  if (auto ok = checked({"-C", r, "config", "core.autocrlf", "false"}); !ok) return io_fail(ok.error());
  // Older git does not know the setting; worktrees work without it.
  (void)gitrun::run_git({"-C", r, "config", "worktree.useRelativePaths", "true"}, std::nullopt, std::nullopt,
                        kPlainBound);
  return store;
}

IoResult<bool> BranchStore::branch_exists(std::string_view branch) const {
  auto out = gitrun::run_git(
      {"-C", repo_text(), "show-ref", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)},
      std::nullopt, std::nullopt, kPlainBound);
  if (!out) return io_fail(out.error());
  return out->success();
}

IoResult<void> BranchStore::ensure_branch(std::string_view branch) const {
  auto present = branch_exists(branch);
  if (!present) return io_fail(present.error());
  if (*present) return {};
  const std::string r = repo_text();
  auto tree = gitrun::run_checked({"-C", r, "mktree"}, std::nullopt, std::string());
  if (!tree) return io_fail(tree.error());
  auto commit = gitrun::run_checked(
      {"-C", r, "commit-tree", tree->stdout_trimmed(), "-m", fmt::format("seed {}", branch)}, std::nullopt,
      std::nullopt);
  if (!commit) return io_fail(commit.error());
  return checked({"-C", r, "branch", std::string(branch), commit->stdout_trimmed()});
}

IoResult<void> BranchStore::ensure_worktree(std::string_view branch, const fs::path& worktree) const {
  if (entry_exists(worktree / ".git")) return {};
  if (auto ok = ensure_branch(branch); !ok) return ok;
  // git takes a relative worktree path against the repository named by -C, not against us.
  std::error_code ec;
  fs::path target = fs::absolute(worktree, ec);
  if (ec) return errno_fail(ec.value());
  if (target.has_parent_path()) {
    if (auto made = dirs::create_all(target.parent_path()); !made) return io_fail(made.error());
  }
  return checked({"-C", repo_text(), "worktree", "add", target.native(), std::string(branch)});
}

IoResult<std::optional<std::string>> BranchStore::commit_paths(const fs::path& worktree,
                                                               const std::vector<fs::path>& paths,
                                                               std::string_view message) const {
  std::vector<std::string> add{"add", "--"};
  if (paths.empty()) add.push_back(".");
  for (const auto& p : paths) add.push_back(p.native());
  if (auto ok = checked(add, worktree); !ok) return io_fail(ok.error());

  auto staged = gitrun::run_git({"diff", "--cached", "--quiet"}, worktree, std::nullopt, kPlainBound);
  if (!staged) return io_fail(staged.error());
  if (staged->code == 0) return std::optional<std::string>();

  if (auto ok = checked({"commit", "-m", std::string(message)}, worktree); !ok) return io_fail(ok.error());
  auto head = gitrun::run_checked({"rev-parse", "HEAD"}, worktree, std::nullopt);
  if (!head) return io_fail(head.error());
  return std::optional<std::string>(head->stdout_trimmed());
}

}  // namespace zor::branchstore
