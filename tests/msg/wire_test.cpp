/*
 * Checks the bytes of a framed message, how a write error cuts a frame short, and which strings
 * parse as an IP socket address.
 */
#include "msg/wire.hpp"

#include <gtest/gtest.h>

#include "msg/tcp.hpp"
#include "support/memstream.hpp"

namespace zor::wire {
namespace {

using namespace std::string_literals;

TEST(Wire, FramesLengthSenderAndBody) {
  struct Case {
    std::string from, body, frame;
  };
  // Both length words are big-endian. The first leaves itself out: 4 + 2 + 3 = 9 for "ab" and
  // "xyz", and 4 + 7 + 0 = 0x0b for the empty body. An empty sender still has its length word.
  const Case cases[] = {
      {"ab", "xyz",
       "\0\0\0\x09\0\0\0\x02"
       "abxyz"s},
      {"", "m",
       "\0\0\0\x05\0\0\0\0"
       "m"s},
      {"agent-7", "",
       "\0\0\0\x0b\0\0\0\x07"
       "agent-7"s},
  };
  for (const auto& c : cases) {
    testing::MemWriter w;
    ASSERT_TRUE(write_message(w, c.from, c.body));
    EXPECT_EQ(w.data, c.frame) << c.from;
    // encode_message returns the frame without the outer length word, hence the four bytes
    // skipped.
    EXPECT_EQ(encode_message(c.from, c.body), c.frame.substr(4)) << c.from;
  }
}

// Takes a few bytes, then fails every write; counts what was asked of it.
class BreakingWriter : public ByteWriter {
 public:
  IoResult<size_t> write(std::span<const std::byte> buf) override {
    ++writes;
    if (taken >= 3) return io_fail(IoError(IoKind::BrokenPipe, "broken pipe"));
    // Three bytes are fewer than the first length word, so the failure falls inside the frame's
    // header.
    size_t n = std::min<size_t>(buf.size(), 3 - taken);
    taken += n;
    return n;
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }
  size_t taken = 0;
  int writes = 0;
  int flushes = 0;
};

TEST(Wire, FirstWriteErrorEndsTheFrame) {
  BreakingWriter w;
  auto r = write_message(w, "ab", "xyz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::BrokenPipe);
  EXPECT_EQ(w.writes, 2);  // the short write is continued once, then nothing more is tried
  EXPECT_EQ(w.flushes, 0);
}

TEST(Tcp, ParsesOnlyIpSocketAddresses) {
  // Port 0 and port 65535 are the two ends of the accepted range.
  for (const char* good : {"127.0.0.1:80", "0.0.0.0:0", "10.1.2.3:65535", "[::1]:9", "[fe80::1:2]:443"}) {
    EXPECT_TRUE(tcp::parse_socket_addr(good)) << good;
  }
  // IPv6 needs its brackets and IPv4 must not have them. A sign before the port or a leading space
  // is refused too.
  for (const char* bad :
       {"", "localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]80",
        "[::1]:", "127.0.0.1:-1", "127.0.0.1:+8", "1.2.3:80", "[127.0.0.1]:80", " 127.0.0.1:80"}) {
    EXPECT_FALSE(tcp::parse_socket_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace zor::wire
