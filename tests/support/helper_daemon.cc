// Daemon subcommands of the test helper:
//   zor_test_helper daemon run --detached
//     the daemon our own start-up launches: binds this home's seed socket and answers every "ping"
//     with "pong" until killed. When another daemon already holds this home's name it exits 0 and
//     says nothing: two callers that both found no answer may each start one, and one serves.
//     With ZOR_TEST_DAEMON_GATE naming a FIFO, once bound it creates "<gate>.held" and answers
//     nobody until a writer opens the FIFO: a daemon that holds its name but is slow to answer.
//   zor_test_helper ensure-running
//     makes sure a daemon runs for this home (starting this same program), exit 0 when it answers.
//   zor_test_helper machine-id-rounds
//     for each line on stdin, reads this home's machine-id file as the machine id does (creating or
//     replacing it) and prints what it gave, or "none"; exit 0 at the end of stdin.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "daemon/start/daemon.hpp"
#include "daemon/start/machineid.hpp"
#include "daemon/start/launch.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/transport.hpp"

namespace {

void answer(zor::transport::Stream conn) {
  if (!zor::transport::accept_hello(conn, zor::frame::Role::Brain)) return;
  while (auto env = zor::codec::read_frame(conn)) {
    if (env->kind == "ping" && !zor::codec::write_frame(conn, zor::frame::Envelope::make("pong", nullptr))) return;
  }
}

// Holds the bound daemon until the test opens the gate for writing.
void wait_at_gate() {
  const char* gate = std::getenv("ZOR_TEST_DAEMON_GATE");
  if (gate == nullptr) return;
  const std::string held = std::string(gate) + ".held";
  ::close(::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ::close(::open(gate, O_RDONLY | O_CLOEXEC));
}

int serve_seed() {
  auto listener = zor::transport::bind(zor::daemon::seed_socket_name());
  if (!listener && listener.error().kind() == zor::IoKind::AddrInUse) return 0;
  if (!listener) {
    std::fprintf(stderr, "seed bind: %s\n", listener.error().message().c_str());
    return 1;
  }
  wait_at_gate();
  for (;;) {
    auto conn = listener->accept();
    if (!conn) return 1;
    std::thread(answer, std::move(*conn)).detach();
  }
}

}  // namespace

int daemon_helper(int argc, char** argv) {
  std::string cmd = argv[1];
  if (cmd == "daemon" && argc == 4 && std::string(argv[2]) == "run" && std::string(argv[3]) == "--detached") {
    return serve_seed();
  }
  if (cmd == "ensure-running" && argc == 2) {
    auto ok = zor::daemon::ensure_running();
    if (!ok) std::fprintf(stderr, "ensure-running: %s\n", ok.error().message().c_str());
    return ok ? 0 : 1;
  }
  if (cmd == "machine-id-rounds" && argc == 2) {
    for (std::string go; std::getline(std::cin, go);) {
      std::printf("%s\n", zor::machineid::machine_id_file().value_or("none").c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  std::fprintf(stderr, "usage: zor_test_helper daemon run --detached | ensure-running | machine-id-rounds\n");
  return 2;
}
