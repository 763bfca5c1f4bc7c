// The file steps shared by the JSON state stores: whole-file reads
// with the UTF-8 check, and the save that keeps an unparsable file aside before replacing it.
// Stateless; any thread may call. Lines on stderr: "STORE_CORRUPT_KEPT:{path} -> {kept path}".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ioerror.hpp"

namespace zor::statefile {

namespace fs = std::filesystem;

// The whole file; NotFound when it does not exist.
IoResult<std::string> read_file(const fs::path& path);

// The whole file when it exists, can be read and is valid UTF-8.
std::optional<std::string> read_utf8(const fs::path& path);

// When a file exists at path but cannot be read as UTF-8 text that `parses` accepts, keeps it
// beside itself as "<name>.corrupt-<unix seconds>" (a hard link, else a 0600 copy) and prints one
// STORE_CORRUPT_KEPT line. A missing file is fine. Fails only when the file cannot be kept.
IoResult<void> keep_if_corrupt(const fs::path& path, const std::function<bool(std::string_view)>& parses);

// A state store's save: the parent folder (0700), the corrupt check above, then the atomic write.
IoResult<void> save(const fs::path& path, std::string_view text,
                    const std::function<bool(std::string_view)>& parses);

}  // namespace zor::statefile
