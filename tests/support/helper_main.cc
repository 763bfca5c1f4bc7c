// A second process for tests that need one.
//   zor_test_helper serve-as <uid> <dir> <name>
//     drops to uid (and its gid), binds <dir>/<name>, prints "ready" on stdout, then answers each
//     client with a hello frame until killed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/ipc/transport.hpp"
#include "platform/fd.hpp"
#include "platform/localsock.hpp"

int main(int argc, char** argv) {
  zor::ignore_sigpipe();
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
