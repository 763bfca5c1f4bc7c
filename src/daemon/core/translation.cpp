/*
 * Runs a child program and carries lines between it and this process: JSON records go down its
 * standard input and key commands come back from its standard output. spawn_binary makes both
 * pipes, starts the child and gives the read end to a thread running read_key_cmds, which parses
 * lines with parse_key_cmd and feeds the command channel. send writes records under stdin_mu_;
 * terminate closes the input first, then waits for or kills the child under child_mu_. key_bytes
 * turns a key's name into the bytes to type and touches no shared state.
 */
#include "daemon/core/translation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "proto/fields.hpp"
#include "proto/unicode.hpp"

namespace zor::translation {

namespace {

using Json = fields::Json;
using Clock = std::chrono::steady_clock;

// A notice waits this long for another record's write to finish; longer means a writer is waiting
// for room in a full pipe, where the notice would not fit anyway.
constexpr std::chrono::milliseconds kNoticeLockWait{20};
// How long the end of the binary waits for what it killed to exit.
constexpr std::chrono::milliseconds kEndWait{5000};

// This table and the three after it are built on first use and never destroyed, so a reader thread
// still running at process exit can use them.
const fields::Table<KeyCmd::Key>& key_table() {
  static const auto& t = *new fields::Table<KeyCmd::Key>("Key", {fields::field("key", &KeyCmd::Key::key)}, false);
  return t;
}
const fields::Table<KeyCmd::Text>& text_table() {
  static const auto& t = *new fields::Table<KeyCmd::Text>("Text", {fields::field("text", &KeyCmd::Text::text)}, false);
  return t;
}
const fields::Table<KeyCmd::Delay>& delay_table() {
  static const auto& t = *new fields::Table<KeyCmd::Delay>("Delay", {fields::field("delay_ms", &KeyCmd::Delay::delay_ms)},
                                              false);
  return t;
}
const fields::Table<KeyCmd::Commit>& commit_table() {
  static const auto& t = *new fields::Table<KeyCmd::Commit>("Commit", {fields::field("commit", &KeyCmd::Commit::commit)},
                                               false);
  return t;
}

// Changes only A to Z; bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// key_bytes compares these with lower-cased input, so a name added with a capital letter would
// never match.
constexpr std::array<NamedKey, 25> kNamedKeys{{
    {"enter", "\r"},         {"return", "\r"},        {"cr", "\r"},
    {"newline", "\n"},       {"lf", "\n"},            {"tab", "\t"},
    {"esc", "\x1b"},         {"escape", "\x1b"},      {"backspace", "\x7f"},
    {"bs", "\x7f"},          {"space", " "},          {"up", "\x1b[A"},
    {"down", "\x1b[B"},      {"right", "\x1b[C"},     {"left", "\x1b[D"},
    {"home", "\x1b[H"},      {"end", "\x1b[F"},       {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},     {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"},   {"del", "\x1b[3~"},      {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

// Wraps whatever errno it is given, EAGAIN for a dropped notice included, not just errors of a
// closed pipe.
IoError closed_error(int err) { return IoError::from_errno(err, "translation binary stdin"); }

}  // namespace


std::string to_json_text(const ToBinary& record) {
  Json j = Json::object();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Init>) {
          j["type"] = "init";
          j["endpoint_id"] = r.endpoint_id;
          j["node"] = r.node;
        } else if constexpr (std::is_same_v<R, Event>) {
          j["type"] = "event";
          j["envelope"] = r.envelope;
        } else {
          j["type"] = "input";
        }
      },
      record);
  return fields::dump(j);
}

// The tables are tried in turn and the first that reads wins: {"key":5,"text":"x"} fails as Key
// because of the number and becomes Text. The scope stays alive across the reads, since the tables
// need the repeated fields the parser noted.
tl::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
  auto parsed = fields::detail::parse_tracking(line);
  if (!parsed) return tl::unexpected(parsed.error().text);
  fields::detail::RepeatScope scope(parsed->repeats);
  const Json& v = parsed->value;
  if (auto k = key_table().read(v)) return KeyCmd{std::move(*k)};
  if (auto t = text_table().read(v)) return KeyCmd{std::move(*t)};
  if (auto d = delay_table().read(v)) return KeyCmd{*d};
  if (auto c = commit_table().read(v)) return KeyCmd{*c};
  return tl::unexpected(std::string("data did not match any variant of untagged enum KeyCmd"));
}

// Letters keep their low five bits: 'c' is 0x63, so it gives 0x03. Text longer than one character
// is refused, except the word "space".
std::optional<uint8_t> ctrl_byte(std::string_view rest) {
  if (rest == "space") return 0x00;
  if (rest.empty()) return std::nullopt;
  size_t pos = 0;
  char32_t c = unicode::next(rest, pos);
  if (pos != rest.size()) return std::nullopt;
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c & 0x1f);
  switch (c) {
    case '@': return 0x00;
    case '[': return 0x1b;
    case '\\': return 0x1c;
    case ']': return 0x1d;
    case '^': return 0x1e;
    case '_': return 0x1f;
    case '?': return 0x7f;
    default: return std::nullopt;
  }
}

