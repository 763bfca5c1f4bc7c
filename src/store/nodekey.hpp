// This machine's node key, identity/node.key: the 64 hex digits of its Ed25519 seed. Read only;
// nothing here writes the file, and neither the file's text nor the seed is ever printed.
// Stateless; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "proto/identity.hpp"

namespace zor::node_key {

namespace fs = std::filesystem;

std::optional<identity::SigningKey> load();
// The key from the file's seed; none when it is missing, unreadable or not exactly 64 hex digits
// (either case) once white space around them is removed.
std::optional<identity::SigningKey> load_from(const fs::path& path);
std::optional<identity::Seed> parse_hex(std::string_view text);

}  // namespace zor::node_key
