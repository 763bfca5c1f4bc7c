// Program resolution for sessions: a program named the way a user types it becomes the file to
// start and, for scripts, the interpreter with its arguments. The rules are pure functions over a
// small platform profile (list separator, directory separators, extension fallback, the test of a
// candidate file), so the same code serves this machine and the reference profile that tests use.
// open_surface builds a session's command line and opens its PtySurface. Any thread may call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/pty.hpp"

namespace zor::winprog {

struct Profile {
  char list_separator;              // between PATH entries
  bool path_quotes;                 // PATH entries may be double-quoted (quotes dropped, ';' kept)
  std::string_view dir_separators;  // characters that end a directory part
  // PATHEXT when it is unset or not valid text; absent: no extensions then.
  std::optional<std::string_view> default_pathext;
  // Whether a candidate path names a file that may be started.
  std::function<bool(const std::string&)> is_candidate;

  // This machine: ':' lists, '/' only, PATHEXT only when set, regular files with an execute bit.
  static const Profile& host();
  // The reference rules: ';' lists with quotes, '\' and '/', ".COM;.EXE;.BAT;.CMD", regular files.
  static const Profile& windows();
};

struct ProgramKind {
  enum class Kind { Direct, Batch, PowerShell, NotFound };
  Kind kind = Kind::NotFound;
  std::string path;  // empty for NotFound
  bool operator==(const ProgramKind&) const = default;
};

// "cmd" and "bat" give Batch, "ps1" PowerShell, anything else Direct; ext is already lower case.
ProgramKind classify_extension(const std::string& path, std::string_view ext);
// The lower-cased (ASCII) text after the last '.' of the file-name part; none for a name without a
// '.' or whose only '.' leads it. It may be empty ("run.").
std::optional<std::string> program_extension(std::string_view program, const Profile& p = Profile::host());
std::vector<std::string> path_dirs(const Profile& p = Profile::host());
std::vector<std::string> pathext(const Profile& p = Profile::host());
// The pure parts of the two readers above, over a variable's raw value (absent: unset).
std::vector<std::string> split_path(std::optional<std::string_view> value, const Profile& p);
std::vector<std::string> split_pathext(std::optional<std::string_view> value, const Profile& p);

ProgramKind resolve_program(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts, const Profile& p = Profile::host());

// (program to start, wrapper arguments before the request's own).
std::pair<std::string, std::vector<std::string>> wrap_program(std::string_view program,
                                                              const Profile& p = Profile::host());

// The session's command line: program to start, wrapper arguments, then args; cwd as given; env
// set over our own environment in ascending key order.
pty::SurfaceResult<std::shared_ptr<pty::PtySurface>> open_surface(std::string_view program,
                                                                  const std::vector<std::string>& args,
                                                                  pty::PtySize size,
                                                                  const std::optional<std::string>& cwd,
                                                                  const std::map<std::string, std::string>& env);

}  // namespace zor::winprog
