#include "daemon/base/connwriter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "support/memstream.hpp"

namespace zor::broker {
namespace {

// An error text is cut only when the whole frame would pass the frame limit, and then to what the
// frame still holds, whatever the text's characters cost once escaped.
TEST(ConnWriter, AnErrorTextIsCutOnlyWhenItsFrameWouldNotFit) {
  struct Case {
    std::string name;
    std::string text;
    bool cut;
  };
  const size_t limit = frame::kMaxFrame;
  const std::vector<Case> cases = {
      {"well over the old cut, within the frame", "bad kill payload: " + std::string(100 << 10, 'x'), false},
      {"over the frame", "bad kill payload: " + std::string(limit + 4096, 'x') + "\xC3\xA9", true},
      {"escapes over the frame", "bad kill payload: " + std::string(limit / 5, '\x01'), true},
      {"two-byte characters over the frame",
       "bad kill payload: " + std::string(limit, 'x') + "\xC3\xA9\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* out = new testing::MemWriter;
    ConnWriter writer(std::unique_ptr<ByteWriter>(out), [] {});
    send_error(writer, c.text);
    ASSERT_FALSE(writer.broken());

    testing::MemReader in(out->data);
    auto env = codec::read_frame(in);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->kind, "error");
    const std::string got = env->payload["message"].get<std::string>();
    if (!c.cut) {
      EXPECT_EQ(got, c.text);
      continue;
    }
    // Cut close to the limit, at a character boundary, with the ellipsis after it.
    EXPECT_GT(out->data.size(), limit - 64);
    EXPECT_EQ(got.rfind("bad kill payload: ", 0), 0u);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.substr(got.size() - 3), "…");
    EXPECT_EQ(c.text.compare(0, got.size() - 3, got, 0, got.size() - 3), 0);
  }
}

}  // namespace
}  // namespace zor::broker
