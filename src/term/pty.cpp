#include "term/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/env.hpp"

namespace zor::pty {

namespace {

constexpr const char* kDefaultTerm = "xterm-256color";

// The master side's input. Its descriptor is non-blocking: a full terminal is WouldBlock, and the
// input slot waits for room without its lock held.
class MasterWriter : public ByteWriter {
 public:
  explicit MasterWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult<size_t> write(std::span<const std::byte> buf) override {
    for (;;) {
      ssize_t n = ::write(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
  }
  // A terminal has no user-space buffer: every byte is with the kernel once write returns.
  IoResult<void> flush() override { return {}; }

 private:
  UniqueFd fd_;
};

IoResult<UniqueFd> dup_cloexec(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return errno_fail(errno);
  return UniqueFd(d);
}

// Writes what the writer takes without waiting: the count written, stopping at WouldBlock.
IoResult<size_t> write_now(ByteWriter& w, std::span<const std::byte> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = w.write(bytes.subspan(done));
    if (!n) {
      if (n.error().kind() == IoKind::WouldBlock) break;
      if (n.error().kind() == IoKind::Interrupted) continue;
      return io_fail(n.error());
    }
    if (*n == 0) return io_fail(IoError(IoKind::Other, "failed to write whole buffer"));
    done += *n;
  }
  return done;
}

winsize to_winsize(PtySize s) {
  winsize ws{};
  ws.ws_row = s.rows;
  ws.ws_col = s.cols;
  ws.ws_xpixel = s.pixel_width;
  ws.ws_ypixel = s.pixel_height;
  return ws;
}

}  // namespace

std::string SurfaceError::message() const {
  switch (kind_) {
    case Kind::Open: return fmt::format("failed to open a pty: {}", detail_);
    case Kind::Spawn: return fmt::format("failed to spawn a child under the pty: {}", detail_);
    case Kind::Io: return fmt::format("surface i/o failed: {}", detail_);
    case Kind::Kill: return detail_;
    case Kind::WriterTaken: return "the surface writer was already taken";
    case Kind::ReaderTaken: return "the surface reader was already taken";
  }
  return {};
}

PtySize pty_size(uint16_t rows, uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

WriterSlot::WriterSlot(std::unique_ptr<ByteWriter> writer, int ready_fd)
    : writer_(std::move(writer)), ready_fd_(ready_fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WriterSlot::note_input() {
  // Stored before the sleep flag is read, and the reader sets that flag before it reads the time
  // (both sequentially consistent): a reader going to sleep either sees this input or is woken.
  last_input_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (reader_asleep_.load() && wake_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

std::chrono::steady_clock::time_point WriterSlot::echo_watch_end() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_input_ns_.load())) +
         kEchoWatch;
}

bool WriterSlot::reader_sleeps() {
  reader_asleep_.store(true);
  if (echo_watch_end() <= std::chrono::steady_clock::now()) return true;
  reader_asleep_.store(false);
  return false;
}

void WriterSlot::clear_wake() const {
  uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
}

WriterSlot::Owed WriterSlot::write_owed_locked() {
  if (owed_.empty()) return Owed::Written;
  auto n = write_now(*writer_, std::as_bytes(std::span(owed_)));
  // A failed answer is dropped like any failed answer write.
  if (!n || *n == owed_.size()) {
    owed_.clear();
    note_owed_locked();
    (void)writer_->flush();
    return Owed::Written;
  }
  owed_.erase(0, *n);
  return Owed::Blocked;
}

IoResult<void> WriterSlot::wait_room() const {
  if (ready_fd_ < 0) return io_fail(IoError(IoKind::WouldBlock, "terminal input full"));
  for (;;) {
    pollfd p{ready_fd_, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    if (p.revents & POLLOUT) return {};
    // Hung up or failed: the next write would only report it, or spin.
    return errno_fail(EIO);
  }
}

IoResult<void> WriterSlot::write_chunk(std::span<const std::byte> bytes) {
  std::unique_lock lock(mu_);
  if (!mid_chunk_) {
    while (write_owed_locked() == Owed::Blocked) {
      lock.unlock();
      auto room = wait_room();
      lock.lock();
      if (!room) owed_.clear();
    }
    mid_chunk_ = true;
    note_owed_locked();
  }
  IoResult<void> result;
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = write_now(*writer_, bytes.subspan(done));
    if (!n) {
      result = io_fail(n.error());
      break;
    }
    done += *n;
    if (done == bytes.size()) break;
    lock.unlock();
    auto room = wait_room();
    lock.lock();
    if (!room) {
      result = io_fail(room.error());
      break;
    }
  }
  if (result) {
    if (auto ok = writer_->flush(); !ok) result = io_fail(ok.error());
  }
  mid_chunk_ = false;
  note_owed_locked();
  // Answers given meanwhile were held back for this chunk's sake; they go now.
  while (write_owed_locked() == Owed::Blocked) {
    lock.unlock();
    auto room = wait_room();
    lock.lock();
    if (!room) owed_.clear();
  }
  note_owed_locked();
  lock.unlock();
  if (done > 0) note_input();
  return result;
}

IoResult<size_t> WriterSlot::try_write_chunk(std::span<const std::byte> bytes) {
  IoResult<size_t> n;
  {
    std::lock_guard lock(mu_);
    if (mid_chunk_ || write_owed_locked() == Owed::Blocked) return size_t{0};
    n = write_now(*writer_, bytes);
    if (!n) return io_fail(n.error());
    if (*n < bytes.size()) {
      mid_chunk_ = true;
      note_owed_locked();
    } else if (auto ok = writer_->flush(); !ok) {
      return io_fail(ok.error());
    }
  }
  if (*n > 0) note_input();
  return n;
}

void WriterSlot::answer(std::span<const std::byte> bytes, uint64_t count) {
  std::lock_guard lock(mu_);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (mid_chunk_ || !owed_.empty()) {
    for (uint64_t i = 0; i < count; ++i) owed_.append(text);
    note_owed_locked();
    return;
  }
  // One write per answer, one flush for them all; what the terminal cannot take now is owed.
  uint64_t i = 0;
  for (; i < count; ++i) {
    auto n = write_now(*writer_, bytes);
    if (!n) return;  // a failed answer write is dropped
    if (*n < bytes.size()) {
      owed_.append(text.substr(*n));
      ++i;
      break;
    }
  }
  for (; i < count; ++i) owed_.append(text);
  note_owed_locked();
  (void)writer_->flush();
}

bool WriterSlot::owes_answers() const { return owes_.load(); }

void WriterSlot::write_owed() {
  std::lock_guard lock(mu_);
  if (!mid_chunk_) (void)write_owed_locked();
}

std::optional<IoResult<size_t>> PtyReader::read_ready(std::span<std::byte> buf) {
  ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return size_t{0};
  if (errno == EINTR || errno == EAGAIN) return std::nullopt;
  // The last holder of the child side closed it.
  if (errno == EIO) return size_t{0};
  return errno_fail(errno);
}

IoResult<size_t> PtyReader::read(std::span<std::byte> buf) {
  // Output that is there already is taken without a poll first, as a bare reader would; the
  // poll below, which also sees the surface go and owed answers find room, runs when the terminal
  // has nothing ready, and at least every kPollEvery reads, so a child that never pauses cannot
  // keep the reader from seeing the surface go.
  if (++reads_since_poll_ < kPollEvery && !(input_ && input_->owes_answers())) {
    if (auto r = read_ready(buf)) return *r;
  }
  reads_since_poll_ = 0;
  for (;;) {
    // Input went in moments ago: look for its echo until the watch ends, then poll, which also
    // sees the surface go however long input keeps coming.
    if (input_) {
      const auto end = input_->echo_watch_end();
      while (std::chrono::steady_clock::now() < end) {
        if (auto r = read_ready(buf)) return *r;
      }
    }
    // Owed answers have no chunk to carry them: this thread writes them when room appears.
    const bool owes = input_ && input_->owes_answers();
    const int wake = input_ ? input_->wake_fd() : -1;
    pollfd fds[3] = {{fd_.get(), static_cast<short>(owes ? POLLIN | POLLOUT : POLLIN), 0},
                     {released_->get(), POLLIN, 0},
                     {wake, POLLIN, 0}};
    // With input come in meanwhile, the poll only looks, and the watch goes on.
    const bool sleeps = !input_ || input_->reader_sleeps();
    const int rc = ::poll(fds, 3, sleeps ? -1 : 0);
    if (sleeps && input_) input_->reader_awake();
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    if (fds[1].revents != 0) return size_t{0};
    if (fds[2].revents != 0) input_->clear_wake();
    if (fds[0].revents & POLLOUT) input_->write_owed();
    if ((fds[0].revents & ~POLLOUT) == 0) continue;
    if (auto r = read_ready(buf)) return *r;
  }
}

SurfaceResult<std::shared_ptr<PtySurface>> PtySurface::open(const PtyCommand& command, PtySize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return tl::unexpected(SurfaceError::open(IoError::from_errno(errno).message()));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return tl::unexpected(SurfaceError::open(IoError::from_errno(errno).message()));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return tl::unexpected(SurfaceError::open(IoError::from_errno(rc).message()));
  winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0)
    return tl::unexpected(SurfaceError::open(IoError::from_errno(errno).message()));
  // Held until the child has its own, so the terminal is never without a child side meanwhile.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return tl::unexpected(SurfaceError::open(IoError::from_errno(errno).message()));
  // Sessions carry UTF-8: with IUTF8 the line editor's erase takes a whole character, not its last
  // byte.
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) != 0)
    return tl::unexpected(SurfaceError::open(IoError::from_errno(errno).message()));
  tio.c_iflag |= IUTF8;
  if (::tcsetattr(slave.get(), TCSANOW, &tio) != 0)
    return tl::unexpected(SurfaceError::open(IoError::from_errno(errno).message()));

