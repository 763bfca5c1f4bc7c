// Starting the daemon without elevated rights. On Linux "elevated" means an effective uid of 0, and
// there is no split token to drop to, so a root caller is told "not applicable" and runs a root
// daemon for the home it resolved, unless that home belongs to another user: a root daemon must
// never serve another user's home. The Windows environment-block and command-line builders stay as
// pure functions. Everything runs on the caller's thread; nothing is shared.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zor::deelevate {

// Who we are and who owns a path; tests replace both.
struct Privileges {
  uid_t euid = 0;
  // The owner of the path, or nothing when it cannot be read.
  std::function<std::optional<uid_t>(const std::filesystem::path&)> owner_of;

  static Privileges system();
};

struct NotApplicable {};
struct Started {
  uint32_t pid;
};
struct Failed {
  std::string message;
};
using Outcome = std::variant<NotApplicable, Started, Failed>;

bool is_elevated(const Privileges& p);

// Not applicable unless elevated; elevated with a home (or its nearest existing ancestor) owned by
// another uid fails with "home {} is owned by uid {}".
Outcome try_spawn_deelevated(const std::string& program, const std::vector<std::string>& args,
                             const Privileges& p);

using Overrides = std::vector<std::pair<std::string, std::string>>;

// (ZOR_HOME, value) when ZOR_HOME is set, UTF-8 and not empty; else nothing.
Overrides env_overrides();

// The units of a NUL-NUL terminated block, the terminating pair included.
std::u16string env_block_slice(const char16_t* block);
// The block with every entry named like an override (ASCII case folded) removed and the overrides
// appended at the end, in order.
std::u16string env_block_entries(std::u16string_view block, const Overrides& overrides);
// An entry's name (the text before its first '='), ASCII upper-cased, invalid UTF-16 replaced.
std::string env_entry_key_upper(std::u16string_view entry);

}  // namespace zor::deelevate

namespace zor::daemon {

// Appends one argument quoted so the Windows command-line parser gives it back unchanged.
void quote_arg(std::string& buf, std::string_view arg);
// The quoted program, then one space and the quoted form of each argument.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace zor::daemon
