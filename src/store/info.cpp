/*
 * Reads, writes and updates the info.json record of a perch, and judges from it whether an agent
 * is online. Field tables drive the conversion between the record and JSON. Readers take no lock
 * and simply try again, while each setter hands a small change to with_info_lock, which reads,
 * changes and rewrites the record under one exclusive lock. The online checks look at the raw JSON
 * instead of the typed record, so a record that lacks required fields can still give an answer.
 */
#include "store/info.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/lockfile.hpp"
#include "platform/procstat.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "store/statefile.hpp"

namespace zor::fields {

// A whole number is accepted up to 4294967295, while 4294967296, a negative number or a fraction
// fails. A string is kept as text even when it holds only digits.
ReadResult<info::PidValue> Codec<info::PidValue>::read(const Json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
    return info::PidValue(static_cast<uint32_t>(v.get<uint64_t>()));
  }
  if (v.is_string()) return info::PidValue(v.get<std::string>());
  return fail({"data did not match any variant of untagged enum PidValue"});
}

Json Codec<info::PidValue>::write(const info::PidValue& v) {
  if (const auto* n = std::get_if<uint32_t>(&v)) return Json(*n);
  return Json(std::get<std::string>(v));
}

}  // namespace zor::fields

namespace zor::info {

namespace {

using fields::field;
using fields::Need;
using fields::Write;

// The attempts follow each other without a pause, and a missing file uses up all of them before a
// reader gives up.
constexpr int kReadAttempts = 5;
// Must equal the number of entries in InfoJson::table(), because parse demands this length of a
// record given as an array. A new field means raising it, together with the 20 in parse's error
// text.
constexpr size_t kFieldCount = 20;

fs::path info_file(const fs::path& dir) {
  return perch::info_file_in(dir);
}

}  // namespace

const fields::Table<PsycheHostError>& PsycheHostError::table() {
  // Built once, on the first call, and never destroyed: the static is only a reference to a heap
  // object, so the table stays usable while other statics are torn down at exit.
  static const auto& t = *new fields::Table<PsycheHostError>("PsycheHostError",
                                                {
                                                    field("reason", &PsycheHostError::reason),
                                                    field("ts", &PsycheHostError::ts),
                                                    field("attempts", &PsycheHostError::attempts),
                                                });
  return t;
}

const fields::Table<InfoJson>& InfoJson::table() {
  static const auto& t = *new fields::Table<InfoJson>(
      "InfoJson",
      {
          field("id", &InfoJson::id),
          field("started", &InfoJson::started),
          field("pid", &InfoJson::pid),
          field("session_id", &InfoJson::session_id),
          field("state", &InfoJson::state),
          field("parent_pid", &InfoJson::parent_pid, Need::Required, Write::OmitEmpty),
          field("cwd", &InfoJson::cwd, Need::Required, Write::OmitEmpty),
          field("status", &InfoJson::status, Need::Required, Write::OmitEmpty),
          field("last_active_ms", &InfoJson::last_active_ms, Need::Required, Write::OmitEmpty),
          field("driven_by", &InfoJson::driven_by, Need::Required, Write::OmitEmpty),
          field("viewer_count", &InfoJson::viewer_count, Need::Required, Write::OmitEmpty),
          field("rest_state", &InfoJson::rest_state, Need::Required, Write::OmitEmpty),
          field("dormant_since_ms", &InfoJson::dormant_since_ms, Need::Required, Write::OmitEmpty),
          field("auto_suspend_after_ms", &InfoJson::auto_suspend_after_ms, Need::Required, Write::OmitEmpty),
          field("resources", &InfoJson::resources, Need::Required, Write::OmitEmpty),
          field("home_subnet", &InfoJson::home_subnet, Need::Required, Write::OmitEmpty),
          field("adapter", &InfoJson::adapter, Need::Required, Write::OmitEmpty),
          field("psyche_host_error", &InfoJson::psyche_host_error, Need::Required, Write::OmitEmpty),
          field("controllable", &InfoJson::controllable, Need::Required, Write::OmitEmpty),
          field("input_backpressure", &InfoJson::input_backpressure, Need::Required, Write::OmitEmpty),
      });
  return t;
}

InfoJson InfoJson::make(std::string id, std::string started, uint32_t pid, std::string session_id,
                        std::string state) {
  InfoJson r;
  r.id = std::move(id);
  r.started = std::move(started);
  r.pid = pid;
  r.session_id = std::move(session_id);
  r.state = std::move(state);
  return r;
}

std::string render(const InfoJson& record) {
  return fields::dump(fields::to_json(record));
}

fields::ReadResult<InfoJson> parse(std::string_view text) {
  auto parsed = fields::detail::parse_tracking(text);
  if (!parsed) return fields::fail(parsed.error());
  // The positional form must carry every field, absent ones as null.
  if (parsed->value.is_array() && parsed->value.size() != kFieldCount) {
    return fields::fail(fields::invalid_length(parsed->value.size(), "struct InfoJson with 20 elements"));
  }
  // The repeated keys noted during parsing are in force while this object lives, so it has to be
  // built before the conversion starts and last until it is done.
  fields::detail::RepeatScope refuse_repeats(parsed->repeats);
  return fields::from_json<InfoJson>(parsed->value);
}

// A failed read and a failed parse are both retried and end in the same empty result, so a caller
// cannot tell an absent record from a malformed one.
std::optional<InfoJson> read_info(const fs::path& dir) {
  fs::path file = info_file(dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = statefile::read_utf8(file);
    if (!text) continue;
    if (auto record = parse(*text)) return std::move(*record);
  }
  return std::nullopt;
}

// Asks only for valid JSON: missing fields, wrong types or a value that is no object come back as
// they are, and the caller must check them.
std::optional<fields::Json> read_info_value(const fs::path& dir) {
  fs::path file = info_file(dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = statefile::read_utf8(file);
    if (!text) continue;
    if (auto value = fields::parse(*text)) return std::move(*value);
  }
  return std::nullopt;
}

// Takes no lock itself; with_info_lock calls it with the lock held. A direct call that lands
// between an update's read and its write is overwritten by that update.
IoResult<void> write_info(const fs::path& dir, const InfoJson& record) {
  return atomic::write_atomic(info_file(dir), render(record));
}

IoResult<void> with_info_lock(const fs::path& dir, const std::function<void(InfoJson&)>& update) {
  // The wait is bounded: a process that keeps the lock must not stall this one.
  return with_info_lock(dir, update, lockfile::Wait::up_to(kInfoLockWait));
}

IoResult<void> with_info_lock(const fs::path& dir, const std::function<void(InfoJson&)>& update,
                              lockfile::Wait wait) {
  // The lock sits on a file of its own because info.json is replaced on every write: a lock on the
  // old file would not hold back someone who opens the new one.
  auto lock = lockfile::LockFile::open(dir / ".info.lock");
  if (!lock) return io_fail(lock.error());
  if (auto held = lock->lock(lockfile::LockMode::Exclusive, wait); !held) {
    // Only a timeout gets its own message; other lock errors are passed on unchanged.
    if (held.error().kind() == IoKind::TimedOut) {
      return io_fail(IoError(IoKind::TimedOut, "info.json lock still held by another process"));
    }
    return held;
  }
  // The record must be read after the lock is taken, or a change made by the previous holder would
  // be lost. A missing record is not created here: update is not called and nothing is written.
  auto record = read_info(dir);
  if (!record) return io_fail(IoError(IoKind::NotFound, "info.json absent or unreadable"));
  update(*record);
  return write_info(dir, *record);
}

IoResult<void> set_status(const fs::path& dir, std::string_view status) {
  return with_info_lock(dir, [&](InfoJson& r) { r.status = std::string(status); });
}

// Passing no value clears the field instead of storing an empty string.
IoResult<void> set_driven_by(const fs::path& dir, std::optional<std::string_view> by, lockfile::Wait wait) {
  return with_info_lock(
      dir, [&](InfoJson& r) { r.driven_by = by ? std::optional<std::string>(std::string(*by)) : std::nullopt; },
      wait);
}

IoResult<void> set_rest_state(const fs::path& dir, std::string_view state,
                              std::optional<uint64_t> dormant_since_ms) {
  // Both fields change in one update, so no reader sees the new state with the old time; passing
  // no time clears an earlier one.
  return with_info_lock(dir, [&](InfoJson& r) {
    r.rest_state = std::string(state);
    r.dormant_since_ms = dormant_since_ms;
  });
}

IoResult<void> set_last_active_ms(const fs::path& dir, uint64_t ms) {
  return with_info_lock(dir, [&](InfoJson& r) { r.last_active_ms = ms; });
}

// A count of 0 is stored as an absent field, so 3 followed by 0 removes the field again.
IoResult<void> set_viewer_count(const fs::path& dir, uint32_t count, lockfile::Wait wait) {
  return with_info_lock(
      dir, [&](InfoJson& r) { r.viewer_count = count == 0 ? std::nullopt : std::optional<uint32_t>(count); },
      wait);
}

// Off is stored as absence, so this setter writes either true or no field.
IoResult<void> set_input_backpressure(const fs::path& dir, bool on, lockfile::Wait wait) {
  return with_info_lock(
      dir, [&](InfoJson& r) { r.input_backpressure = on ? std::optional<bool>(true) : std::nullopt; }, wait);
}

std::optional<std::string> read_status(const fs::path& dir) {
  auto value = read_info_value(dir);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("status");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A status given as a string decides alone, so "offline" wins even over a live pid. Without one, a
// numeric pid is checked; an unreadable record, a pid given as text or no pid at all counts as
// online.
bool is_online(const fs::path& dir) {
  auto value = read_info_value(dir);
  if (!value || !value->is_object()) return true;
  if (auto it = value->find("status"); it != value->end() && it->is_string()) {
    return it->get_ref<const std::string&>() == "online";
  }
  if (auto it = value->find("pid"); it != value->end()) {
    // Numbers beyond 32 bits are handed on whole: pid_alive refuses them rather than a truncated
    // value naming some other process.
    if (it->is_number_unsigned()) return pid_alive(it->get<uint64_t>());
    // Covers whole numbers that the JSON value holds as signed.
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
      return pid_alive(static_cast<uint64_t>(it->get<int64_t>()));
  }
  return true;
}

// The caller's pid is the fallback, used only when the perch directory is not found or its record
// has no status string.
bool is_agent_online(std::string_view agent, uint32_t pid, const fs::path& owlery) {
  if (auto dir = perch::perch_dir_in(owlery, agent)) {
    if (auto status = read_status(*dir)) return *status == "online";
  }
  return pid_alive(pid);
}

bool pid_alive(uint64_t pid) {
  // The range is checked before the cast because pid_t is narrower than the argument: 4294967297
  // cut to 32 bits would name process 1.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  return procstat::alive(static_cast<pid_t>(pid));
}

}  // namespace zor::info