  process::EnvList env = process::current_environment();
  process::env_set_all(env, command.env);
  bool has_term = env::is_set("TERM");
  for (const auto& kv : command.env) has_term = has_term || kv.first == "TERM";
  if (!has_term) process::env_set(env, "TERM", kDefaultTerm);

  process::Spec spec{
      .program = command.program,
      .args = command.args,
      .cwd = command.cwd,
      .env = std::move(env),
      // Opened in the child after setsid, so the terminal becomes its controlling terminal.
      .in = process::Stdio::path(name, O_RDWR),
      .out = process::Stdio::same_as(0),
      .err = process::Stdio::same_as(0),
      .new_session = true,
      .search_path = true,
  };
  auto child = process::spawn(spec);
  if (!child) return tl::unexpected(SurfaceError::spawn(child.error().message()));
  slave.reset();

  auto surface = std::shared_ptr<PtySurface>(new PtySurface());
  auto shared_child = std::make_shared<process::Child>(std::move(*child));
  pid_t pid = shared_child->pid();

  // A child that will never have a surface goes with its Child: its supervisor ends it all.
  auto fail_started = [&](std::string text) { return tl::unexpected(SurfaceError::io(std::move(text))); };
  auto reader_fd = dup_cloexec(master.get());
  if (!reader_fd) return fail_started(reader_fd.error().message());
  auto writer_fd = dup_cloexec(master.get());
  if (!writer_fd) return fail_started(writer_fd.error().message());
  // The flag belongs to the terminal's one open description, so the reader's descriptor shares
  // it; the reader polls before every read and takes EAGAIN as "poll again".
  if (int fl = ::fcntl(writer_fd->get(), F_GETFL);
      fl < 0 || ::fcntl(writer_fd->get(), F_SETFL, fl | O_NONBLOCK) != 0)
    return fail_started(IoError::from_errno(errno).message());
  auto released = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!released->valid()) return fail_started(IoError::from_errno(errno).message());

  const int ready_fd = writer_fd->get();
  surface->master_ = std::move(master);
  surface->writer_ =
      std::make_shared<WriterSlot>(std::make_unique<MasterWriter>(std::move(*writer_fd)), ready_fd);
  surface->reader_ = std::make_unique<PtyReader>(std::move(*reader_fd), released, surface->writer_);
  surface->child_ = shared_child;
  surface->killer_ = shared_child;
  surface->released_ = std::move(released);
  if (pid > 0) surface->pid_ = static_cast<uint32_t>(pid);
  return surface;
}

