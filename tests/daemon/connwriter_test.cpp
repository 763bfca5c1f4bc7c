#include "daemon/core/connwriter.hpp"

#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "support/memstream.hpp"

namespace zor::broker {
namespace {

TEST(ConnWriter, AnErrorTooLongForAFrameIsCutAndStillSent) {
  auto* out = new testing::MemWriter;
  ConnWriter writer(std::unique_ptr<ByteWriter>(out), [] {});
  // What a failure quoting a huge request could say: far more than one frame holds.
  const std::string text = "bad kill payload: " + std::string(20 << 20, 'x') + "\xC3\xA9";
  send_error(writer, text);
  ASSERT_FALSE(writer.broken());

  testing::MemReader in(out->data);
  auto env = codec::read_frame(in);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->kind, "error");
  const std::string got = env->payload["message"].get<std::string>();
  EXPECT_LT(got.size(), 70'000u);
  EXPECT_EQ(got.rfind("bad kill payload: xxx", 0), 0u);
  EXPECT_EQ(got.substr(got.size() - 3), "…");
}

}  // namespace
}  // namespace zor::broker
