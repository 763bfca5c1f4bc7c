#include "store/branchstore.hpp"

#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/diag.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "proto/unicode.hpp"
#include "store/gitrun.hpp"
#include "store/statefile.hpp"

namespace zor::branchstore {

namespace {

constexpr std::chrono::seconds kPlainBound{30};

// The longest step, a worktree added on a new branch (show-ref, mktree, commit-tree, branch,
// worktree add), with each git at its bound and the wait for the killed at its end, stays within
// the time after its record in which recovery takes what it left for its own.
static_assert(5 * (kPlainBound + process::kEndWait) < gitrecover::kStepSpan);

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

IoResult<void> checked(const std::vector<std::string>& args,
                       const std::optional<fs::path>& cwd = std::nullopt,
                       const std::optional<std::string>& input = std::nullopt) {
  return gitrun::run_checked(args, cwd, input).map([](const gitrun::GitOutput&) {});
}

// A git of a step. One that was ended before it finished (by a signal or at its bound), or whose
// run failed, may have left what the step's record names.
IoResult<gitrun::GitOutput> step_git(gitrecover::Step& step, const std::vector<std::string>& args,
                                     const std::optional<fs::path>& cwd = std::nullopt,
                                     const std::optional<std::string>& input = std::nullopt) {
  // Its supervisor keeps the step's record locked until the git and what it left have gone.
  auto out = gitrun::run_git(args, cwd, input, kPlainBound, step.keep());
  if (!out || !out->code) step.ended_unfinished();
  return out;
}

IoResult<gitrun::GitOutput> step_checked(gitrecover::Step& step, const std::vector<std::string>& args,
                                         const std::optional<fs::path>& cwd = std::nullopt,
                                         const std::optional<std::string>& input = std::nullopt) {
  return gitrun::checked(args, step_git(step, args, cwd, input));
}

IoResult<void> step_ok(gitrecover::Step& step, const std::vector<std::string>& args,
                       const std::optional<fs::path>& cwd = std::nullopt) {
  return step_checked(step, args, cwd).map([](const gitrun::GitOutput&) {});
}

fs::path branch_lock(const fs::path& repo, std::string_view branch) {
  return repo / "refs" / "heads" / fmt::format("{}.lock", branch);
}

// The locks a commit in the worktree takes: its index's and HEAD's in its folder of the
// repository, and its branch's.
std::vector<fs::path> commit_locks(const fs::path& repo, const fs::path& worktree) {
  auto dir = gitrun::git_dir(worktree);
  if (!dir) return {};
  std::vector<fs::path> locks{*dir / "index.lock", *dir / "HEAD.lock"};
  auto head = statefile::read_file(*dir / "HEAD");
  constexpr std::string_view kBranchRef = "ref: refs/heads/";
  if (head) {
    std::string_view ref = unicode::trim(*head);
    if (ref.starts_with(kBranchRef)) locks.push_back(branch_lock(repo, ref.substr(kBranchRef.size())));
  }
  return locks;
}

IoResult<void> init_bare(const fs::path& dir) {
  const std::string r = dir.native();
  if (auto made = dirs::create_all(dir); !made) return io_fail(made.error());
  if (auto ok = checked({"init", "--bare", r}); !ok) return ok;
  if (auto ok = checked({"-C", r, "config", "core.autocrlf", "false"}); !ok) return ok;
  // Older git does not know the setting; worktrees work without it.
  (void)gitrun::run_git({"-C", r, "config", "worktree.useRelativePaths", "true"}, std::nullopt, std::nullopt,
                        kPlainBound);
  return {};
}

// git writes a new repository's HEAD before its objects folder and its configuration, so a git
// ended while making one in place would leave a folder that later opens take for a repository. It
// is made beside its place, under a name that says which process makes it, and moved in whole;
// one that a process now gone left is removed first.
IoResult<void> make_repository(const fs::path& repo) {
  if (repo.filename().empty()) return init_bare(repo);
  const fs::path parent = repo.parent_path().empty() ? fs::path(".") : repo.parent_path();
  if (auto made = dirs::create_all(parent); !made) return io_fail(made.error());
  const std::string prefix = repo.filename().string() + ".making-";
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !gitrecover::names_gone_process(std::string_view(name).substr(prefix.size())))
      continue;
    std::error_code removing;
    fs::remove_all(it->path(), removing);
    if (!removing) {
      diag::line(fmt::format("GIT_RECOVERED: {}: a repository its process left half made; removed",
                             it->path().string()));
    }
  }
  auto unique = gitrecover::unique_name();
  if (!unique) return io_fail(unique.error());
  const fs::path making = parent / (prefix + *unique);
  if (auto ok = init_bare(making); !ok) {
    fs::remove_all(making, ec);
    return ok;
  }
  if (::rename(making.c_str(), repo.c_str()) == 0) return {};
  const int err = errno;
  fs::remove_all(making, ec);
  // Another opener was first; or a folder stands there that an older daemon began making in place,
  // which is made in place as it was.
  if (entry_exists(repo / "HEAD")) return {};
  if (err != ENOTEMPTY && err != EEXIST) return errno_fail(err, repo.string());
  return init_bare(repo);
}

}  // namespace

