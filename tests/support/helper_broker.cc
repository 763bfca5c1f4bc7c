// zor_test_helper broker-serve <name> [<open files>]
//     binds a broker on the socket name for this home, prints "ready" on stdout and serves until
//     killed; for tests that point its stderr somewhere their own must not go. With a number of
//     open files, the process's limit of them (soft and hard) is lowered to it first, so binding
//     cannot raise it.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/core/broker.hpp"

int broker_helper(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "broker-serve") {
    if (argc == 4) {
      const rlim_t files = std::strtoul(argv[3], nullptr, 10);
      const rlimit limit{files, files};
      if (files == 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "broker-serve: cannot set the open-file limit to %s\n", argv[3]);
        return 1;
      }
    }
    auto broker = zor::broker::Broker::bind(argv[2]);
    if (!broker) {
      std::fprintf(stderr, "broker bind: %s\n", broker.error().message().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    (void)zor::broker::Broker::serve(*broker);
    return 1;
  }
  std::fprintf(stderr, "usage: zor_test_helper broker-serve <name> [<open files>]\n");
  return 2;
}