// Names and the ctrl prefixes match in any ASCII case, so "C-C" gives 0x03. Once a prefix matched,
// a bad remainder is final: "ctrl+foo" and a bare "c-" give nothing.
std::optional<std::string> key_bytes(std::string_view name) {
  std::string_view trimmed = unicode::trim(name);
  std::string lowered = lower_ascii(trimmed);
  for (const auto& k : kNamedKeys) {
    if (k.name == lowered) return std::string(k.bytes);
  }
  std::string_view l = lowered;
  std::optional<std::string_view> rest;
  if (l.starts_with("ctrl+")) {
    rest = l.substr(5);
  } else if (l.starts_with("c-")) {
    rest = l.substr(2);
  }
  if (rest) {
    auto b = ctrl_byte(*rest);
    if (!b) return std::nullopt;
    return std::string(1, static_cast<char>(*b));
  }
  if (!trimmed.empty()) {
    size_t pos = 0;
    (void)unicode::next(trimmed, pos);
    // A lone character types itself, taken from the text before lower-casing so that "A" stays
    // "A". A blank name was trimmed to nothing and is unknown.
    if (pos == trimmed.size()) return std::string(trimmed);
  }
  return std::nullopt;
}

// pid_ is declared before child_, so the pid is read before child is moved from; keep that member
// order.
TranslationBinary::TranslationBinary(process::Child child, UniqueFd stdin_fd)
    : pid_(static_cast<uint32_t>(child.pid())), stdin_(std::move(stdin_fd)), child_(std::move(child)) {}

TranslationBinary::~TranslationBinary() { terminate(*this); }

// terminate holds child_mu_ while it waits, so a call made meanwhile blocks until the child is
// reaped.
std::optional<process::ExitStatus> TranslationBinary::reaped_status() {
  std::lock_guard lock(child_mu_);
  return status_;
}

tl::expected<std::shared_ptr<TranslationBinary>, IoError> spawn_binary(tasks::TaskGroup& tasks,
                                                                       const std::string& program, CmdSender cmds) {
  auto in = process::make_pipe();
  if (!in) return tl::unexpected(in.error());
  auto out = process::make_pipe();
  if (!out) return tl::unexpected(out.error());

  process::Spec spec;
  spec.program = program;
  spec.search_path = true;
  spec.in = process::Stdio::fd(in->first.get());
  spec.out = process::Stdio::fd(out->second.get());
  auto child = process::spawn(spec);
  if (!child) return tl::unexpected(child.error());
  // The child has its own copies of these ends. Keeping the write end of its output open here
  // would stop the reader from ever seeing end of stream.
  in->first.reset();
  out->second.reset();

  // Only our end is non-blocking: the pipe's two ends are separate open files.
  int fl = ::fcntl(in->second.get(), F_GETFL);
  if (fl < 0 || ::fcntl(in->second.get(), F_SETFL, fl | O_NONBLOCK) < 0) {
    int err = errno;
    // No TranslationBinary owns the child yet, so it has to be killed and reaped here.
    process::Child* started = &*child;
    (void)process::kill_sessions(std::span(&started, 1), Clock::now() + kEndWait);
    (void)child->wait();
    return tl::unexpected(IoError::from_errno(err, "translation binary stdin"));
  }

  std::shared_ptr<TranslationBinary> b(new TranslationBinary(std::move(*child), std::move(in->second)));
  // The thread gets the pipe end and the sender but no reference to b; holding one would keep the
  // last drop from ending the child.
  if (!tasks.spawn("key-cmd-reader", [out = std::move(out->first), cmds = std::move(cmds)]() mutable {
        read_key_cmds(std::move(out), std::move(cmds));
      })) {
    // b's destructor ends the child.
    return tl::unexpected(IoError(IoKind::Other, "no thread for the key command reader"));
  }
  return b;
}

