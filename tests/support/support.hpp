// Test helpers: environment changes undone at scope end, a temporary home that ZOR_HOME points at,
// a capture of what the code under test writes to stderr, and the list of this process's unreaped
// children. One test thread uses each.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "platform/diag.hpp"
#include "platform/fd.hpp"

namespace zor::testing {

namespace fs = std::filesystem;

// Sets or unsets variables and restores every one it touched when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets the process's umask and puts the old one back at scope end.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  unsigned saved_;
};

// A fresh directory under the system temp folder, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A test fixture whose home directory is a fresh temporary folder.
class TempHome : public ::testing::Test {
 protected:
  TempHome() { env_.set("ZOR_HOME", dir_.path().string()); }
  const fs::path& home() const { return dir_.path(); }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Takes the diagnostic lines of every thread for its lifetime, in place of stderr (descriptor 2 is
// left alone); text() returns what was written so far, as stderr would have read it.
class StderrCapture {
 public:
  StderrCapture() = default;
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const { return lines_.text(); }

 private:
  diag::Capture lines_;
};

// Points descriptor 2 at a pipe that nobody reads until drain is called, while it lives.
class Fd2Pipe {
 public:
  Fd2Pipe();
  Fd2Pipe(const Fd2Pipe&) = delete;
  Fd2Pipe& operator=(const Fd2Pipe&) = delete;
  ~Fd2Pipe();
  // Everything in the pipe now, without waiting for more.
  std::string drain();

 private:
  int saved_;
  int read_ = -1;
};

// A pseudo-terminal as a terminal window has it (a line feed goes out as CR LF): both ends
// close-on-exec, the slave nobody's controlling terminal, output flow control on, so Ctrl-S
// written to the master stops the slave's output and Ctrl-Q lets it go on. Nothing when one cannot
// be had.
struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};
std::optional<PtyPair> open_pty_pair();

std::string read_file(const fs::path& p);
// False when the file could not be written whole.
bool write_file(const fs::path& p, std::string_view text);

// The processes this one started and has not reaped yet, with their /proc state letter ('Z' for a
// zombie).
std::vector<std::pair<pid_t, char>> own_children();

}  // namespace zor::testing
