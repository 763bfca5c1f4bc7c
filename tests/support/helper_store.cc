// Store subcommands of zor_test_helper: one process among several working on the same database.
//   store-spool-enqueue <dir> <sender> <count>   enqueues "<sender>-<i>" for i in 0..count-1
//   store-spool-feed <dir> <sender>              enqueues "<sender>-<i>" for i = 0, 1, ... until killed,
//                                                printing i on stdout once its enqueue has returned
//   store-spool-mark <dir> <id>...               marks the ids delivered as one batch
//   store-notif-mark <file> <notif_id> <agent>... marks each agent seen, one call each
// Exit status 0 when every call succeeded, 1 otherwise (the error text on stderr).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/notif.hpp"
#include "store/spool.hpp"

namespace {

int failed(const zor::db::StoreDbError& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

}  // namespace

int store_helper(int argc, char** argv) {
  std::string cmd = argv[1];
  if (cmd == "store-spool-enqueue" && argc == 5) {
    long count = std::strtol(argv[4], nullptr, 10);
    for (long i = 0; i < count; ++i) {
      auto ok = zor::spool::enqueue(argv[2], argv[3], std::string(argv[3]) + "-" + std::to_string(i));
      if (!ok) return failed(ok.error());
    }
    return 0;
  }
  if (cmd == "store-spool-feed" && argc == 4) {
    for (long i = 0;; ++i) {
      auto ok = zor::spool::enqueue(argv[2], argv[3], std::string(argv[3]) + "-" + std::to_string(i));
      if (!ok) return failed(ok.error());
      std::printf("%ld\n", i);
      std::fflush(stdout);
    }
  }
  if (cmd == "store-spool-mark" && argc >= 3) {
    std::vector<int64_t> ids;
    for (int i = 3; i < argc; ++i) ids.push_back(std::strtoll(argv[i], nullptr, 10));
    auto ok = zor::spool::mark_delivered(argv[2], ids);
    return ok ? 0 : failed(ok.error());
  }
  if (cmd == "store-notif-mark" && argc >= 4) {
    auto store = zor::store::notif::open_at(argv[2]);
    if (!store) return failed(store.error());
    for (int i = 4; i < argc; ++i) {
      auto ok = zor::store::notif::mark_seen(*store, argv[3], argv[i]);
      if (!ok) return failed(ok.error());
    }
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: zor_test_helper store-spool-enqueue|store-spool-feed|store-spool-mark|store-notif-mark ...\n");
  return 2;
}
