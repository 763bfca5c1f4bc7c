// Reads environment variables, where they are used. Tests change the process environment through
// tests/support's ScopedEnv; nothing here caches a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zor::env {

enum class VarState { Missing, NotUnicode, Present };

struct Var {
  VarState state = VarState::Missing;
  std::string value;  // the raw bytes when present or not Unicode
};

// The variable as the process sees it, classified as missing, not valid UTF-8, or present.
Var lookup(std::string_view name);

// The value when it is set and valid UTF-8 (it may be empty).
std::optional<std::string> get(std::string_view name);

// The value when it is set, valid UTF-8 and not empty.
std::optional<std::string> get_nonempty(std::string_view name);

// True when the variable is set at all, whatever it holds.
bool is_set(std::string_view name);

bool is_utf8(std::string_view text);

}  // namespace zor::env
