// Folder creation without touching the process-wide umask: every folder that has to be made is
// created with the given mode (owner-only by default, for folders of agent state). Stateless; any
// thread may call.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/ioerror.hpp"

namespace zor::dirs {

// Creates path and every missing parent, each new folder with mode (less the umask, which is left
// as it is). A path that already is a folder (or a link to one) is success.
IoResult<void> create_all(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace zor::dirs
