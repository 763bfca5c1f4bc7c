/*
 * Endpoint messages reach a session's terminal through a helper binary that turns text into key
 * commands. deliver_endpoint_input queues a job, and the worker sends its text to the binary and
 * passes the returned keys to the InputSink until a commit or the deadline. Meanwhile
 * dispatch_input lets operator bytes collect in the floor, which is flushed before the next job
 * starts. A failed send or a missing commit faults the translation for good, and later messages
 * are written raw.
 */
#include "daemon/core/inject.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "store/roster.hpp"
#include "proto/unicode.hpp"
#include "daemon/base/trace.hpp"

namespace zor::inject {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultCommitDeadline{5000};
// Deadlines and delays are capped here (about 31 years) so that adding them to the steady clock's
// nanoseconds cannot overflow; no binary can tell the cap from a longer wait.
constexpr uint64_t kLongestMs = 1'000'000'000'000;


// The worker's and the floor flush's lines are printed whatever the WEDGE_TRACE switch says.
using broker::trace;

// Raw input that the session's queue refused is gone; say so rather than drop it silently.
void write_raw(const std::string& endpoint, std::string_view bytes, const InputSink& input) {
  if (!input(bytes)) {
    diag::line(fmt::format("ENDPOINT_INJECT:{} ({} bytes refused by the input queue — dropped)", endpoint,
                            bytes.size()));
  }
}

}  // namespace

// The worker thread's state; the thread owns it through a shared_ptr.
struct Worker {
  std::string endpoint;
  InputSink input;
  std::shared_ptr<translation::TranslationBinary> binary;
  std::shared_ptr<InjectFloor> floor;
  channel::Receiver<Job> job_rx;
  translation::CmdReceiver cmd_rx;
  std::shared_ptr<std::atomic<bool>> faulted;

  // After a fault nothing more goes to the binary: the jobs still queued are typed raw, in order.
  void fault(std::string_view reason) {
    // The channel is closed before the flag is set. A sender that still reads the flag as false
    // then has its send refused and writes the bytes raw itself, so relaxed ordering on the flag
    // is enough.
    auto left = job_rx.close();
    faulted->store(true, std::memory_order_relaxed);
    diag::line(fmt::format("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject", reason));
    for (const Job& job : left) write_raw(endpoint, job.bytes, input);
    translation::terminate(*binary);
  }

  // One injection; false when it faulted.
  bool inject(const Job& job) {
    // Commands left from an earlier injection are discarded first; a stale commit would otherwise
    // end this one before its text was typed.
    while (cmd_rx.try_recv()) {
    }
    // The floor opens before the text is sent, because the binary may answer at once and operator
    // bytes must not land between its keys.
    floor->open();
    trace("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");
    auto bound = inject_commit_deadline();
    if (!translation::send(*binary, translation::Event{job.text}, bound)) {
      flush_inject_floor(*floor, input);
      fault("stdin write failed");
      return false;
    }
    // The wait for the commit gets its own full bound, counted from the end of the send. It covers
    // the whole command sequence, so a steady stream of keys cannot extend it.
    const auto deadline = Clock::now() + bound;
    bool committed = false;
    for (;;) {
      auto now = Clock::now();
      auto remaining = deadline > now ? deadline - now : Clock::duration::zero();
      // With a configured deadline of 0 ms the first pass already stops here, and the injection
      // faults.
      if (remaining == Clock::duration::zero()) {
        trace("inject_worker: DEADLINE elapsed (no commit) → break → flush+fault");
        break;
      }
      translation::KeyCmd cmd;
      auto got = cmd_rx.recv_for(remaining, cmd);
      if (got != channel::RecvStatus::Ok) {
        trace(fmt::format("inject_worker: cmd_rx ended ({}) → no commit → flush+fault",
                          got == channel::RecvStatus::Timeout ? "Timeout" : "Disconnected"));
        break;
      }
      if (auto* k = std::get_if<translation::KeyCmd::Key>(&cmd.cmd)) {
        if (auto bytes = translation::key_bytes(k->key)) (void)input(*bytes);
      } else if (auto* t = std::get_if<translation::KeyCmd::Text>(&cmd.cmd)) {
        (void)input(t->text);
      } else if (auto* d = std::get_if<translation::KeyCmd::Delay>(&cmd.cmd)) {
        // A delay is cut to the time left: 4900 ms into a 5000 ms deadline, a 300 ms delay sleeps
        // about 100 ms and the next pass gives up. If the deadline has already passed, left is
        // negative and no sleep happens.
        auto left = deadline - Clock::now();
        auto want = std::chrono::duration_cast<Clock::duration>(
            std::chrono::milliseconds(static_cast<int64_t>(std::min(d->delay_ms, kLongestMs))));
        auto nap = std::min<Clock::duration>(want, left);
        if (nap > Clock::duration::zero()) std::this_thread::sleep_for(nap);
      } else {
        trace("inject_worker: COMMIT received → flush+release");
        committed = true;
        break;
      }
    }
    // This runs with or without a commit, and before fault, so held operator bytes precede the
    // queued jobs that fault writes raw and the floor is closed by then.
    flush_inject_floor(*floor, input);
    if (!committed) {
      fault("no {commit} within INJECT_COMMIT_DEADLINE");
      return false;
    }
    return true;
  }

