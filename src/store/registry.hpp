// The agent registry: `.registry` in the owlery folder, where agents that accept direct messages
// record their TCP address and process id. Rows are written by the agents themselves; here they are
// looked up, removed, and pruned once their agent no longer counts as online. Every call opens its
// own connection, works and closes it, so any thread and any number of processes may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace zor::store::registry {

namespace fs = std::filesystem;

inline constexpr std::string_view kRegistryFile = ".registry";

// Makes the directory when it can, opens and prepares `.registry` and makes sure `agents` exists.
db::DbResult<db::Connection> open(const fs::path& dir);

// The registered pid; absent for no row, a value outside 0..4,294,967,295, or any failure.
std::optional<uint32_t> pid_of(std::string_view agent, const fs::path& dir);

// Prunes, then looks the address up; every failure reads as absent.
std::optional<std::string> address_of(std::string_view agent, const fs::path& dir);
// The lookup without pruning.
std::optional<std::string> lookup_address(std::string_view agent, const fs::path& dir);

// Deletes the agent's row; an agent without one is success.
db::DbResult<void> remove(std::string_view agent, const fs::path& dir);

// Judges every readable row with info::is_agent_online, then deletes the stale ones one statement
// each; a row registered again with another pid since it was judged is kept.
db::DbResult<void> prune(const fs::path& dir);
// prune with the judgement given (agent id, pid -> online).
db::DbResult<void> prune(const fs::path& dir, const std::function<bool(std::string_view, uint32_t)>& online);

}  // namespace zor::store::registry