bool PtySurface::child_side_closed() {
  std::lock_guard lock(master_mu_);
  // The master reports a hang-up once the last descriptor of the child side is closed; data still
  // unread does not hold it back.
  pollfd p{master_.get(), 0, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & POLLHUP) != 0;
}

PtySurface::~PtySurface() {
  if (released_ && released_->valid()) {
    uint64_t one = 1;
    (void)!::write(released_->get(), &one, sizeof one);
  }
}

SurfaceResult<void> PtySurface::write(std::span<const std::byte> bytes) {
  if (auto ok = writer_->write_chunk(bytes); !ok)
    return tl::unexpected(SurfaceError::io(ok.error().message()));
  return {};
}

SurfaceResult<size_t> PtySurface::try_write(std::span<const std::byte> bytes) {
  auto n = writer_->try_write_chunk(bytes);
  if (!n) return tl::unexpected(SurfaceError::io(n.error().message()));
  return *n;
}

SurfaceResult<void> PtySurface::resize(PtySize size) {
  std::lock_guard lock(master_mu_);
  winsize ws = to_winsize(size);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0)
    return tl::unexpected(SurfaceError::io(IoError::from_errno(errno).message()));
  return {};
}

SurfaceResult<std::unique_ptr<ByteReader>> PtySurface::take_reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) return tl::unexpected(SurfaceError::reader_taken());
  return std::move(reader_);
}

