// The agent record info.json of a perch: its 20 fields, the lock-free readers (5 immediate
// attempts, relying on atomic replacement), the plain creating write, the read-modify-write under
// an exclusive flock on ".info.lock" beside it, and the liveness judgements. Stateless; any thread
// of any process may call. An update must not call another locked operation of the same perch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ioerror.hpp"
#include "platform/lockfile.hpp"
#include "proto/fields.hpp"

namespace zor::info {

namespace fs = std::filesystem;

// A process id as a number, or as text when a program outside this system wrote one.
using PidValue = std::variant<uint32_t, std::string>;

struct PsycheHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;

  static const fields::Table<PsycheHostError>& table();
  bool operator==(const PsycheHostError&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid = uint32_t{0};
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  // A record with pid as a number and every optional field absent.
  static InfoJson make(std::string id, std::string started, uint32_t pid, std::string session_id,
                       std::string state);
  static const fields::Table<InfoJson>& table();
  bool operator==(const InfoJson&) const = default;
};

// The compact JSON text of a record, as info.json holds it.
std::string render(const InfoJson& record);
// Reads the text of info.json; a key given twice, a missing required key or a wrong type fails.
fields::ReadResult<InfoJson> parse(std::string_view text);

std::optional<InfoJson> read_info(const fs::path& dir);
std::optional<fields::Json> read_info_value(const fs::path& dir);
IoResult<void> write_info(const fs::path& dir, const InfoJson& record);

inline constexpr std::chrono::milliseconds kInfoLockWait{5000};  // longest wait for the record's lock

// Locks <dir>/.info.lock, reads the record, applies update and writes it back. A lock still held
// elsewhere after kInfoLockWait (or when the given wait ends) fails as TimedOut, and nothing is
// written.
IoResult<void> with_info_lock(const fs::path& dir, const std::function<void(InfoJson&)>& update);
IoResult<void> with_info_lock(const fs::path& dir, const std::function<void(InfoJson&)>& update,
                              lockfile::Wait wait);

IoResult<void> set_status(const fs::path& dir, std::string_view status);
// The broker's three fields may be given how long their writer waits for the record's lock.
IoResult<void> set_driven_by(const fs::path& dir, std::optional<std::string_view> by,
                             lockfile::Wait wait = lockfile::Wait::up_to(kInfoLockWait));
IoResult<void> set_rest_state(const fs::path& dir, std::string_view state,
                              std::optional<uint64_t> dormant_since_ms);
IoResult<void> set_last_active_ms(const fs::path& dir, uint64_t ms);
IoResult<void> set_viewer_count(const fs::path& dir, uint32_t count,
                                lockfile::Wait wait = lockfile::Wait::up_to(kInfoLockWait));
IoResult<void> set_input_backpressure(const fs::path& dir, bool on,
                                      lockfile::Wait wait = lockfile::Wait::up_to(kInfoLockWait));

std::optional<std::string> read_status(const fs::path& dir);
// Online unless the record says otherwise: its status, else a numeric pid's liveness.
bool is_online(const fs::path& dir);
bool is_agent_online(std::string_view agent, uint32_t pid, const fs::path& owlery);
// 0, anything above INT_MAX, a zombie and a process that does not exist are not alive; a process
// that exists but belongs to someone else is.
bool pid_alive(uint64_t pid);

}  // namespace zor::info

namespace zor::fields {
template <>
struct Codec<info::PidValue> {
  static constexpr std::string_view name() { return "PidValue"; }
  static ReadResult<info::PidValue> read(const Json& v);
  static Json write(const info::PidValue& v);
};
}  // namespace zor::fields
