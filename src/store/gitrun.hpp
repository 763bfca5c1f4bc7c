// The one way the daemon starts git: a child in its own session and process group, with a fixed
// author and committer identity, its output captured in full, optional input text, and a time
// bound after which the whole group is killed. Keeps no shared state: any number of threads may run
// git at once; each run is a bounded run on its caller's thread and starts no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ioerror.hpp"

namespace zor::gitrun {

namespace fs = std::filesystem;

// The fixed identity of every commit the daemon makes; the address need not be deliverable.
inline constexpr std::string_view kIdentityName = "zor-core";
inline constexpr std::string_view kIdentityEmail = "zor-core@localhost";

inline constexpr std::chrono::seconds kCheckedBound{30};

struct GitOutput {
  std::string stdout;           // bytes, unchanged
  std::string stderr;           // text, with U+FFFD for each sequence that is not UTF-8
  std::optional<int32_t> code;  // absent when a signal ended the child

  bool success() const { return code == 0; }
  // stdout decoded with U+FFFD for invalid sequences, White_Space trimmed at both ends.
  std::string stdout_trimmed() const;
};

// Runs git with args (without the program name) in cwd (ours when absent), feeding input through a
// pipe when given (also when empty; otherwise stdin is the null device). Any exit code is a result;
// a start failure or a failed exit query is returned unchanged; passing the bound kills the child's
// group and gives a TimedOut error "git {first arg} timed out after {bound}", and removes the
// index.lock the killed git left in its repository (one that was there before the run stays). What
// git left behind holding its output ends the run at the bound as well (see process::run_bounded),
// with its output. keep, when given, is held by the git's supervisor until everything below it has
// gone (process::Spec::keep).
IoResult<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                            const std::optional<std::string>& input, std::chrono::nanoseconds bound,
                            int keep = -1);

// run_git with a 30-second bound that must end with exit code 0; otherwise an Other error
// "git {args} failed (exit {Some(n)|None}): {trimmed stderr, else trimmed stdout}".
IoResult<GitOutput> run_checked(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                const std::optional<std::string>& input);

// run_checked's judgement of a run of args that has ended.
IoResult<GitOutput> checked(const std::vector<std::string>& args, IoResult<GitOutput> out);

// The repository folder git works on from folder: the first of it (taken against our working
// directory) and its parents that holds .git (that folder, or the folder a .git file names, as a
// worktree's does) or is itself a repository. Nothing when none is found or a .git file names none.
std::optional<fs::path> git_dir(const fs::path& folder);

// A duration as the timed-out text writes it: "30s", "1.5s", "250ms", "10µs", "0ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace zor::gitrun
