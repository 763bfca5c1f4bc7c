// Small fixtures for the live-worker tests: role commands that run /bin/sh scripts written into
// the temporary home, and a wait for the file a detached child leaves behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/manifest.hpp"
#include "support/support.hpp"

namespace zor::testing {

// write_file, with the missing folders made first.
inline void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
}

// Writes body as <dir>/<name> and gives the command text that runs it with /bin/sh, followed by
// args (a template, so it may hold {keys}).
inline std::string sh_script(const fs::path& dir, std::string_view name, std::string_view body,
                             std::string_view args = {}) {
  fs::path path = dir / std::string(name);
  write_file(path, body);
  std::string cmd = "/bin/sh \"" + path.string() + "\"";
  if (!args.empty()) cmd += " " + std::string(args);
  return cmd;
}

inline manifest::SessionRole role(std::string command, std::optional<std::string> cwd = std::nullopt) {
  manifest::SessionRole r;
  r.command = std::move(command);
  r.cwd = std::move(cwd);
  return r;
}

// True once path exists; a child that never writes it fails the test after a generous wait.
inline bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace zor::testing