IoResult<void> send(TranslationBinary& b, const ToBinary& record, std::chrono::milliseconds room_wait) {
  std::string line = to_json_text(record);
  line += '\n';
  const bool notice = std::holds_alternative<Input>(record);

  std::unique_lock lock(b.stdin_mu_, std::defer_lock);
  if (notice) {
    if (!lock.try_lock_for(kNoticeLockWait)) return io_fail(closed_error(EAGAIN));
  } else {
    lock.lock();
  }
  if (!b.stdin_.valid()) return {};

  // room_wait counts from here, with the lock already held. The default of zero means a full pipe
  // fails the record at once.
  const auto deadline = Clock::now() + room_wait;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(b.stdin_.get(), line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // A notice is shorter than PIPE_BUF, so the pipe took all of it or none.
      if (notice) return io_fail(closed_error(err));
      // Rounded up, so 0.3 ms left still polls for 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // With nothing written the pipe is still at a line boundary, so the input stays open for
        // later records.
        if (done > 0) b.stdin_.reset();
        return io_fail(IoError(IoKind::TimedOut, "translation binary stopped reading its input"));
      }
      pollfd p{b.stdin_.get(), POLLOUT, 0};
      // A timeout or a signal falls through to another write, which settles whether there is room
      // and then whether the deadline has passed.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX))) < 0 && errno != EINTR) {
        return io_fail(closed_error(errno));
      }
      continue;
    }
    return io_fail(closed_error(n < 0 ? err : EIO));
  }
  return {};
}

void close_stdin(TranslationBinary& b) {
  std::lock_guard lock(b.stdin_mu_);
  b.stdin_.reset();
}

// Closing the input comes first, because end of input is what asks the child to leave, and it is
// done before child_mu_ is taken so that the two locks never overlap.
void terminate(TranslationBinary& b, std::chrono::milliseconds grace) {
  close_stdin(b);
  std::lock_guard lock(b.child_mu_);
  if (!b.child_) return;
  // An error from the wait is treated like a child that did not exit: both lead to the kill.
  auto exited = b.child_->wait_for(grace);
  if (exited && *exited) {
    b.status_ = **exited;
  } else {
    // Whatever it started goes with it, as everything a session runs does.
    process::Child* child = &*b.child_;
    (void)process::kill_sessions(std::span(&child, 1), Clock::now() + kEndWait);
    if (auto st = b.child_->wait()) b.status_ = *st;
  }
  // The empty child_ is what makes a second call return early.
  b.child_.reset();
}

// Bytes collect in pending until a line feed shows up, so a line may span several reads and one
// read may hold several lines. If "a\nb" arrives before the end of stream, "a" is handled at once
// and "b" once the end is seen.
void read_key_cmds(UniqueFd out, CmdSender cmds) {
  FdStream stream(std::move(out));
  std::string pending;
  std::array<std::byte, 4096> buf;
  bool eof = false;
  while (true) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos && !eof) {
      auto n = stream.read(buf);
      if (!n) {
        if (n.error().kind() == IoKind::Interrupted) continue;
        return;
      }
      if (*n == 0) {
        eof = true;
      } else {
        pending.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      continue;
    }
    if (nl == std::string::npos && pending.empty()) return;  // end of stream
    std::string line = nl == std::string::npos ? std::move(pending) : pending.substr(0, nl);
    pending = nl == std::string::npos ? std::string() : pending.substr(nl + 1);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (!env::is_utf8(line)) return;
    std::string_view trimmed = unicode::trim(line);
    if (trimmed.empty()) continue;
    auto cmd = parse_key_cmd(trimmed);
    if (!cmd) {
      // A line that does not parse is reported and skipped; the lines after it are still read.
      diag::line(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), trimmed));
      continue;
    }
    if (!cmds.send(std::move(*cmd))) return;
  }
}

}  // namespace zor::translation
