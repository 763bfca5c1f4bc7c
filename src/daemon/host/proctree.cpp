#include "daemon/host/proctree.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/fd.hpp"
#include "proto/unicode.hpp"
#include "store/statefile.hpp"

namespace zor::proctree {

namespace {

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// The parent pid field of /proc/<pid>/stat; the command name before it may hold blanks and ')'.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 4 >= s.size()) return std::nullopt;
  // ") S ppid ..."
  const char* p = s.c_str() + close + 4;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (end == p) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0) continue;
    if (parent_of(static_cast<pid_t>(v)) == pid) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

size_t kill_tree(uint64_t pid) {
  // Init is never one of ours, and stopping its tree would stop the whole machine.
  if (pid <= 1 || pid > static_cast<uint64_t>(INT_MAX)) return 0;
  auto root = static_cast<pid_t>(pid);
  if (root == ::getpid() || root == ::getpgrp()) return 0;

  std::vector<UniqueFd> held;
  std::vector<pid_t> level;
  UniqueFd root_fd(pidfd_open(root));
  if (!root_fd.valid() || pidfd_signal(root_fd.get(), SIGSTOP) != 0) return 0;
  held.push_back(std::move(root_fd));
  level.push_back(root);
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : level) {
      for (pid_t child : children_of(parent)) {
        if (child == ::getpid()) continue;
        UniqueFd fd(pidfd_open(child));
        // The pid may have been reused between the listing and the open: keep it only while it is
        // still the child of the stopped parent.
        if (!fd.valid() || parent_of(child) != parent) continue;
        if (pidfd_signal(fd.get(), SIGSTOP) != 0) continue;
        held.push_back(std::move(fd));
        next.push_back(child);
      }
    }
    level = std::move(next);
  }
  size_t killed = 0;
  for (auto& fd : held) {
    if (pidfd_signal(fd.get(), SIGKILL) == 0) ++killed;
  }
  return killed;
}

std::optional<uint32_t> read_pid_file(const std::filesystem::path& file) {
  auto text = statefile::read_file(file);
  if (!text) return std::nullopt;
  std::string_view digits = unicode::trim(*text);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace zor::proctree
