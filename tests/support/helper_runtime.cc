// Runtime subcommands of zor_test_helper: children with scripted output, input and descendants.
//   runtime-io <n>        writes n bytes of 'x' to stdout, then reads stdin to its end and writes the
//                         count of bytes read to stderr
//   runtime-env <name>... prints "<name>=<value>" or "<name> unset" for each, one a line
//   runtime-hold          leaves a grandchild holding stdout open for 60 s, prints its pid on
//                         stderr and "hi" on stdout, and exits 0
//   runtime-bytes         writes bytes that are not UTF-8 to stdout, "fine" to stderr, exits 3
//   runtime-straddle <n>  writes n bytes of 'a', then U+1F600 (four bytes) and 'z', to stdout and
//                         then the same to stderr
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int runtime_helper(int argc, char** argv) {
  std::string cmd = argv[1];
  if (cmd == "runtime-io" && argc == 3) {
    std::string out(std::strtoul(argv[2], nullptr, 10), 'x');
    if (!write_all(1, out.data(), out.size())) return 1;
    size_t total = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    std::fprintf(stderr, "%zu", total);
    return 0;
  }
  if (cmd == "runtime-env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      if (v != nullptr) {
        std::printf("%s=%s\n", argv[i], v);
      } else {
        std::printf("%s unset\n", argv[i]);
      }
    }
    return 0;
  }
  if (cmd == "runtime-hold" && argc == 2) {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::sleep(60);
      ::_exit(0);
    }
    std::fprintf(stderr, "%d", static_cast<int>(pid));
    std::printf("hi");
    return 0;
  }
  if (cmd == "runtime-bytes" && argc == 2) {
    if (!write_all(1, "ok\xff\xfe", 4)) return 1;
    std::fprintf(stderr, "fine");
    return 3;
  }
  if (cmd == "runtime-straddle" && argc == 3) {
    std::string out(std::strtoul(argv[2], nullptr, 10), 'a');
    out += "\xf0\x9f\x98\x80z";
    return write_all(1, out.data(), out.size()) && write_all(2, out.data(), out.size()) ? 0 : 1;
  }
  std::fprintf(stderr, "unknown runtime subcommand\n");
  return 2;
}
