// Diagnostic-line subcommands of zor_test_helper:
//   zor_test_helper diag-lines <count>
//     with SIGPIPE at its default (a process that leaves it alone): writes the diagnostic line
//     "HELPER_LINE: first" and prints "ready" on stdout; once its stdin ends, writes <count>
//     diagnostic lines and a final line and prints "wrote <count>".
//   zor_test_helper diag-background-of-terminal
//     becomes the leader of a session whose controlling terminal is a new pseudo-terminal with
//     `tostop` set, and starts itself as "diag-background-lines" in a process group of its own (so
//     in the terminal's background) with that terminal as its stderr. Prints "stopped" when that
//     one was stopped (it is then killed), else "exited <code>", then "lines <n>": how many of its
//     lines the terminal got.
//   zor_test_helper diag-background-lines
//     writes two diagnostic lines and a final line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

int background_of_terminal(const char* self) {
  (void)::setsid();  // already a leader when started in a session of its own
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 3;
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return 3;
  termios t{};
  if (::tcgetattr(slave, &t) != 0) return 3;
  t.c_lflag |= TOSTOP;
  if (::tcsetattr(slave, TCSANOW, &t) != 0) return 3;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_adddup2(&files, slave, STDERR_FILENO);
  char* args[] = {const_cast<char*>(self), const_cast<char*>("diag-background-lines"), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self, &files, &attr, args, environ);
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return 3;
  int status = 0;
  while (::waitpid(pid, &status, WUNTRACED) < 0) {
  }
  if (WIFSTOPPED(status)) {
    std::printf("stopped\n");
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0) {
    }
  } else {
    std::printf("exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  std::string got;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  int lines = 0;
  for (size_t at = 0; (at = got.find("HELPER_", at)) != std::string::npos; ++at) ++lines;
  std::printf("lines %d\n", lines);
  return 0;
}

}  // namespace

#include "platform/diag.hpp"

int diag_helper(int argc, char** argv) {
  std::string cmd = argv[1];
  if (cmd == "diag-lines" && argc == 3) {
    ::signal(SIGPIPE, SIG_DFL);
    const long count = std::atol(argv[2]);
    zor::diag::line("HELPER_LINE: first");
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (long i = 0; i < count; ++i) zor::diag::line("HELPER_LINE: " + std::to_string(i));
    zor::diag::final_line("HELPER_FINAL: done");
    std::printf("wrote %ld\n", count);
    return 0;
  }
  if (cmd == "diag-background-of-terminal" && argc == 2) return background_of_terminal(argv[0]);
  if (cmd == "diag-background-lines" && argc == 2) {
    zor::diag::line("HELPER_LINE: one");
    zor::diag::line("HELPER_LINE: two");
    zor::diag::final_line("HELPER_FINAL: done");
    return 0;
  }
  std::fprintf(stderr, "usage: zor_test_helper diag-lines <count> | diag-background-of-terminal\n");
  return 2;
}
