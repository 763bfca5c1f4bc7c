#include "platform/procstat.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zor::procstat {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0 || v > INT_MAX) continue;
    out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

std::optional<ProcStat> stat_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat owner;
  if (::stat(dir.c_str(), &owner) != 0) return std::nullopt;
  std::string s = slurp(dir + "/stat");
  // The command name in parentheses may hold blanks and ')': the fields follow the last ')'.
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return std::nullopt;
  std::istringstream fields(s.substr(close + 2));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Fields 4 to 22 of the line: ppid, pgrp, session, ..., starttime.
  long long v[19];
  for (long long& f : v) {
    if (!(fields >> f)) return std::nullopt;
  }
  if (v[18] < 0) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.ppid = static_cast<pid_t>(v[0]);
  st.pgid = static_cast<pid_t>(v[1]);
  st.sid = static_cast<pid_t>(v[2]);
  st.uid = owner.st_uid;
  st.start_ticks = static_cast<uint64_t>(v[18]);
  return st;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    auto st = stat_of(p);
    if (st && st->ppid == pid) out.push_back(p);
  }
  return out;
}

}  // namespace zor::procstat
