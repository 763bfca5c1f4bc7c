#include "daemon/host/shellhost.hpp"

#include "daemon/host/proctree.hpp"

namespace zor::shellhost {

namespace {

constexpr std::string_view kShellPid = "shell.pid";

}  // namespace

void kill_by_pid_file(const fs::path& shell_dir) {
  if (auto pid = proctree::read_pid_file(shell_dir / kShellPid)) taskkill_tree(*pid);
}

void taskkill_tree(uint32_t pid) {
  if (pid == 0) return;
  (void)proctree::kill_tree(pid);
}

}  // namespace zor::shellhost
