// Opening the state files, markers, logs and lock files the system keeps in its folders: a link
// at the path is never followed, a FIFO never waited on, and anything that is not a regular file
// is refused, so a planted entry can neither redirect a write nor stall the opener. Stateless;
// any thread may call.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"

namespace zor::regfile {

// open(2) with these flags (O_CREAT and the rest as given) plus O_NOFOLLOW and O_CLOEXEC, opened
// without blocking and then switched back to blocking unless flags ask for O_NONBLOCK. A link is
// ELOOP; a FIFO without a reader, opened for writing, is ENXIO; another kind of file is refused
// with InvalidInput "not a regular file". With O_CREAT the file has exactly mode afterwards,
// whatever the umask and whatever mode a file already there had (set on the open descriptor).
IoResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode = 0600);

}  // namespace zor::regfile
