// The shell host: starts, stops and relaunches the hosted shells of an owner agent, each in its
// folder <owlery>/<owner>/shells/<name>. Everything runs and blocks on the caller's thread; the
// shell folder's files are the only shared state.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zor::shellhost {

namespace fs = std::filesystem;

// Kills the process that the folder's shell.pid names and its whole tree; nothing when the file is
// missing or holds no number.
void kill_by_pid_file(const fs::path& shell_dir);
// Ends the process and all its descendants forcibly; nothing for pid 0.
void taskkill_tree(uint32_t pid);

}  // namespace zor::shellhost
