/*
 * Pins the wire format of the daemon's frames: a four-byte big-endian body length, then a JSON
 * envelope. Writing tests compare the bytes collected in memory with hand-written JSON, so key
 * order and spacing count. Reading tests feed bytes back through read_frame, whole, cut short or
 * in small pieces, while decode_envelope is given bodies without a header. Failures are checked by
 * kind and often by exact text, so rewording an error breaks them.
 */
#include "daemon/ipc/codec.hpp"

#include <gtest/gtest.h>

#include "daemon/ipc/transport.hpp"
#include "support/memstream.hpp"

namespace zor::codec {
namespace {

using frame::Envelope;
using frame::Json;
using zor::testing::MemReader;
using zor::testing::MemWriter;

std::string header(uint32_t n) {
  // Highest byte first: 0x01000001 gives 01 00 00 01. The braced list of chars keeps zero bytes,
  // which a C string would end at.
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

std::string framed(std::string_view body) { return header(static_cast<uint32_t>(body.size())) + std::string(body); }

TEST(Codec, HelloFrameGoldenBytes) {
  MemWriter w;
  ASSERT_TRUE(transport::send_hello(w, frame::Role::Brain));
  EXPECT_EQ(w.data, framed(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})"));
  // 0x55 is 85, the length of the JSON body alone; the four header bytes are not counted.
  EXPECT_EQ(w.data.substr(0, 4), header(0x55));
}

TEST(Codec, NullPayloadIsWritten) {
  MemWriter w;
  ASSERT_TRUE(write_frame(w, Envelope::make("ping", nullptr)));
  EXPECT_EQ(w.data, framed(R"({"protocol_version":1,"kind":"ping","payload":null})"));
  EXPECT_EQ(w.data.substr(0, 4), header(0x33));
}

// A payload string that makes the whole body exactly n bytes.
Envelope envelope_with_body(size_t n) {
  // The empty-payload envelope is 46 bytes, and each 'a' adds one since it needs no escaping. n
  // must be at least 46, or the subtraction wraps.
  const size_t overhead = std::string(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  return Envelope::make("k", std::string(n - overhead, 'a'));
}

TEST(Codec, FrameLimitOnBothSides) {
  MemWriter w;
  ASSERT_TRUE(write_frame(w, envelope_with_body(frame::kMaxFrame)));
  // The limit applies to the body, so the largest frame takes four bytes more on the wire.
  EXPECT_EQ(w.data.size(), 4 + frame::kMaxFrame);
  MemReader r(w.data);
  auto back = read_frame(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), frame::kMaxFrame - 46);

  MemWriter big;
  auto refused = write_frame(big, envelope_with_body(frame::kMaxFrame + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(refused.error().message(), "frame too large: 16777217 bytes");
  // Refused before even the header goes out, so no partial frame is left in the stream.
  EXPECT_TRUE(big.data.empty());

  MemReader over(header(0x01000001) + "xxxx");
  auto declared = read_frame(over);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().message(), "frame too large: 16777217 bytes");
  EXPECT_EQ(over.consumed(), 4u);  // the body is not read
}

TEST(Codec, EndOfStreamAtEveryOffsetIsUnexpectedEof) {
  std::string whole = framed(R"({"protocol_version":1,"kind":"ping","payload":null})");
  // Cut 0 is an empty stream, cuts 1 to 3 end inside the header, and later ones leave the body
  // missing or short.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    MemReader r(whole.substr(0, cut));
    auto got = read_frame(r);
    ASSERT_FALSE(got) << cut;
    EXPECT_EQ(got.error().kind(), IoKind::UnexpectedEof) << cut;
  }
}

TEST(Codec, ReaderThatGivesOneByteAtATime) {
  std::string two = framed(R"({"protocol_version":1,"kind":"a","payload":[1]})") +
                    framed(R"({"protocol_version":1,"kind":"b"})");
  MemReader r(two, 1);
  // The first read must stop exactly at its frame's end, or the second would start inside the next
  // one.
  auto a = read_frame(r);
  auto b = read_frame(r);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, "a");
  EXPECT_EQ(a->payload, Json::parse("[1]"));
  EXPECT_EQ(b->kind, "b");
  // An absent payload key reads as null, the same as an explicit null.
  EXPECT_TRUE(b->payload.is_null());
}

TEST(Codec, EnvelopeReadingTable) {
  struct Case {
    std::string body;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"kind":"spawn","protocol_version":1})", ""},
      {R"({"protocol_version":1,"kind":"spawn","payload":{},"x":true})", ""},
      {R"({"protocol_version":1,"payload":null})", "missing field `kind`"},
      {R"({"kind":"spawn"})", "missing field `protocol_version`"},
      {R"({"protocol_version":-1,"kind":"k"})", "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":1.5,"kind":"k"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"protocol_version":4294967296,"kind":"k"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":1,"kind":7})", "invalid type: integer `7`, expected a string"},
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", "duplicate field `kind`"},
      {R"([1,"k",null])", "invalid type: sequence, expected struct Envelope"},
  };
  for (const auto& c : cases) {
    auto env = decode_envelope(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(env) << c.body << ": " << env.error().message();
      // Rows that read must use the kind "spawn".
      EXPECT_EQ(env->kind, "spawn");
    } else {
      ASSERT_FALSE(env) << c.body;
      EXPECT_EQ(env.error().kind(), IoKind::InvalidData);
      EXPECT_EQ(env.error().message(), c.error) << c.body;
    }
  }
  auto empty = decode_envelope("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoKind::InvalidData);
}

// Unlike a repeated envelope field, which is an error, a repeated key inside the payload is
// accepted.
TEST(Codec, RepeatedPayloadKeyKeepsFirstPositionAndLastValue) {
  auto env = decode_envelope(R"({"protocol_version":1,"kind":"k","payload":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(fields::dump(env->payload), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace zor::codec
