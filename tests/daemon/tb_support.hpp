// Scripted translation binaries for the translation and inject tests: a translation binary starts
// without arguments, so each one is a small script that runs zor_test_helper in a tb- mode.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::tb {

// Writes <dir>/<mode>.sh that execs the helper in that mode with the log path; returns its path.
inline std::string script(const std::filesystem::path& dir, const std::string& mode, const std::string& log) {
  auto path = dir / (mode + ".sh");
  zor::testing::write_file(path, "#!/bin/sh\nexec '" + std::string(ZOR_TEST_HELPER) + "' " + mode + " '" + log + "'\n");
  ::chmod(path.c_str(), 0700);
  return path.string();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The log's lines once it holds at least n of them (waits up to 60 s for a child starved beside a
// busy machine).
inline std::vector<std::string> wait_for_lines(const std::string& path, size_t n) {
  for (int i = 0; i < 6000; ++i) {
    auto lines = read_lines(path);
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_lines(path);
}

using zor::testing::eventually;

}  // namespace zor::tb
