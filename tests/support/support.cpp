/*
 * Changes process-wide state for the length of a test and puts it back in destructors: environment
 * variables, the umask, stderr and a temporary directory. Beside these guards stand plain helpers
 * for terminals, whole files and the process table. The environment, umask and descriptor 2 belong
 * to the whole process, so guards of the same kind must end in the reverse order of their start.
 */
#include "support/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fd.hpp"

namespace zor::testing {

namespace {

// Test binaries ignore SIGPIPE like every executable of the project.
const bool kSigpipeIgnored = [] {
  ignore_sigpipe();
  return true;
}();

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Keeps only the value from before the first change: with A=1, set to 2 and then to 3, the
// destructor restores 1. A variable that was absent is kept as nullopt, which makes the destructor
// unset it.
void ScopedEnv::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(saved_)); }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zor-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so tmpl holds the real path
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Fd2Pipe::Fd2Pipe() : saved_(::dup(STDERR_FILENO)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  read_ = p[0];
  ::fcntl(read_, F_SETFL, O_NONBLOCK);
  ::dup2(p[1], STDERR_FILENO);
  ::close(p[1]);
}

Fd2Pipe::~Fd2Pipe() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  if (read_ >= 0) ::close(read_);
}

// Takes what is in the pipe now: the read end is non-blocking, so an empty pipe ends the loop
// although stderr still holds the write end open.
std::string Fd2Pipe::drain() {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::optional<PtyPair> open_pty_pair() {
  PtyPair p;
  p.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master.valid() || ::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return std::nullopt;
  const char* name = ::ptsname(p.master.get());
  if (name == nullptr) return std::nullopt;
  p.slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios t{};
  if (!p.slave.valid() || ::tcgetattr(p.slave.get(), &t) != 0) return std::nullopt;
  t.c_iflag |= IXON;
  if (::tcsetattr(p.slave.get(), TCSANOW, &t) != 0) return std::nullopt;
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write error that shows only then still counts in the result.
  out.close();
  return !out.fail();
}

std::vector<std::pair<pid_t, char>> own_children() {
  std::vector<std::pair<pid_t, char>> out;
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may be gone since readdir listed it; it is skipped.
    if (!std::getline(in, line)) continue;
    // The command name in parentheses may hold blanks: the fields follow the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a b) S 17", the text after ") " starts at the state S, followed by the parent pid
    // 17.
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && !state.empty()) out.emplace_back(static_cast<pid_t>(std::stol(e->d_name)), state[0]);
  }
  ::closedir(d);
  return out;
}

}  // namespace zor::testing
