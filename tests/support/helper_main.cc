// A second process for tests that need one.
//   zor_test_helper serve-as <uid> <dir> <name>
//     drops to uid (and its gid), binds <dir>/<name>, prints "ready" on stdout, then answers each
//     client with a hello frame until killed.
//   zor_test_helper fds        prints the numbers of its open descriptors, blank-separated
//   zor_test_helper sigstate   prints its SigIgn and SigBlk lines from /proc/self/status
//   zor_test_helper winsize    prints "<rows> <cols>" of the terminal on descriptor 0
//   zor_test_helper devtty     prints "tty ok" when /dev/tty opens, else "tty failed"
//   zor_test_helper cpr        asks its terminal for the cursor position (ESC [ 6 n) with echo off
//                              and prints "answer <hex>" of the six bytes it reads back
//   zor_test_helper effect-hang <journal>
//     runs key (0, 9) as a net-dial through the effect journal at <journal>; the effect prints
//     "running" and then waits to be killed
//   zor_test_helper own-group <program> <args...>
//     moves into a process group of its own and runs the program
//   zor_test_helper hold-sessions <n> [fork]
//     starts n sessions that each leave a sleep behind, prints "<program pid> <left pid>" for each,
//     then "ready", and waits to be killed; with fork, a child forked without exec holds a copy of
//     every session's channel first and lives on, its pid printed as "forked <pid>" before "ready"
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/effect.hpp"
#include "daemon/ipc/transport.hpp"
#include "platform/fd.hpp"
#include "platform/localsock.hpp"
#include "platform/process.hpp"

namespace {

int list_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1;
  std::string out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == ::dirfd(d)) continue;
    if (!out.empty()) out += ' ';
    out += e->d_name;
  }
  ::closedir(d);
  std::printf("%s\n", out.c_str());
  return 0;
}

int sig_state() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) std::printf("%s\n", line.c_str());
  }
  return 0;
}

int win_size() {
  winsize ws{};
  if (::ioctl(0, TIOCGWINSZ, &ws) != 0) return 1;
  std::printf("%u %u\n", ws.ws_row, ws.ws_col);
  return 0;
}

int dev_tty() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  std::printf(fd >= 0 ? "tty ok\n" : "tty failed\n");
  return fd >= 0 ? 0 : 1;
}

int effect_hang(const char* path) {
  auto journal = zor::effect::EffectJournal::open(path);
  if (!journal) return 1;
  (void)(*journal)->run(0, 9, zor::effect::EffectKind::NetDial, []() -> zor::IoResult<void> {
    std::printf("running\n");
    std::fflush(stdout);
    for (;;) ::pause();
  });
  return 1;
}

int cursor_position() {
  termios t{};
  if (::tcgetattr(0, &t) != 0) return 1;
  cfmakeraw(&t);
  if (::tcsetattr(0, TCSANOW, &t) != 0) return 1;
  if (::write(1, "\x1b[6n", 4) != 4) return 1;
  unsigned char got[6];
  size_t have = 0;
  while (have < sizeof got) {
    ssize_t n = ::read(0, got + have, sizeof got - have);
    if (n <= 0) return 1;
    have += static_cast<size_t>(n);
  }
  std::printf("answer ");
  for (unsigned char c : got) std::printf("%02x", c);
  std::printf("\r\n");
  return 0;
}

