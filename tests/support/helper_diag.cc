// Diagnostic-line subcommands of zor_test_helper:
//   zor_test_helper diag-lines <count>
//     with SIGPIPE at its default (a process that leaves it alone): writes the diagnostic line
//     "HELPER_LINE: first" and prints "ready" on stdout; once its stdin ends, writes <count>
//     diagnostic lines and a final line and prints "wrote <count>".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  std::fprintf(stderr, "usage: zor_test_helper diag-lines <count>\n");
  return 2;
}
