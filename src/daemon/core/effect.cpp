#include "daemon/core/effect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/lockfile.hpp"
#include "platform/regfile.hpp"
#include "store/atomic.hpp"

namespace zor::effect {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view w) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<Key> parse_key(const std::vector<std::string_view>& w) {
  if (w.size() < 3) return std::nullopt;
  auto scope = parse_u64(w[1]);
  auto op = parse_u64(w[2]);
  if (!scope || !op) return std::nullopt;
  return Key{*scope, *op};
}

IoResult<void> write_whole(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> sync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno_fail(errno);
  }
  return {};
}

// A last line without its line feed is a torn write. A byte that continues no keyword and no number
// keeps the fragment malformed for every later replay ("DONE 0 17" torn to "DONE 0 1" must never
// count); the file itself is never cut.
IoResult<void> close_torn_line(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_fail(errno);
  if (st.st_size == 0) return {};
  char last = 0;
  for (;;) {
    ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_fail(errno);
    return {};
  }
  if (last == '\n') return {};
  if (auto ok = write_whole(fd, "#\n"); !ok) return ok;
  return sync(fd);
}

// The whole file behind fd, read from its start.
IoResult<std::string> read_all(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_fail(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

enum class Record { Other, Pending, Done };

struct Line {
  std::string_view text;  // without its line feed
  Record record = Record::Other;
  Key key;
};

// Calls f for every whole line of text, in order. A line that is not UTF-8 stops the walk with an
// error; without its line feed the last line is a torn write and counts for nothing.
template <class F>
IoResult<void> for_each_line(std::string_view text, F&& f) {
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!env::is_utf8(line)) return io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
    Line l{.text = line};
    auto w = words(line);
    if (!w.empty() && (w[0] == "PENDING" || w[0] == "DONE")) {
      if (auto k = parse_key(w)) {
        l.record = w[0] == "DONE" ? Record::Done : Record::Pending;
        l.key = *k;
      }
    }
    f(l);
  }
}

void share_lock(int fd) {
  (void)lockfile::lock_fd(fd, lockfile::LockMode::Shared, lockfile::Wait::forever());
}

// Takes the journal's flock on fd: exclusive when no other journal holds the file (true), else
// shared once a compaction under way elsewhere has finished (false). A file system without flock
// gives false, and the journal goes on unlocked as before.
bool lock_file(int fd) {
  auto alone = lockfile::lock_fd(fd, lockfile::LockMode::Exclusive, lockfile::Wait::none());
  if (alone) return true;
  if (alone.error().kind() == IoKind::TimedOut) share_lock(fd);
  return false;
}

// False once a compaction elsewhere has renamed a new file over the one fd reads.
bool still_linked(int fd) {
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

}  // namespace

std::string_view name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty: return "pty";
    case EffectKind::Spool: return "spool";
    case EffectKind::Registry: return "registry";
    case EffectKind::NetDial: return "net-dial";
    case EffectKind::NetSend: return "net-send";
  }
  return "pty";
}

bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

IoResult<Replayed> EffectJournal::replay(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Replayed{};
    return errno_fail(errno);
  }
  auto text = read_all(fd.get());
  if (!text) return io_fail(text.error());
  return parse(*text);
}

IoResult<Replayed> EffectJournal::parse(std::string_view text) {
  Replayed r;
  auto ok = for_each_line(text, [&](const Line& line) {
    if (line.record == Record::Pending && !r.done.count(line.key)) r.pending.insert(line.key);
    if (line.record == Record::Done) {
      r.pending.erase(line.key);
      r.done.insert(line.key);
    }
  });
  if (!ok) return io_fail(ok.error());
  return r;
}