int hold_sessions(int n, bool fork) {
  std::vector<zor::process::Child> held;
  for (int i = 0; i < n; ++i) {
    auto pipe = zor::process::make_pipe();
    if (!pipe) return 1;
    auto child = zor::process::spawn({.program = "/bin/sh",
                                      .args = {"-c", "sleep 1000 & echo $!; exec sleep 1000"},
                                      .in = zor::process::Stdio::null(),
                                      .out = zor::process::Stdio::fd(pipe->second.get())});
    if (!child) return 1;
    pipe->second.reset();
    std::string left;
    char c;
    while (::read(pipe->first.get(), &c, 1) == 1 && c != '\n') left += c;
    std::printf("%d %s\n", static_cast<int>(child->pid()), left.c_str());
    held.push_back(std::move(*child));
  }
  if (fork) {
    // A worker as a pre-forking daemon makes one: it holds every descriptor its parent had.
    const pid_t worker = ::fork();
    if (worker < 0) return 1;
    if (worker == 0) {
      for (;;) ::pause();
    }
    std::printf("forked %d\n", static_cast<int>(worker));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

// Store subcommands ("store-..."), in helper_store.cc.
int store_helper(int argc, char** argv);
// State-file subcommands ("files-..."), in helper_files.cc.
int files_helper(int argc, char** argv);
// Runtime subcommands ("runtime-..."), in helper_runtime.cc.
int runtime_helper(int argc, char** argv);
// Daemon start-up subcommands ("daemon", "ensure-running", "machine-id-rounds"), in helper_daemon.cc.
int daemon_helper(int argc, char** argv);
// Scripted translation binaries ("tb-..."), in helper_translation.cc.
int translation_helper(int argc, char** argv);
// Agent-host stand-ins ("host-..."), in helper_host.cc.
int host_helper(int argc, char** argv);
// Broker subcommands ("broker-..."), in helper_broker.cc.
int broker_helper(int argc, char** argv);
// Diagnostic-line subcommands ("diag-..."), in helper_diag.cc.
int diag_helper(int argc, char** argv);

int main(int argc, char** argv) {
  // These report the state the helper was started in, so they run before it changes any.
  if (argc == 2) {
    std::string cmd = argv[1];
    if (cmd == "fds") return list_fds();
    if (cmd == "sigstate") return sig_state();
    if (cmd == "winsize") return win_size();
    if (cmd == "devtty") return dev_tty();
    if (cmd == "cpr") return cursor_position();
  }
  if (argc >= 3 && std::string(argv[1]) == "own-group") {
    // A job in a group of its own without a shell's job control.
    if (::setpgid(0, 0) != 0) return 126;
    ::execvp(argv[2], argv + 2);
    return 127;
  }
  if ((argc == 3 || (argc == 4 && std::string(argv[3]) == "fork")) && std::string(argv[1]) == "hold-sessions")
    return hold_sessions(std::atoi(argv[2]), argc == 4);
  // These keep SIGPIPE as a process that leaves it alone has it.
  if (argc >= 2 && std::string(argv[1]).rfind("diag-", 0) == 0) return diag_helper(argc, argv);
  zor::ignore_sigpipe();
  if (argc == 3 && std::string(argv[1]) == "effect-hang") return effect_hang(argv[2]);
  if (argc >= 2 && std::string(argv[1]).rfind("store-", 0) == 0) return store_helper(argc, argv);
  if (argc >= 2 && std::string(argv[1]).rfind("files-", 0) == 0) return files_helper(argc, argv);
  if (argc >= 2 && std::string(argv[1]).rfind("runtime-", 0) == 0) return runtime_helper(argc, argv);
  if (argc >= 2 && (std::string(argv[1]) == "daemon" || std::string(argv[1]) == "ensure-running" ||
                    std::string(argv[1]) == "machine-id-rounds")) {
    return daemon_helper(argc, argv);
  }
  if (argc >= 2 && std::string(argv[1]).rfind("tb-", 0) == 0) return translation_helper(argc, argv);
  if (argc >= 2 && std::string(argv[1]).rfind("host-", 0) == 0) return host_helper(argc, argv);
  if (argc >= 2 && std::string(argv[1]).rfind("broker-", 0) == 0) return broker_helper(argc, argv);
  if (argc == 5 && std::string(argv[1]) == "serve-as") {
    auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    std::string dir = argv[3];
    if (auto ok = zor::localsock::ensure_private_dir(dir); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().message().c_str());
      return 4;
    }
    auto listener = zor::localsock::bind_in(dir, argv[4]);
    if (!listener) {
      std::fprintf(stderr, "%s\n", listener.error().message().c_str());
      return 5;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      auto conn = listener->accept();
      if (!conn) return 6;
      (void)zor::transport::send_hello(*conn, zor::frame::Role::Broker);
    }
  }
  std::fprintf(stderr, "usage: zor_test_helper serve-as <uid> <dir> <name>\n");
  return 2;
}
