// This computer's machine id: 64 lower-case hex characters of SHA-256 over "zor-machine-id:" and a
// source text, the system's machine GUID (/etc/machine-id, else /var/lib/dbus/machine-id), else a
// random id kept in the home's identity/machine-id. Runs on the caller's thread; keeps nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::machineid {

// The GUID files in the order they are tried.
std::vector<std::filesystem::path> guid_sources();

std::optional<std::string> machine_id();
std::optional<std::string> machine_id(const std::vector<std::filesystem::path>& guid_sources);

// The first source holding exactly 32 hex characters (trimmed).
std::optional<std::string> read_machine_guid(const std::vector<std::filesystem::path>& sources);

// The content of identity/machine-id trimmed of Unicode white space, created when missing and
// replaced when blank, not UTF-8 or not a regular file (a link or FIFO at its name is neither
// followed nor waited on; what a folder there holds is moved aside); nothing when a regular file
// there cannot be read (it is then left as it is) or a new id written. Processes that create or
// replace it at the same time all end with the one id that got there first: a broken one is
// replaced under identity/.machine-id.lock, and an id once there is never replaced. The repair
// waits at most 5 s for that lock: a hold past that gives nothing and a MACHINE_ID_LOCK_HELD line
// naming the holder. What stands at the lock's name and is no lock file is replaced as a broken
// id is.
std::optional<std::string> machine_id_file();

std::string hash_machine_guid(std::string_view text);

}  // namespace zor::machineid
