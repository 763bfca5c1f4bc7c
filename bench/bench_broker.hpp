// The one broker a benchmark binary's clients talk to: bound on a socket name of this process's own
// at the first call and served on a thread of its own, until end_bench_broker (run once the
// benchmarks are done) shuts it down, which also removes its socket and lock file. Called from
// the benchmark threads; the broker is shared by all of them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/core/broker.hpp"

namespace zor::bench {

struct BenchBroker {
  std::string name;
  std::shared_ptr<zor::broker::Broker> broker;
  std::thread serving;
};

inline std::optional<BenchBroker>& bench_broker_slot() {
  static std::optional<BenchBroker> slot;
  return slot;
}

// The broker's socket name; binds and serves the broker at the first call.
inline const std::string& bench_broker(const std::string& prefix) {
  static const std::string& name = [&]() -> const std::string& {
    auto& slot = bench_broker_slot().emplace();
    slot.name = prefix + std::to_string(::getpid()) + ".sock";
    auto bound = zor::broker::Broker::bind(slot.name);
    if (!bound) {
      std::fprintf(stdout, "bind failed: %s\n", bound.error().message().c_str());
      std::exit(1);
    }
    slot.broker = *bound;
    slot.serving = std::thread([b = *bound] { (void)zor::broker::Broker::serve(b); });
    return slot.name;
  }();
  return name;
}

inline void end_bench_broker() {
  auto& slot = bench_broker_slot();
  if (!slot) return;
  (void)slot->broker->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  slot->serving.join();
  slot.reset();
}

}  // namespace zor::bench