SurfaceResult<void> PtySurface::kill() {
  PtySurface* self = this;
  const auto ended = kill_all(std::span(&self, 1), std::chrono::steady_clock::now() + kKillBound);
  if (ended.still_running() != 0) {
    std::string pids;
    for (pid_t p : ended.running) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
    if (ended.unnamed != 0) pids += fmt::format(" and {} more", ended.unnamed);
    return tl::unexpected(SurfaceError::kill(
        fmt::format("{} process(es) of the session still run after the kill: {}", ended.still_running(), pids)));
  }
  if (ended.unfinished != 0) {
    return tl::unexpected(SurfaceError::kill(fmt::format(
        "the look through the session's processes did not end within {} ms; what it found was killed",
        kKillBound.count())));
  }
  return {};
}

sessionend::Ended PtySurface::kill_all(std::span<PtySurface* const> surfaces,
                                       std::chrono::steady_clock::time_point deadline) {
  std::vector<PtySurface*> ordered(surfaces.begin(), surfaces.end());
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  // Leaf locks, in address order.
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<process::Child*> children;
  for (PtySurface* s : ordered) {
    if (s == nullptr) continue;
    locks.emplace_back(s->killer_mu_);
    children.push_back(s->killer_.get());
  }
  // What a child started in its session goes with it: a process that ignores the hang-up would
  // outlive the terminal for good.
  return process::kill_sessions(children, deadline);
}

SurfaceResult<process::ExitStatus> PtySurface::wait() {
  std::lock_guard lock(child_mu_);
  auto st = child_->wait();
  if (!st) return tl::unexpected(SurfaceError::io(st.error().message()));
  return *st;
}

}  // namespace zor::pty
