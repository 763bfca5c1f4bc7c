// Scripted translation binaries for tests ("tb-..."). Each appends every line it reads on stdin to
// <log>, one write per line, so a test can see what the broker sent and in which order.
//   tb-commit <log>    answers each "event" with {"text":<envelope>} and then {"commit":true}
//   tb-gated <log>     answers an "event" with its text, then commits only after the next "input"
//   tb-silent <log>    never answers; exits at end of input
//   tb-stubborn <log>  never answers; stays alive after its input closes
//   tb-deaf            never reads its input
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void say(const nlohmann::json& j) {
  std::cout << j.dump() << '\n' << std::flush;
}

int run(const std::string& mode, const std::string& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  bool awaiting_input = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string rec = line + "\n";
    if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return 4;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    std::string type = j.value("type", "");
    if (type == "event" && mode == "tb-commit") {
      say({{"text", j.value("envelope", "")}});
      say({{"commit", true}});
    } else if (type == "event" && mode == "tb-gated") {
      say({{"text", j.value("envelope", "")}});
      awaiting_input = true;
    } else if (type == "input" && awaiting_input) {
      say({{"commit", true}});
      awaiting_input = false;
    }
  }
  if (mode == "tb-stubborn") {
    for (;;) ::pause();
  }
  return 0;
}

}  // namespace

int translation_helper(int argc, char** argv) {
  std::string mode = argv[1];
  if (mode == "tb-deaf") {
    for (;;) ::pause();
  }
  if (argc != 3) return 2;
  return run(mode, argv[2]);
}
