// Project names: a short, file-system-safe name for the project a directory belongs to, taken from
// its git remote "origin", else its repository's top-level folder, else its own name, else
// "unnamed-project". Asks git afresh on every call; caches nothing; any thread may call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zor::project {

inline constexpr std::string_view kUnnamedProject = "unnamed-project";

// Never fails: a source that gives nothing (git missing, timed out, not a repository, no origin,
// a name that normalises to nothing) moves on to the next.
std::string project_name(const std::filesystem::path& dir);

// Lower-case ASCII letters and digits with single inner hyphens, from the text after "://" and
// then after "@", without one ".git" suffix; may be empty.
std::string sanitize_name(std::string_view text);

}  // namespace zor::project
