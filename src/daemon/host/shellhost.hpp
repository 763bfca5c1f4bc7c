// The shell host: starts, stops and relaunches the hosted shells of an owner agent, each in its
// folder <base>/<owner>/shells/<name> (base: the owlery). A start runs the adapter's [shell] spawn
// template as a broker session (command receipt "stdin") or as a detached process, with a fresh
// link token; a stop sends the close line proved with the token, waits out the grace time, kills
// the process tree and clears the shell's files and hub state. Everything runs and blocks on the
// caller's thread; the shell folder's files are the only shared state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "daemon/host/hosterror.hpp"
#include "platform/expected.hpp"
#include "runtime/manifest.hpp"
#include "runtime/registry.hpp"

namespace zor::shellhost {

namespace fs = std::filesystem;

using LinkKey = std::array<uint8_t, 32>;
using ShellError = hosterror::HostError<struct ShellHostModule>;
template <class T>
using Result = Expected<T, ShellError>;

// Starts the shell by its table's command_receipt; the started process's id. The record is not
// changed.
Result<uint32_t> spawn(const fs::path& base, std::string_view owner, std::string_view name,
                       std::string_view adapter_name, const manifest::Shell& table);
// Starts the shell as a session of the broker on that socket, with the shell address as endpoint.
Result<uint32_t> spawn_via_broker(std::string_view broker_socket, const fs::path& base,
                                  std::string_view owner, std::string_view name,
                                  std::string_view adapter_name, const manifest::Shell& table);
// Ends a leftover waker, parks a new link token in link.token and expands the spawn template.
Result<std::vector<std::string>> write_link(const fs::path& base, std::string_view owner,
                                            std::string_view name, std::string_view adapter_name,
                                            const manifest::Shell& table);

// 32 lower-case hex characters of 16 random bytes.
std::string new_link_token();
std::optional<std::string> read_link_token(const fs::path& shell_dir);
// SHA-256 of the token's text.
LinkKey link_key(std::string_view token);
// 64 lower-case hex characters of HMAC-SHA-256 over text.
std::string link_hmac(const LinkKey& key, std::string_view text);
// The close line: the proof of the event, one blank, the event.
std::string link_proof(const LinkKey& key, std::string_view event);
std::string close_event(std::string_view owner, std::string_view body);

// Stops the shell; without a table (adapter unresolved) there is no close line, no grace wait and
// no ephemeral teardown. True: the record was kept and marked "offline"; false: it was deleted. It
// never answers so while the shell may still run: a live process of ours at a pid recorded without
// its start, or a shell that outlives the kill, is an error, and its files and record stay.
Result<bool> stop(const fs::path& base, std::string_view owner, std::string_view name,
                  const std::optional<manifest::Shell>& table);

// Kills the process that the folder's shell.pid names and everything it left (through its
// supervisor, or by its tree and session for a record from before supervisors), while the record
// and its start still name the process that was started (proctree); nothing when the file is
// missing, holds no number, has no start beside it or is stale.
void kill_by_pid_file(const fs::path& shell_dir);

// The [shell] table of the effective manifest of "<adapter>[:<profile>]" when it is a shell adapter.
std::optional<manifest::Shell> resolve_adapter(
    const std::vector<runtime::registry::RegisteredAdapter>& adapters, const fs::path& adapters_dir,
    std::string_view reference);

// With close, stops every "online" shell of the owner; with relaunch, starts every "offline" one
// whose adapter resolves to a persistent shell. One warning text per failure, in list order.
std::vector<std::string> relaunch(const fs::path& base, std::string_view owner,
                                  const std::vector<runtime::registry::RegisteredAdapter>& adapters,
                                  const fs::path& adapters_dir, bool close, bool relaunch);

}  // namespace zor::shellhost