std::string EffectJournal::compacted(std::string_view text, const Replayed& state) {
  std::string out;
  KeySet kept_done, kept_pending;
  // The text parsed once already, so no line fails now.
  (void)for_each_line(text, [&](const Line& line) {
    bool keep = (line.record == Record::Done && state.done.count(line.key) && kept_done.insert(line.key).second) ||
                (line.record == Record::Pending && state.pending.count(line.key) &&
                 kept_pending.insert(line.key).second);
    if (!keep) return;
    out.append(line.text);
    out.push_back('\n');
  });
  return out;
}

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const fs::path& path) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = dirs::create_all(parent); !made) return io_fail(made.error());
  }
  // A link planted at the path would have the journal appended to its target.
  auto opened = regfile::open(path, O_RDWR | O_APPEND | O_CREAT);
  if (!opened) return io_fail(opened.error());
  UniqueFd file = std::move(*opened);
  if (auto ok = close_torn_line(file.get()); !ok) return io_fail(ok.error());
  // Each opener replays the file it holds locked. A compaction elsewhere that renamed a new file over
  // this one while we waited for the lock leaves this one unlinked: open the new file instead.
  const bool alone = lock_file(file.get());
  if (!still_linked(file.get())) return open(path);
  auto text = read_all(file.get());
  if (!text) return io_fail(text.error());
  auto state = parse(*text);
  if (!state) return io_fail(state.error());
  if (alone) {
    // The file grows with every durable effect ever run; only its last word on each key matters.
    // A failed compaction keeps the long file, which replays the same.
    if (std::string shorter = compacted(*text, *state); shorter.size() < text->size()) {
      (void)atomic::write_atomic(path, shorter);
    }
    if (!still_linked(file.get())) {
      file.reset();
      return open(path);
    }
    // Not atomic: another opener may compact in between, which the check below sees.
    share_lock(file.get());
    if (!still_linked(file.get())) return open(path);
  }
  return std::shared_ptr<EffectJournal>(new EffectJournal(path, std::move(*state), std::move(file)));
}

IoResult<void> EffectJournal::flush(const Batch& batch, bool& torn) {
  std::string closed;
  std::string_view bytes = batch.bytes;
  // A line a failed write left torn is closed as a comment first, so it cannot swallow these.
  if (torn) {
    closed = "#\n" + batch.bytes;
    bytes = closed;
  }
  torn = true;
  if (auto ok = write_whole(file_.get(), bytes); !ok) return ok;
  torn = false;
  return sync(file_.get());
}

IoResult<void> EffectJournal::append_line(std::unique_lock<std::mutex>& lock, std::string_view text) {
  if (!filling_) filling_ = std::make_shared<Batch>();
  std::shared_ptr<Batch> mine = filling_;
  mine->bytes.append(text);
  mine->bytes.push_back('\n');
  while (!mine->finished) {
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // No flush under way, so mine is still the batch being filled: this caller writes it, with
    // every line that joined it meanwhile.
    std::shared_ptr<Batch> batch = std::move(filling_);
    filling_.reset();
    flushing_ = true;
    bool torn = torn_;
    lock.unlock();
    IoResult<void> outcome = flush(*batch, torn);
    lock.lock();
    torn_ = torn;
    batch->outcome = std::move(outcome);
    batch->finished = true;
    flushing_ = false;
    flushed_.notify_all();
  }
  return mine->outcome;
}

IoResult<bool> EffectJournal::run(uint64_t scope, uint64_t op_id, EffectKind kind, const Effect& effect) {
  const Key key{scope, op_id};
  const bool durable = is_durable(kind);
  std::unique_lock lock(mu_);
  // Two runs of one key never both perform it: the later one waits for the running one and then
  // answers as for a done key, or runs the effect itself when the first failed. A key stays running
  // until its DONE line is on disk or failed.
  key_finished_.wait(lock, [&] { return running_.count(key) == 0; });
  if (done_.count(key)) return true;
  running_.insert(key);
  auto finish = [&](std::optional<IoError> error) -> IoResult<bool> {
    running_.erase(key);
    key_finished_.notify_all();
    if (error) return io_fail(std::move(*error));
    pending_.erase(key);
    done_.insert(key);
    return false;
  };
  if (durable) {
    if (auto ok = append_line(lock, fmt::format("PENDING {} {} {}", scope, op_id, name(kind))); !ok)
      return finish(ok.error());
  }
  pending_.insert(key);
  lock.unlock();

  IoResult<void> outcome = tl::unexpected(IoError(IoKind::Other, "effect did not run"));
  try {
    outcome = effect();
  } catch (...) {
    lock.lock();
    running_.erase(key);
    key_finished_.notify_all();
    throw;
  }

  lock.lock();
  if (!outcome) return finish(outcome.error());
  if (durable) {
    if (auto ok = append_line(lock, fmt::format("DONE {} {}", scope, op_id)); !ok) return finish(ok.error());
  }
  return finish(std::nullopt);
}

bool EffectJournal::is_done(Key k) const {
  std::lock_guard lock(mu_);
  return done_.count(k) != 0;
}

bool EffectJournal::is_pending(Key k) const {
  std::lock_guard lock(mu_);
  return pending_.count(k) != 0;
}

}  // namespace zor::effect
