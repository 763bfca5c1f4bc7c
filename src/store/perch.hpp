// The home directory and every well-known path below it; the only place such paths are built.
// Pure: the builders read the environment (home resolution only) and join components; they touch
// no file and cache nothing, so a change of ZOR_HOME counts at the next call. Any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/expected.hpp"

namespace zor::perch {

namespace fs = std::filesystem;

enum class PerchNameKind { PlainName, PsycheName, WorkerName };

// A name that would not stay one path component below its folder.
class PerchError {
 public:
  explicit PerchError(std::string name) : name_(std::move(name)) {}
  std::string message() const;

 private:
  std::string name_;
};

template <class T>
using PerchResult = Expected<T, PerchError>;

// ZOR_HOME when set, UTF-8 and not empty; else default_home().
fs::path home_dir();
// LOCALAPPDATA/zor-core, USERPROFILE/AppData/Local/zor-core, $XDG_DATA_HOME/zor-core,
// $HOME/.local/share/zor-core; stops the process when none applies.
fs::path default_home();

fs::path identity_dir();
fs::path node_key_path();
fs::path visibility_path();
fs::path epoch_path();
fs::path notifs_db_path();
fs::path roster_path();
fs::path subnet_path();
fs::path owlery_dir();
fs::path tracked_dir();
fs::path adapters_dir();

PerchNameKind name_kind(std::string_view name);
bool is_worker_name(std::string_view name);
std::optional<std::string> parent_of(std::string_view name, PerchNameKind kind);

// True when name is exactly one path component: not empty, not "." or "..", no '/' or NUL.
bool is_component(std::string_view name);

// <owlery>/<name>, or <owlery>/<parent>/nested/<name> for psyche and worker names.
PerchResult<fs::path> perch_dir_in(const fs::path& owlery, std::string_view name,
                                   std::optional<std::string_view> parent = std::nullopt);
PerchResult<fs::path> perch_dir(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
fs::path info_file_in(const fs::path& dir);
PerchResult<fs::path> info_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
PerchResult<fs::path> ready_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
PerchResult<fs::path> more_done_path(std::string_view name,
                                     std::optional<std::string_view> parent = std::nullopt);
PerchResult<fs::path> shells_dir(const fs::path& base, std::string_view owner);
PerchResult<fs::path> shell_dir(const fs::path& base, std::string_view owner, std::string_view shell);

}  // namespace zor::perch