  // Jobs run one at a time, so two injections never share the floor. After a fault the binary has
  // already been terminated, hence the plain return.
  void run() {
    while (auto job = job_rx.recv()) {
      if (!inject(*job)) return;
    }
    translation::terminate(*binary);
  }
};

void InjectFloor::open() {
  std::lock_guard lock(mu_);
  buffer_.clear();
  open_ = true;
}

// The check and the append share one lock, so bytes cannot be added to a floor that has just been
// closed and would not be flushed.
bool InjectFloor::offer(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!open_) return false;
  buffer_.append(bytes);
  return true;
}

// Closing requires an empty buffer under the same lock, which keeps operator input in order. If
// "ab" is taken and "c" arrives while it is being written, the next pass takes "c" and the one
// after that closes the floor.
std::optional<std::string> InjectFloor::take_or_close() {
  std::lock_guard lock(mu_);
  if (buffer_.empty()) {
    open_ = false;
    return std::nullopt;
  }
  return std::exchange(buffer_, std::string());
}

bool InjectFloor::is_open() {
  std::lock_guard lock(mu_);
  return open_;
}

// from_chars accepts no leading '+', so it is removed by hand, and the digit check then rejects
// "++5". "+250" gives 250 ms; "250ms" leaves unread characters and a number too large for 64 bits
// fails, so both give the default.
std::chrono::milliseconds inject_commit_deadline() {
  auto v = env::get("ZOR_INJECT_COMMIT_DEADLINE_MS");
  if (!v) return kDefaultCommitDeadline;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return kDefaultCommitDeadline;
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec != std::errc() || end != s.data() + s.size()) return kDefaultCommitDeadline;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kLongestMs)));
}

// A null translation buffers nothing. The faulted flag needs no check here, since the worker
// closes the floor before it faults.
bool dispatch_input(const Translation* t, std::string_view bytes) {
  bool buffered = t != nullptr && t->floor->offer(bytes);
  if (zor::broker::wedge_trace_enabled()) {
    trace(fmt::format(
        "dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)",
        bytes.size(), buffered));
  }
  return buffered;
}

void notify_input(const Translation* t) {
  if (t == nullptr || t->faulted->load(std::memory_order_relaxed)) return;
  (void)translation::send(*t->binary, translation::Input{});
}

void deliver_endpoint_input(const std::string& endpoint, std::string bytes, const Translation* t,
                            const InputSink& input) {
  if (t != nullptr && !t->faulted->load(std::memory_order_relaxed)) {
    size_t n = bytes.size();
    // Braced initialisers are evaluated left to right, so the text is made from bytes before bytes
    // is moved into the job.
    Job job{unicode::lossy_utf8(bytes), std::move(bytes)};
    if (t->job_tx.send(std::move(job))) {
      diag::line(fmt::format("ENDPOINT_INJECT:{} ({} bytes → translation binary)", endpoint, n));
      return;
    }
    // The worker has ended since the flag was read: the job came back untouched, type it raw.
    bytes = std::move(job.bytes);
  }
  diag::line(fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)", endpoint,
                          bytes.size()));
  write_raw(endpoint, bytes, input);
}

void flush_inject_floor(InjectFloor& floor, const InputSink& input) {
  size_t total = 0;
  while (auto bytes = floor.take_or_close()) {
    total += bytes->size();
    (void)input(*bytes);
  }
  trace(fmt::format(
      "flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was buffered/flushed)",
      total));
}

}  // namespace zor::inject

namespace zor::translation {

// Null means raw injection: dispatch_input, notify_input and deliver_endpoint_input all accept a
// null translation.
std::shared_ptr<inject::Translation> start(tasks::TaskGroup& tasks, const std::string& endpoint,
                                           inject::InputSink input, const std::string& program) {
  auto [cmd_tx, cmd_rx] = channel::make<KeyCmd>();
  auto binary = spawn_binary(tasks, program, std::move(cmd_tx));
  if (!binary) {
    diag::line(
        fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject", program, binary.error().message()));
    return nullptr;
  }
  (void)send(**binary, Init{endpoint, roster::default_label().value_or("")}, inject::inject_commit_deadline());

  auto [job_tx, job_rx] = channel::make<inject::Job>();
  auto t = std::make_shared<inject::Translation>();
  t->job_tx = std::move(job_tx);
  t->floor = std::make_shared<inject::InjectFloor>();
  t->binary = *binary;
  t->faulted = std::make_shared<std::atomic<bool>>(false);
  // The worker shares the floor, the binary and the flag but not the Translation itself, so it
  // does not keep the sending end of its own job channel alive.
  auto worker = std::make_shared<inject::Worker>(inject::Worker{endpoint, std::move(input), t->binary, t->floor,
                                                                std::move(job_rx), std::move(cmd_rx), t->faulted});
  if (!tasks.spawn("inject-worker", [worker] { worker->run(); })) {
    // Without its worker the translation could never type; the session injects raw instead.
    diag::line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: no thread for the inject worker — degrading to raw inject",
                            program));
    return nullptr;
  }
  return t;
}

}  // namespace zor::translation
