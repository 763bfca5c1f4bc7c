// Shell line delivery: lines for a hosted shell wait in the spool of the shell's folder
// (<base>/<owner>/shells/<name>/spool.db); a shell running as a broker session has them written
// into its input one at a time, each acknowledged by the broker before the next is sent and before
// its row is marked delivered. Each row's id is its input op id, so the broker's effect journal
// writes a row into a session at most once however often delivery is retried.
//
// Synchronous on the caller's thread: one broker connection for the call's duration, no time limit
// of its own on the acknowledgements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "daemon/host/hosterror.hpp"
#include "platform/expected.hpp"

namespace zor::shellchan {

namespace fs = std::filesystem;

// One failed step of a delivery, as one text ("broker connect: ...").
using ChanError = hosterror::HostError<struct ShellChanModule>;

template <class T>
using ChanResult = Expected<T, ChanError>;

// "<owner>/shells/<name>": the endpoint of a broker-mode shell's session.
std::string shell_address(std::string_view owner, std::string_view name);

// Spools one line for the shell with an empty sender id.
ChanResult<void> spool_for_shell(const fs::path& base, std::string_view owner, std::string_view name,
                                 std::string_view line);

// Makes sure this home's daemon runs, then delivers through its broker socket.
ChanResult<uint64_t> flush_to_shell(const fs::path& base, std::string_view owner, std::string_view name);

// Writes the shell's pending lines, each body plus one LF, into the broker session whose endpoint
// is the shell's address; answers how many were delivered. Without pending lines no connection is
// made. A failure ends the delivery: rows acknowledged before it stay delivered, the rest pending.
ChanResult<uint64_t> deliver(std::string_view broker_socket, const fs::path& base, std::string_view owner,
                             std::string_view name);

}  // namespace zor::shellchan
