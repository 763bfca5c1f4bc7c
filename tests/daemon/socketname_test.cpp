/*
 * Pins down how a home directory path turns into the suffix of the daemon's socket names. Fixed
 * vectors check the bytes from suffix_input and the 16 hex digits from socket_suffix_of for the
 * same paths. Later tests compare spellings of one home, then set ZOR_HOME to reach the four name
 * functions, which take no argument.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/start/daemon.hpp"
#include "support/support.hpp"

namespace zor::daemon {
namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(SocketSuffix, HashInputMatchesTheDesign) {
  // The drive prefix gives an eight-byte little-endian 5 and the letter (43 is C). Components
  // follow without separators, so Users and a run together as 557365727361, and eight more bytes
  // end the input. A relative path such as home has no prefix part.
  EXPECT_EQ(hex(suffix_input("C:\\h")), "050000000000000043680000000000000040");
  EXPECT_EQ(hex(suffix_input("home")), "686f6d650100000000000000");
  EXPECT_EQ(hex(suffix_input("C:\\Users\\a")), "0500000000000000435573657273610000000000000090");
  EXPECT_EQ(socket_suffix_of("C:\\h"), "49ac9b2794206327");
  EXPECT_EQ(socket_suffix_of("home"), "fafa0cd484a493f0");
  EXPECT_EQ(socket_suffix_of("C:\\Users\\a"), "434e6bd6b8d92a15");
}

TEST(SocketSuffix, PrefixKinds) {
  struct Case {
    std::string path;
    std::string prefix_hex;  // the bytes fed for the prefix
  };
  const Case cases[] = {
      {"\\\\?\\pipe\\x", "0000000000000000" "0400000000000000" "70697065"},
      {"\\\\?\\UNC\\srv\\sh\\x", "0100000000000000" "0300000000000000" "737276" "0200000000000000" "7368"},
      {"\\\\?\\UNC\\srv", "0100000000000000" "0300000000000000" "737276" "0000000000000000"},
      {"\\\\?\\d:\\x", "0200000000000000" "44"},
      {"\\\\.\\COM1\\x", "0300000000000000" "0400000000000000" "434f4d31"},
      {"//srv/sh/x", "0400000000000000" "0300000000000000" "737276" "0200000000000000" "7368"},
      {"D:\\zorhome", "0500000000000000" "44"},
  };
  // Only the head is compared, so the component bytes after the prefix don't matter here. Server,
  // share and device names carry an eight-byte length first, while a drive is one upper-case
  // letter, 44 for both d: and D:.
  for (const auto& c : cases) EXPECT_EQ(hex(suffix_input(c.path)).substr(0, c.prefix_hex.size()), c.prefix_hex) << c.path;
  // Two separators with an empty server are no prefix: only components reach the hash.
  EXPECT_EQ(hex(suffix_input("\\\\\\x")), "78" "0000000000000040");
}

TEST(SocketSuffix, EquivalentAndDistinctHomes) {
  const std::string same = socket_suffix_of("C:\\data\\home");
  for (const char* p : {"c:\\data\\home", "C:/data/home", "C:\\data\\home\\", "C:\\data\\.\\home", "C:\\\\data\\home"}) {
    EXPECT_EQ(socket_suffix_of(p), same) << p;
  }
  // Case counts outside the drive letter, .. is not resolved, and a verbatim drive has prefix
  // number 2 instead of 5.
  for (const char* p : {"C:\\Data\\home", "C:\\data\\x\\..\\home", "\\\\?\\C:\\data\\.\\home"}) {
    EXPECT_NE(socket_suffix_of(p), same) << p;
  }
}

TEST(SocketNames, FourNamesFromOneHome) {
  zor::testing::ScopedEnv env;
  env.set("ZOR_HOME", "C:\\h");
  EXPECT_EQ(broker_socket_name(), "zor-daemon-broker-49ac9b2794206327.sock");
  EXPECT_EQ(seed_socket_name(), "zor-daemon-seed-49ac9b2794206327.sock");
  EXPECT_EQ(drive_socket_name(), "zor-daemon-drive-49ac9b2794206327.sock");
  EXPECT_EQ(tunnel_socket_name(), "zor-daemon-tunnel-49ac9b2794206327.sock");
  EXPECT_EQ(broker_socket_name(), broker_socket_name());
  // The name must follow a changed ZOR_HOME within one process, so a suffix cached from the first
  // call would fail here.
  env.set("ZOR_HOME", "/home/u/.local/share/zor-core");
  EXPECT_NE(broker_socket_name(), "zor-daemon-broker-49ac9b2794206327.sock");
  EXPECT_EQ(socket_suffix().size(), 16u);
}

}  // namespace
}  // namespace zor::daemon
