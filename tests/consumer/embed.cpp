// The smallest embedding: a broker on a socket of its own, one session spawned through the brain
// client, its output read back, and the broker shut down. Prints what the session said.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/core/broker.hpp"
#include "daemon/host/brain.hpp"

int main() {
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the process
  char home[] = "/tmp/zor-embed-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("ZOR_HOME", home, 1);  // the daemon's state (here only its effect journal) goes there

  const std::string name = "zor-embed-" + std::to_string(::getpid()) + ".sock";
  auto broker = zor::broker::Broker::bind(name);
  if (!broker) {
    std::fprintf(stderr, "bind: %s\n", broker.error().message().c_str());
    return 1;
  }
  std::thread serving([b = *broker] { (void)zor::broker::Broker::serve(b); });

  int status = 1;
  auto brain = zor::brain::Brain::cold_start(name, zor::brain::now_ms());
  if (brain) {
    zor::msg::SpawnReq req;
    req.program = "/bin/sh";
    req.args = {"-c", "echo hello from the session"};
    req.rows = 24;
    req.cols = 80;
    std::string seen;
    if (auto session = brain->spawn(req); !session) {
      std::fprintf(stderr, "spawn: %s\n", session.error().message().c_str());
    } else if (auto out = brain->wait_for_output("hello from the session", seen); !out) {
      std::fprintf(stderr, "output: %s\n", out.error().message().c_str());
    } else {
      std::printf("session %llu said: %s", static_cast<unsigned long long>(*session), seen.c_str());
      status = 0;
    }
  } else {
    std::fprintf(stderr, "brain: %s\n", brain.error().message().c_str());
  }

  (*broker)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  std::filesystem::remove_all(home);
  return status;
}
