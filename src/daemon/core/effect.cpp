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
#include "platform/regfile.hpp"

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
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_fail(errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return parse(text);
}

IoResult<Replayed> EffectJournal::parse(std::string_view text) {
  Replayed r;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!env::is_utf8(line)) return io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
    // Without its line feed the last line is a torn write and counts for nothing.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "PENDING") {
      if (auto k = parse_key(w); k && !r.done.count(*k)) r.pending.insert(*k);
    } else if (w[0] == "DONE") {
      if (auto k = parse_key(w)) {
        r.pending.erase(*k);
        r.done.insert(*k);
      }
    }
  }
  return r;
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
  auto state = replay(path);
  if (!state) return io_fail(state.error());
  return std::shared_ptr<EffectJournal>(new EffectJournal(path, std::move(*state), std::move(file)));
}

IoResult<void> EffectJournal::append_line(std::string_view text) {
  std::string line;
  // A line a failed write left torn is closed as a comment first, so it cannot swallow this one.
  if (torn_) line = "#\n";
  line.append(text);
  line.push_back('\n');
  torn_ = true;
  if (auto ok = write_whole(file_.get(), line); !ok) return ok;
  torn_ = false;
  return sync(file_.get());
}

IoResult<bool> EffectJournal::run(uint64_t scope, uint64_t op_id, EffectKind kind, const Effect& effect) {
  const Key key{scope, op_id};
  const bool durable = is_durable(kind);
  {
    std::unique_lock lock(mu_);
    // Two runs of one key never both perform it: the later one waits for the running one and then
    // answers as for a done key, or runs the effect itself when the first failed.
    key_finished_.wait(lock, [&] { return running_.count(key) == 0; });
    if (done_.count(key)) return true;
    if (durable) {
      if (auto ok = append_line(fmt::format("PENDING {} {} {}", scope, op_id, name(kind))); !ok) return io_fail(ok.error());
    }
    pending_.insert(key);
    running_.insert(key);
  }

  IoResult<void> outcome = tl::unexpected(IoError(IoKind::Other, "effect did not run"));
  try {
    outcome = effect();
  } catch (...) {
    std::lock_guard lock(mu_);
    running_.erase(key);
    key_finished_.notify_all();
    throw;
  }

  std::lock_guard lock(mu_);
  running_.erase(key);
  key_finished_.notify_all();
  if (!outcome) return io_fail(outcome.error());
  if (durable) {
    if (auto ok = append_line(fmt::format("DONE {} {}", scope, op_id)); !ok) return io_fail(ok.error());
  }
  pending_.erase(key);
  done_.insert(key);
  return false;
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
