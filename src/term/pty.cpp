#include "term/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/env.hpp"

namespace zor::pty {

namespace {

constexpr const char* kDefaultTerm = "xterm-256color";

// The master side's input; writes block like any terminal write.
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
    case Kind::WriterTaken: return "the surface writer was already taken";
    case Kind::ReaderTaken: return "the surface reader was already taken";
  }
  return {};
}

PtySize pty_size(uint16_t rows, uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

IoResult<size_t> PtyReader::read(std::span<std::byte> buf) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {released_->get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    if (fds[1].revents != 0) return size_t{0};
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    // The last holder of the child side closed it.
    if (errno == EIO) return size_t{0};
    return errno_fail(errno);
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

  process::EnvList env = process::current_environment();
  bool has_term = env::is_set("TERM");
  for (const auto& [k, v] : command.env) {
    if (k == "TERM") has_term = true;
    process::env_set(env, k, v);
  }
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

  // A child that will never have a surface is killed before it is handed to the reaper.
  auto fail_started = [&](std::string text) {
    (void)shared_child->kill(SIGKILL);
    return tl::unexpected(SurfaceError::io(std::move(text)));
  };
  auto reader_fd = dup_cloexec(master.get());
  if (!reader_fd) return fail_started(reader_fd.error().message());
  auto writer_fd = dup_cloexec(master.get());
  if (!writer_fd) return fail_started(writer_fd.error().message());
  auto released = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!released->valid()) return fail_started(IoError::from_errno(errno).message());

  surface->master_ = std::move(master);
  surface->reader_ = std::make_unique<PtyReader>(std::move(*reader_fd), released);
  surface->writer_ = std::make_shared<WriterSlot>(std::make_unique<MasterWriter>(std::move(*writer_fd)));
  surface->child_ = shared_child;
  surface->killer_ = shared_child;
  surface->released_ = std::move(released);
  if (pid > 0) surface->pid_ = static_cast<uint32_t>(pid);
  return surface;
}

PtySurface::~PtySurface() {
  if (released_ && released_->valid()) {
    uint64_t one = 1;
    (void)!::write(released_->get(), &one, sizeof one);
  }
}

SurfaceResult<void> PtySurface::write(std::span<const std::byte> bytes) {
  std::lock_guard lock(writer_->mu);
  if (auto ok = write_all(*writer_->writer, bytes); !ok) return tl::unexpected(SurfaceError::io(ok.error().message()));
  if (auto ok = writer_->writer->flush(); !ok) return tl::unexpected(SurfaceError::io(ok.error().message()));
  return {};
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
  std::lock_guard lock(killer_mu_);
  (void)killer_->kill(SIGKILL);
  return {};
}

SurfaceResult<process::ExitStatus> PtySurface::wait() {
  std::lock_guard lock(child_mu_);
  auto st = child_->wait();
  if (!st) return tl::unexpected(SurfaceError::io(st.error().message()));
  return *st;
}

}  // namespace zor::pty
