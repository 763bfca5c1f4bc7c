// A file written whole beside the name it is meant for and then put in that name's place in one
// step, by a rename or by a link that never replaces: "<name>.tmp.<pid>.<n>", written and put in
// place by the state files' one recipe (atomic::write_temp and put_in_place: created 0600 without
// following a link at its name, its bytes flushed to disk, the rename retried and the folder
// flushed after it). Any thread of any process may call: the names never meet. Keeps nothing but
// the counter that keeps them apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zor::freshfile {

// The new file's path, or nothing when it could not be written whole (it is then removed).
std::optional<std::filesystem::path> write_beside(const std::filesystem::path& target,
                                                  std::string_view bytes);

// write_beside, then renamed over target: whatever stands at target's name (a file of any mode,
// a link, which is not followed) gives way to the new 0600 file, and a reader sees the old one or
// the new one whole. False when it could not (a folder at the name, a folder that cannot be
// written), with nothing left behind.
bool replace(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zor::freshfile
