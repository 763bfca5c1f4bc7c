// State-file subcommands of zor_test_helper: one process among several working on the same files.
//   files-exit                                exits at once (a pid that is surely dead once reaped)
//   files-info-increment <perch> <threads> <count> [nosync]
//       each thread adds 1 to info.json's last_active_ms <count> times, each a locked update
//       (tried again when its wait for the lock ran out);
//       "nosync" skips the flushes to disk, which the lock does not depend on
//   files-info-hold-lock <perch>               takes the record's lock, prints "locked", waits
//                                              inside the update until killed
//   files-epoch-bump <path> <count>           opens and bumps the counter <count> times, printing
//                                              each value on a line
//   files-crash-before-rename <target> <text> writes <text> atomically but dies after the
//                                              temporary file is written
// Exit status 0 when every call succeeded.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/atomic.hpp"
#include "store/epoch.hpp"
#include "store/info.hpp"

int files_helper(int argc, char** argv) {
  std::string cmd = argv[1];
  if (cmd == "files-exit" && argc == 2) return 0;
  if (cmd == "files-info-increment" && (argc == 5 || argc == 6)) {
    std::optional<zor::atomic::ScopedOps> no_flush;
    if (argc == 6 && std::string(argv[5]) == "nosync") {
      no_flush.emplace(zor::atomic::Ops{.sync = [](int) -> zor::IoResult<void> { return {}; }});
    }
    std::string perch = argv[2];
    int threads = std::atoi(argv[3]);
    int count = std::atoi(argv[4]);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < count; ++i) {
          // A wait for the lock that ran out wrote nothing, so it is tried again: on a loaded
          // machine one of many contenders can wait out the bound, and what is checked is that no
          // update is lost or torn, not how long one waited.
          zor::IoResult<void> ok;
          do {
            ok = zor::info::with_info_lock(
                perch, [](zor::info::InfoJson& r) { r.last_active_ms = r.last_active_ms.value_or(0) + 1; });
          } while (!ok && ok.error().kind() == zor::IoKind::TimedOut);
          if (!ok) ++failures;
        }
      });
    }
    for (auto& w : workers) w.join();
    return failures == 0 ? 0 : 1;
  }
  if (cmd == "files-info-hold-lock" && argc == 3) {
    (void)zor::info::with_info_lock(argv[2], [](zor::info::InfoJson&) {
      std::printf("locked\n");
      std::fflush(stdout);
      for (;;) ::pause();
    });
    return 1;
  }
  if (cmd == "files-epoch-bump" && argc == 4) {
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      auto counter = zor::epoch::EpochCounter::open(argv[2]);
      auto v = counter.bump();
      if (!v) {
        std::fprintf(stderr, "%s\n", v.error().message().c_str());
        return 1;
      }
      std::printf("%llu\n", static_cast<unsigned long long>(*v));
    }
    return 0;
  }
  if (cmd == "files-crash-before-rename" && argc == 4) {
    zor::atomic::ScopedOps crash(
        {.rename = [](const auto&, const auto&) -> zor::IoResult<void> { ::_exit(0); }});
    (void)zor::atomic::write_atomic(argv[2], argv[3]);
    return 1;
  }
  std::fprintf(stderr, "unknown files- subcommand\n");
  return 2;
}
