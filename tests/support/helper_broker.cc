// Broker subcommands of the test helper:
//   zor_test_helper broker-serve <name>
//     binds a broker on the socket name for this home, prints "ready" on stdout and serves until
//     killed; for tests that point its stderr somewhere their own must not go.
#include <cstdio>
#include <string>

#include "daemon/core/broker.hpp"

int broker_helper(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "broker-serve") {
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
  std::fprintf(stderr, "usage: zor_test_helper broker-serve <name>\n");
  return 2;
}
