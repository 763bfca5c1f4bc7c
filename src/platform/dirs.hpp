// Folder creation without touching the process-wide umask: every folder that has to be made gets
// exactly the given mode, whatever the umask (owner-only by default: every folder the system makes
// under its home is). Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/ioerror.hpp"

namespace zor::dirs {

// Creates path and every missing parent, each new folder with exactly mode (the umask is left as
// it is), set on the folder as opened right after its mkdir, never through a link. A path that
// already is a folder (or a link to one) is success; its mode is not changed.
IoResult<void> create_all(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace zor::dirs
