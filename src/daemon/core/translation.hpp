// The translation binary: a child that turns messages for a session's agent into keystrokes. We
// write one compact JSON record per line to its standard input ("init", "event", "input") and read
// key commands back from its standard output, one JSON object per line, on a reader thread of the
// binary's own that feeds the command channel.
//
// A TranslationBinary is shared by the session's Translation and its inject worker; any thread may
// send records. Its standard input is non-blocking, so no sender waits on a binary that stopped
// reading for longer than the bound it passes in. Lock order: the stdin and child mutexes are
// leaves and never held together. Dropping the last reference terminates the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "daemon/core/channel.hpp"
#include "platform/deadline_mutex.hpp"
#include "platform/fd.hpp"
#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "platform/taskgroup.hpp"

namespace zor::translation {

// Records to the binary, tagged by "type" (always the first key).
struct Init {
  std::string endpoint_id;
  std::string node;
};
struct Event {
  std::string envelope;
};
struct Input {};
using ToBinary = std::variant<Init, Event, Input>;

// The record as one compact JSON text, without the line feed.
std::string to_json_text(const ToBinary& record);

// A command from the binary, chosen by the field it carries; tried in declaration order.
struct KeyCmd {
  struct Key {
    std::string key;
  };
  struct Text {
    std::string text;
  };
  struct Delay {
    uint64_t delay_ms = 0;
  };
  struct Commit {
    bool commit = false;
  };
  std::variant<Key, Text, Delay, Commit> cmd;
};

// Reads one trimmed line. A variant whose own field is repeated, missing or of the wrong type fails
// and the next is tried; no variant gives "data did not match any variant of untagged enum KeyCmd";
// text that is not JSON gives the JSON reader's syntax error.
tl::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line);

// The bytes a key name types, or nothing for an unknown name.
std::optional<std::string> key_bytes(std::string_view name);
// The control byte for the (lower-case) text after "ctrl+" or "c-", or nothing.
std::optional<uint8_t> ctrl_byte(std::string_view rest);

using CmdSender = channel::Sender<KeyCmd>;
using CmdReceiver = channel::Receiver<KeyCmd>;

// How long a child may take to exit after its input closes before it is killed.
inline constexpr std::chrono::milliseconds kTerminateGrace{500};

class TranslationBinary {
 public:
  TranslationBinary(const TranslationBinary&) = delete;
  TranslationBinary& operator=(const TranslationBinary&) = delete;
  ~TranslationBinary();

  uint32_t pid() const { return pid_; }
  // How the child ended once terminate has reaped it.
  std::optional<process::ExitStatus> reaped_status();

 private:
  friend tl::expected<std::shared_ptr<TranslationBinary>, IoError> spawn_binary(tasks::TaskGroup&,
                                                                                const std::string&, CmdSender);
  friend IoResult<void> send(TranslationBinary&, const ToBinary&, std::chrono::milliseconds);
  friend void close_stdin(TranslationBinary&);
  friend void terminate(TranslationBinary&, std::chrono::milliseconds);
  TranslationBinary(process::Child child, UniqueFd stdin_fd);

  uint32_t pid_;
  DeadlineMutex stdin_mu_;  // leaf; guards stdin_
  UniqueFd stdin_;             // our non-blocking write end; invalid once closed
  std::mutex child_mu_;        // leaf; guards child_ and status_
  std::optional<process::Child> child_;
  std::optional<process::ExitStatus> status_;
};

// Starts the program (a bare name is looked up on PATH) with no arguments, our environment and
// working directory, stdin and stdout piped and stderr inherited, and its stdout reader thread in
// tasks.
tl::expected<std::shared_ptr<TranslationBinary>, IoError> spawn_binary(tasks::TaskGroup& tasks,
                                                                       const std::string& program, CmdSender cmds);

// Writes one record and its line feed. After close this succeeds without writing. An "input" record
// is written whole or not at all: a full pipe drops it with a WouldBlock error. Any other record is
// written as far as the pipe takes it and then waits for room at most room_wait; when that runs out
// the error is TimedOut and the input is closed, since the binary now holds a torn line.
IoResult<void> send(TranslationBinary& binary, const ToBinary& record,
                    std::chrono::milliseconds room_wait = std::chrono::milliseconds{0});

// Closes the child's standard input; a second call does nothing.
void close_stdin(TranslationBinary& binary);

// Closes input, gives the child the grace to exit, then kills its process group; reaps it. A
// second call does nothing.
void terminate(TranslationBinary& binary, std::chrono::milliseconds grace = kTerminateGrace);

// The stdout reader thread's body: one KeyCmd per line into cmds, until end of stream, a read error,
// a line that is not UTF-8, or the receiver going away.
void read_key_cmds(UniqueFd out, CmdSender cmds);

}  // namespace zor::translation