IoResult<BranchStore> BranchStore::open(const fs::path& repo) {
  BranchStore store(repo);
  if (entry_exists(repo / "HEAD")) return store;
  if (auto made = make_repository(repo); !made) return io_fail(made.error());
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
  auto step = gitrecover::begin(repo_, {.locks = {branch_lock(repo_, branch)}});
  if (!step) return io_fail(step.error());
  return make_branch(*step, branch);
}

IoResult<void> BranchStore::make_branch(gitrecover::Step& step, std::string_view branch) const {
  auto present = branch_exists(branch);
  if (!present) return io_fail(present.error());
  if (*present) return {};
  const std::string r = repo_text();
  auto tree = step_checked(step, {"-C", r, "mktree"}, std::nullopt, std::string());
  if (!tree) return io_fail(tree.error());
  auto commit = step_checked(
      step, {"-C", r, "commit-tree", tree->stdout_trimmed(), "-m", fmt::format("seed {}", branch)});
  if (!commit) return io_fail(commit.error());
  return step_ok(step, {"-C", r, "branch", std::string(branch), commit->stdout_trimmed()});
}

IoResult<void> BranchStore::ensure_worktree(std::string_view branch, const fs::path& worktree) const {
  // A worktree that a step left half added has its .git already, and goes before the look at it.
  if (auto recovered = gitrecover::recover(repo_); !recovered) return recovered;
  if (entry_exists(worktree / ".git")) return {};
  // git takes a relative worktree path against the repository named by -C, not against us.
  std::error_code ec;
  fs::path target = fs::absolute(worktree, ec);
  if (ec) return errno_fail(ec.value());
  auto step = gitrecover::begin(repo_, {.locks = {branch_lock(repo_, branch)}, .worktree = target});
  if (!step) return io_fail(step.error());
  if (auto ok = make_branch(*step, branch); !ok) return ok;
  if (target.has_parent_path()) {
    if (auto made = dirs::create_all(target.parent_path()); !made) return io_fail(made.error());
  }
  return step_ok(*step, {"-C", repo_text(), "worktree", "add", target.native(), std::string(branch)});
}

IoResult<std::optional<std::string>> BranchStore::commit_paths(const fs::path& worktree,
                                                               const std::vector<fs::path>& paths,
                                                               std::string_view message) const {
  auto step = gitrecover::begin(repo_, {.locks = commit_locks(repo_, worktree)});
  if (!step) return io_fail(step.error());
  std::vector<std::string> add{"add", "--"};
  if (paths.empty()) add.push_back(".");
  for (const auto& p : paths) add.push_back(p.native());
  if (auto ok = step_ok(*step, add, worktree); !ok) return io_fail(ok.error());

  auto staged = step_git(*step, {"diff", "--cached", "--quiet"}, worktree);
  if (!staged) return io_fail(staged.error());
  if (staged->code == 0) return std::optional<std::string>();

  if (auto ok = step_ok(*step, {"commit", "-m", std::string(message)}, worktree); !ok) return io_fail(ok.error());
  auto head = step_checked(*step, {"rev-parse", "HEAD"}, worktree);
  if (!head) return io_fail(head.error());
  return std::optional<std::string>(head->stdout_trimmed());
}

}  // namespace zor::branchstore
