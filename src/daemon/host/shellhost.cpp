/*
 * Runs a shell from start to stop, with the files in its folder carrying the state from one call
 * to the next. A start parks a link token, expands the command with it, launches the process and
 * records its pid. A stop reads that record and token back to send a proved close line, wait, kill
 * and clean up. The record is removed once the kill is confirmed, so a stop that failed earlier
 * can be repeated. relaunch applies stop and spawn to an owner's list of shells.
 */
#include "daemon/host/shellhost.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

#include "daemon/start/daemon.hpp"
#include "daemon/start/launch.hpp"
#include "daemon/host/brain.hpp"
#include "daemon/host/notif.hpp"
#include "daemon/host/proctree.hpp"
#include "daemon/host/shellchan.hpp"
#include "daemon/ipc/hubclient.hpp"
#include "proto/envelope.hpp"
#include "proto/identity.hpp"
#include "proto/unicode.hpp"
#include "runtime/runtime.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "store/shellinfo.hpp"
#include "store/statefile.hpp"

namespace zor::shellhost {

namespace {

using namespace std::chrono_literals;
using manifest::CommandReceipt;

constexpr std::string_view kShellPid = "shell.pid";
constexpr std::string_view kLinkToken = "link.token";
// Pause between two looks at a closing shell, so its exit is noticed about 50 ms late at worst.
constexpr auto kStep = 50ms;
// Terminal size put into the broker's spawn request; a detached start does not use it.
constexpr uint16_t kRows = 24;
constexpr uint16_t kCols = 512;

constexpr std::string_view kHttpRefused =
    "command_receipt=http is not implemented yet \u2014 spawn refused (an unimplemented mode never falls "
    "back "
    "silently)";

Result<fs::path> folder(const fs::path& base, std::string_view owner, std::string_view name) {
  auto dir = perch::shell_dir(base, owner, name);
  if (!dir) return tl::unexpected(dir.error().message());
  return *dir;
}

// The error_code overload keeps a failed removal from throwing, and a file that is already missing
// is no error.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Records the started process: its start as the kernel gave it, then shell.pid (proctree). since
// is the boot clock read before the start, so a start taken from a pid reused meanwhile is refused.
// A shell already gone leaves no shell.pid, so no later process at its pid is ever taken for it;
// a broker that names no process is recorded as pid 0, which names nobody.
Result<void> record_pid(const fs::path& dir, uint32_t pid, uint64_t since) {
  const fs::path file = dir / kShellPid;
  IoResult<void> noted;
  if (pid == 0) {
    // An old start file must not stay beside the new pid 0, or the two would be read as one
    // record.
    remove_quietly(proctree::start_file(file));
    noted = atomic::write_atomic(file, "0");
  } else if (pid <= static_cast<uint32_t>(INT_MAX)) {
    // The bound keeps the cast to pid_t from turning negative. A larger number gets its record
    // removed instead, and since noted starts out as success, the call then succeeds without a
    // record.
    if (auto recorded = proctree::record_process(file, static_cast<pid_t>(pid), since); !recorded)
      noted = tl::unexpected(recorded.error());
  } else {
    proctree::remove_record(file);
  }
  if (!noted) return tl::unexpected(fmt::format("record pid: {}", noted.error().message()));
  return {};
}

std::optional<proctree::RecordedProcess> recorded_shell(const fs::path& dir) {
  return proctree::RecordedProcess::read(dir / kShellPid);
}

// Hands the close line to the shell: spooled for every receipt mode, and written into the broker
// session at once for a shell that reads its standard input.
void send_close_line(const fs::path& base, std::string_view owner, std::string_view name,
                     const manifest::Shell& table, const fs::path& dir) {
  if (!table.pre_close) return;
  auto token = read_link_token(dir);
  // Without a token the line cannot be proved, so none is sent and the stop goes on to the grace
  // wait.
  if (!token) return;
  std::string line = link_proof(link_key(*token), close_event(owner, *table.pre_close));
  (void)shellchan::spool_for_shell(base, owner, name, line);
  // Both results are dropped because a shell that misses the line is still ended by the kill in
  // stop. The flush sends everything pending, so lines spooled earlier go in this delivery too.
  if (table.command_receipt == CommandReceipt::Stdin) (void)shellchan::flush_to_shell(base, owner, name);
}

}  // namespace

Result<uint32_t> spawn(const fs::path& base, std::string_view owner, std::string_view name,
                       std::string_view adapter_name, const manifest::Shell& table) {
  // Refused before the folder is touched, so an existing token and pid record stay as they were.
  if (table.command_receipt == CommandReceipt::Http) return tl::unexpected(std::string(kHttpRefused));
  if (table.command_receipt == CommandReceipt::Stdin) {
    if (auto up = daemon::ensure_running(); !up) {
      return tl::unexpected(fmt::format("daemon start: {}", up.error().message()));
    }
    return spawn_via_broker(daemon::broker_socket_name(), base, owner, name, adapter_name, table);
  }
  // The link must be written before the launch, because the token is part of what the command is
  // expanded from.
  auto words = write_link(base, owner, name, adapter_name, table);
  if (!words) return tl::unexpected(std::move(words.error()));
  // write_link refuses an empty command, so front() and begin() + 1 are valid. The words "sh",
  // "-c", "run" become the program "sh" with the arguments "-c" and "run".
  std::vector<std::string> args(words->begin() + 1, words->end());
  auto started = daemon::spawn_detached(words->front(), args);
  if (!started) return tl::unexpected(fmt::format("spawn {}: {}", words->front(), started.error().message()));
  // Recorded with its supervisor, by which a stop ends the shell and everything it left.
  const fs::path file = *folder(base, owner, name) / kShellPid;
  // folder can be dereferenced unchecked because write_link already succeeded with the same base,
  // owner and name.
  if (auto recorded = proctree::record_supervised(file, started->program, started->supervisor); !recorded)
    return tl::unexpected(fmt::format("record pid: {}", recorded.error().message()));
  // The answer is the shell's own pid, not its supervisor's.
  return static_cast<uint32_t>(started->program.pid);
}

// Differs from the detached start in who owns the process: the broker starts it and reports the
// pid. The daemon must already be running, since this function only connects to the given socket.
Result<uint32_t> spawn_via_broker(std::string_view broker_socket, const fs::path& base,
                                  std::string_view owner, std::string_view name,
                                  std::string_view adapter_name, const manifest::Shell& table) {
  auto words = write_link(base, owner, name, adapter_name, table);
  if (!words) return tl::unexpected(std::move(words.error()));
  auto client = brain::Brain::cold_start(broker_socket, brain::now_ms());
  if (!client) return tl::unexpected(fmt::format("broker connect: {}", client.error().message()));
  msg::SpawnReq req;
  req.program = words->front();
  req.args.assign(words->begin() + 1, words->end());
  req.rows = kRows;
  req.cols = kCols;
  // shellchan::deliver finds the session by this endpoint, so any other text would leave the
  // shell's spooled lines undeliverable.
  req.endpoint = shellchan::shell_address(owner, name);
  const uint64_t since = proctree::boot_ticks_now();
  auto spawned = client->spawn_and_attach(req);
  if (!spawned) return tl::unexpected(fmt::format("broker spawn: {}", spawned.error().message()));
  // A missing pid becomes 0, which record_pid stores as a record naming nobody, and the caller
  // gets 0 as well.
  uint32_t pid = spawned->pid.value_or(0);
  if (auto ok = record_pid(*folder(base, owner, name), pid, since); !ok)
    return tl::unexpected(std::move(ok.error()));
  return pid;
}

Result<std::vector<std::string>> write_link(const fs::path& base, std::string_view owner,
                                            std::string_view name, std::string_view adapter_name,
                                            const manifest::Shell& table) {
  auto dir = folder(base, owner, name);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  // Done before the new token is written, so the waker and the gave-up mark of the previous run do
  // not carry over into this one.
  daemon::notif::stop_waker(*dir);
  daemon::notif::clear_gaveup(*dir);
  std::string token = new_link_token();
  // The file must hold the same token as the command line: stop later reads it from here to prove
  // the close line.
  if (auto ok = atomic::write_atomic(*dir / kLinkToken, token); !ok) {
    return tl::unexpected(fmt::format("park token: {}", ok.error().message()));
  }
  // The token is moved away here, so it has to be written to the file first.
  runtime::TemplateVars vars{{"id", std::string(name)},
                             {"adapter_name", std::string(adapter_name)},
                             {"link_token", std::move(token)}};
  auto words = runtime::build_argv(table.spawn, vars);
  if (!words) return tl::unexpected(words.error().message());
  // Both spawn functions rely on at least one word being returned.
  if (words->empty()) return tl::unexpected(std::string("empty spawn command"));
  return std::move(*words);
}

std::string new_link_token() {
  std::array<uint8_t, 16> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = identity::hex_encode(bytes);
  // Wipes the binary copy with a call the compiler may not drop; the hex text is what lives on.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

// A missing, unreadable or blank file all give no token. Trimming matters because the key is a
// hash of the exact text: "ab12" followed by a line break must give the same key as "ab12".
std::optional<std::string> read_link_token(const fs::path& shell_dir) {
  auto text = statefile::read_file(shell_dir / kLinkToken);
  if (!text) return std::nullopt;
  std::string_view token = unicode::trim(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Hashes the 32 hex characters as text, not the 16 bytes they stand for, so whoever checks a proof
// must do the same. The 32-byte digest fills LinkKey exactly.
LinkKey link_key(std::string_view token) {
  LinkKey key;
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return key;
}

std::string link_hmac(const LinkKey& key, std::string_view text) {
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> mac;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  return identity::hex_encode(mac);
}

// The first 64 characters are the proof, the blank is at index 64 and the event runs from index 65
// to the end. The proof covers exactly those event bytes, so changing one of them breaks it.
std::string link_proof(const LinkKey& key, std::string_view event) {
  return fmt::format("{} {}", link_hmac(key, event), event);
}

std::string close_event(std::string_view owner, std::string_view body) {
  return envelope::render_event("shell_close", {{"from", std::string(owner)}}, body);
}

Result<bool> stop(const fs::path& base, std::string_view owner, std::string_view name,
                  const std::optional<manifest::Shell>& table) {
  auto dir = folder(base, owner, name);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  // Without a record nothing is waited for or killed, but the cleanup below still runs, so
  // stopping a shell that is already gone can succeed.
  auto shell = recorded_shell(*dir);
  // A live process of ours at a pid recorded without its start may be the shell or a stranger:
  // neither signalled nor forgotten.
  if (shell && shell->unproved()) {
    return tl::unexpected(fmt::format(
        "{}: shell.pid names pid {}, which runs but has no recorded start to prove it is the shell; "
        "nothing was signalled",
        name, shell->pid()));
  }
  // Only the process that was started gets the close line and the grace; a stale pid names nobody.
  if (shell && shell->running() && table) {
    send_close_line(base, owner, name, *table, *dir);
    // A grace past a century is as good as none and keeps the deadline clear of overflow.
    constexpr uint64_t kLongestGraceMs = 100ull * 365 * 24 * 3600 * 1000;
    // An unset timeout counts as 0, so the loop is skipped and the kill follows at once. With 120
    // ms the shell is looked at after about 0, 50 and 100 ms and the wait ends near 150.
    const auto grace = std::min(table->close_timeout_ms.value_or(0), kLongestGraceMs);
    // Counted from after the close line was handed over, so a slow delivery does not shorten the
    // grace. The steady clock keeps changes of the wall clock out of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace);
    while (std::chrono::steady_clock::now() < deadline && shell->running())
      std::this_thread::sleep_for(kStep);
  }
  // By its recorded start the record also ends what the shell left in its session, should the
  // shell have exited meanwhile, and waits for all of it to be gone.
  const sessionend::Ended ended = shell ? shell->end(proctree::kKillWait) : sessionend::Ended{};
  // Placed ahead of the error returns below, so the waker is stopped even when the shell could not
  // be ended.
  daemon::notif::stop_waker(*dir);
  if (shell && ended.ended() && shell->running()) {
    return tl::unexpected(fmt::format("{}: shell pid {} still runs after the kill", name, shell->pid()));
  }
  // The record stays, so a later stop finds the session by it and ends what is left.
  if (!ended.running.empty()) {
    return tl::unexpected(
        fmt::format("{}: pid {} of the shell's session still runs after the kill", name, ended.running.front()));
  }
  // An empty list proves nothing if the search never settled, so this too is an error and the
  // record stays for another stop.
  if (ended.unfinished != 0) {
    return tl::unexpected(fmt::format(
        "{}: the looks through the processes for the shell's session never came to rest; what they found was killed",
        name));
  }
  // From here the shell counts as gone. Removing the record earlier would leave a repeated stop
  // with no process to look for.
  proctree::remove_record(*dir / kShellPid);
  remove_quietly(*dir / kLinkToken);
  (void)hubclient::clear(hubclient::Hub::Drive, daemon::drive_socket_name(), owner, name);
  (void)hubclient::clear(hubclient::Hub::Tunnel, daemon::tunnel_socket_name(), owner, name);

  // Without a table the shell is treated as not ephemeral, so its record is kept and marked below.
  if (table && table->ephemeral) {
    if (auto gone = shellinfo::remove(base, owner, name); !gone) {
      return tl::unexpected(fmt::format("ephemeral teardown: {}", gone.error().message()));
    }
    return false;
  }
  // An error from here on comes after the shell has ended. A repeated stop finds no pid record and
  // gets straight back to this step.
  auto record = shellinfo::read(*dir);
  if (!record) return tl::unexpected(fmt::format("{}: shell record unreadable at close", name));
  // The rest of the record is written back as read. "offline" is also the status relaunch looks
  // for when it starts shells.
  record->status = "offline";
  if (auto ok = shellinfo::write(*dir, *record); !ok) {
    return tl::unexpected(fmt::format("flip offline: {}", ok.error().message()));
  }
  return true;
}

// A bare kill: no close line, no grace, and shell.pid, the token and the shell's record are left
// for the caller. The outcome is dropped, so a caller that must know whether the shell ended needs
// stop.
void kill_by_pid_file(const fs::path& shell_dir) {
  if (auto shell = recorded_shell(shell_dir)) (void)shell->end(proctree::kKillWait);
}

std::optional<manifest::Shell> resolve_adapter(
    const std::vector<runtime::registry::RegisteredAdapter>& adapters, const fs::path& adapters_dir,
    std::string_view reference) {
  auto m = runtime::registry::resolve(adapters, adapters_dir, reference);
  // A reference that does not resolve and one that names another kind of adapter look the same to
  // the caller.
  if (!m || m->adapter.kind != manifest::AdapterKind::Shell) return std::nullopt;
  return m->shell;
}

std::vector<std::string> relaunch(const fs::path& base, std::string_view owner,
                                  const std::vector<runtime::registry::RegisteredAdapter>& adapters,
                                  const fs::path& adapters_dir, bool close, bool relaunch) {
  std::vector<std::string> warnings;
  for (const auto& [name, record] : shellinfo::list(base, owner)) {
    // An unresolved adapter does not prevent a close, since stop accepts a missing table, but it
    // does rule out a restart.
    auto table = resolve_adapter(adapters, adapters_dir, record.adapter_name);
    // The status is the one listed before the loop. With both flags set, an "online" shell is
    // closed and not started again in this call, while an "offline" one goes to the second branch.
    if (close && record.status == "online") {
      if (auto r = stop(base, owner, name, table); !r)
        warnings.push_back(fmt::format("{}: close: {}", name, r.error().message()));
    } else if (relaunch && record.status == "offline" && table && table->persistent) {
      if (auto r = spawn(base, owner, name, record.adapter_name, *table); !r) {
        // A failure becomes a warning and the loop goes on, so one broken shell does not hold up
        // the ones after it.
        warnings.push_back(fmt::format("{}: relaunch: {}", name, r.error().message()));
      }
    }
  }
  return warnings;
}

}  // namespace zor::shellhost
