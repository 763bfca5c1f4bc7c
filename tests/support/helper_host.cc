// Agent-host subcommands of zor_test_helper: stand-ins for wakers and hosted shell programs.
//   host-record <file> <arg>...   writes its arguments one a line to <file> (whole, by rename), exits
//   host-shell <file> <arg>...    writes its arguments like host-record, then appends every line of
//                                 its stdin to <file>.lines; exits after a line holding "shell_close",
//                                 else sleeps until killed once stdin ends
//   host-pulse <manifest> <agent>  one pulse of the agent's live host (a daemon's, to be killed in
//                                 it); prints "pulse ok" or "pulse failed: <why>"
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/host/lifecycle.hpp"

namespace {

bool record_args(const std::string& file, int argc, char** argv, int first) {
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    for (int i = first; i < argc; ++i) out << argv[i] << '\n';
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), file.c_str()) == 0;
}

int pulse(const std::string& manifest_file, const std::string& agent) {
  std::ifstream in(manifest_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto manifest = zor::manifest::Manifest::parse(text.str());
  if (!manifest) return 3;
  auto host = zor::lifecycle::LiveHost::make(std::move(*manifest), agent, {});
  if (!host) return 4;
  auto outcome = host->pulse_tick("sid-1");
  if (outcome) {
    std::printf("pulse ok\n");
  } else {
    std::printf("pulse failed: %s\n", outcome.error().message().c_str());
  }
  return outcome ? 0 : 1;
}

}  // namespace

int host_helper(int argc, char** argv) {
  std::string cmd = argv[1];
  if (cmd == "host-pulse" && argc == 4) return pulse(argv[2], argv[3]);
  if (cmd == "host-record" && argc >= 3) return record_args(argv[2], argc, argv, 3) ? 0 : 1;
  if (cmd == "host-shell" && argc >= 3) {
    if (!record_args(argv[2], argc, argv, 3)) return 1;
    std::string line;
    std::string lines = std::string(argv[2]) + ".lines";
    char c;
    while (::read(0, &c, 1) == 1) {
      line.push_back(c);
      if (c != '\n') continue;
      std::ofstream out(lines, std::ios::binary | std::ios::app);
      out << line;
      out.close();
      if (line.find("shell_close") != std::string::npos) return 0;
      line.clear();
    }
    for (;;) ::pause();
  }
  std::fprintf(stderr, "unknown host subcommand\n");
  return 2;
}
