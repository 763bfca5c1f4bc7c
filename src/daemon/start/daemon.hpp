// The names of a daemon's four local sockets, derived from its home directory so that every program
// working with one home finds the same sockets. Pure; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor::daemon {

// The byte sequence hashed for a home path: its prefix and components, separators left out.
std::vector<uint8_t> suffix_input(std::string_view home_path);
// 16 lower-case hex digits of SipHash-1-3 (zero key) over suffix_input(home_path).
std::string socket_suffix_of(std::string_view home_path);
// socket_suffix_of the current home directory, resolved afresh.
std::string socket_suffix();

std::string seed_socket_name();
std::string drive_socket_name();
std::string broker_socket_name();
std::string tunnel_socket_name();

}  // namespace zor::daemon
