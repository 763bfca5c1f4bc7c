/*
 * Pins the byte layout of the pairing frames and the error text of each way they can fail.
 * Expected bodies are put together by hand from small big-endian helpers, then compared with the
 * encoders' output or given to PairFrame::decode. A body starts with a kind byte, and on a stream
 * a u32 length goes before it. The stream tests run the frame reader and writer over an in-memory
 * pipe or a send half that fails on cue. Bad content must come back as a Protocol error and a
 * broken stream as a Transport error.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mempipe.hpp"
#include "net/bebytes.hpp"
#include "net/pairing/wire.hpp"

namespace zor::pairing {
namespace {

using testing::FailingSend;
using testing::Pipe;
using Buf = std::vector<uint8_t>;

// In the calls below a part written {1} is a buffer holding the single byte 1, not a buffer of
// length 1.
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Buf u32(uint32_t v) {
  Buf b;
  bebytes::put_u32(b, v);
  return b;
}
Buf u64(uint64_t v) {
  Buf b;
  bebytes::put_u64(b, v);
  return b;
}
// A u32 length followed by the bytes, so "home" takes 4 + 4 = 8 bytes.
Buf field(std::string_view s) {
  Buf b;
  bebytes::put_field(b, s);
  return b;
}
// The form a body has on a stream, as opposed to the bare body that decode() takes.
Buf framed(const Buf& body) {
  return cat({u32(static_cast<uint32_t>(body.size())), body});
}
Buf raw(std::string_view s) {
  return Buf(s.begin(), s.end());
}

// Success is returned as text too, so one table can hold both the longest accepted input and the
// first refused one.
std::string decode_error(const Buf& body) {
  auto f = PairFrame::decode(body);
  if (f) return "decoded " + std::string(f->name());
  EXPECT_EQ(f.error().kind(), CeremonyError::Kind::Protocol);
  return f.error().message();
}

// The address is a length-prefixed field as well, and an empty one stands for no address. The
// order is pubkey, label, machine id, address, last seen, then a u64.
Buf roster_row(std::string_view label, const Buf& address) {
  Buf addr_field = cat({u32(static_cast<uint32_t>(address.size())), address});
  return cat(
      {field("ab12"), field(label), field("mid-1"), addr_field, field("2026-01-01T00:00:00Z"), u64(7)});
}

// The part of a Seed that must be present: kind 7, the seed bytes and epoch 3. Tests append the
// optional roster and tombstone lists to it.
Buf seed_head() {
  return cat({{7}, Buf(kTotpSeedLen, 0x5a), u64(3)});
}

TEST(PairWire, JoinerEncodersHaveTheLayoutAndDecodeBack) {
  Buf hello = encode_hello("home", 1234, std::nullopt);
  EXPECT_EQ(hello, cat({{1}, field("home"), u64(1234)}));
  // Kind byte, name length, "home", then the u64: 17 bytes.
  EXPECT_EQ(hello.size(), 1 + 4 + 4 + 8u);
  Buf with_intro = encode_hello("home", 1234, Intro{"desk", "m-9"});
  // An intro adds two length prefixes (8), "desk" (4) and "m-9" (3). Without one nothing is
  // written, not even a flag.
  EXPECT_EQ(with_intro.size(), hello.size() + 8 + 4 + 3);

  // Kind 0, the code in one byte, then a u64.
  EXPECT_EQ(encode_abort(6, 0), (Buf{0, 6, 0, 0, 0, 0, 0, 0, 0, 0}));

  Tag tag{};
  tag[0] = 1, tag[31] = 0xff;
  const Buf spake_msg{0x41, 2, 3};
  struct Case {
    Buf body;
    PairFrame want;
  } cases[] = {
      {hello, {PairFrame::Hello{"home", 1234, std::nullopt}}},
      {with_intro, {PairFrame::Hello{"home", 1234, Intro{"desk", "m-9"}}}},
      {encode_spake1(spake_msg), {PairFrame::Spake1{spake_msg}}},
      {encode_confirm(tag), {PairFrame::Confirm{tag}}},
      {encode_abort(2, 30), {PairFrame::Abort{2, 30}}},
  };
  for (const Case& c : cases) {
    auto f = PairFrame::decode(c.body);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, c.want) << c.want.name();
  }
}

TEST(PairWire, DecodesResponderKindsAndIgnoresTrailingBytes) {
  Tag tag{};
  tag[5] = 9;
  Buf tag_bytes(tag.begin(), tag.end());
  // The Announce has three spare bytes after its u64, which decode must ignore. The tag in Spake2
  // follows the message without a length of its own, and a Done flag of 2 counts as true just as 1
  // would.
  struct Case {
    Buf body;
    PairFrame want;
  } cases[] = {
      {cat({{2}, u64(77), {1, 2, 3}}), {PairFrame::Announce{77}}},
      {cat({{4}, u32(2), {0x42, 1}, tag_bytes}), {PairFrame::Spake2{{0x42, 1}, tag}}},
      {{6, 2}, {PairFrame::Done{true}}},
      {{6, 0}, {PairFrame::Done{false}}},
      {cat({{0}, {4}, u64(0)}), {PairFrame::Abort{4, 0}}},
  };
  for (const Case& c : cases) {
    auto f = PairFrame::decode(c.body);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, c.want) << c.want.name();
  }
}

TEST(PairWire, SeedCarriesRosterAndTombstonesWithEmptySubnets) {
  // Without a tail: empty lists.
  auto bare = PairFrame::decode(seed_head());
  ASSERT_TRUE(bare) << bare.error().message();
  const auto& s0 = std::get<PairFrame::Seed>(bare->body);
  EXPECT_EQ(s0.epoch, 3u);
  EXPECT_EQ(s0.seed[0], 0x5a);
  EXPECT_TRUE(s0.roster.empty() && s0.tombstones.empty());

  // The first row's empty address must decode to nullopt, and the second's JSON must come back
  // with its keys in the same order.
  Buf body = cat({seed_head(), u32(2), roster_row("a", {}), roster_row("b", raw(R"({"id":"x","addrs":[]})")),
                  u32(1), field("dead"), field("2026-02-02T00:00:00Z")});
  auto f = PairFrame::decode(body);
  ASSERT_TRUE(f) << f.error().message();
  const auto& s = std::get<PairFrame::Seed>(f->body);
  ASSERT_EQ(s.roster.size(), 2u);
  EXPECT_EQ(s.roster[0],
            (roster::RosterEntry{"ab12", "", "a", "mid-1", std::nullopt, "2026-01-01T00:00:00Z", 7}));
  ASSERT_TRUE(s.roster[1].address.has_value());
  EXPECT_EQ(s.roster[1].address->dump(), R"({"id":"x","addrs":[]})");
  EXPECT_EQ(s.tombstones, (std::vector<roster::Tombstone>{{"dead", "", "2026-02-02T00:00:00Z"}}));
}

TEST(PairWire, DecodeFailuresHaveTheirTexts) {
  const Buf bad{0xff, 0xfe};
  const Buf bad_field = cat({u32(2), bad});
  // Bytes after the u64 are read as an intro, so a partial one is an error and not ignored as
  // trailing data.
  auto hello_tail = [](Buf tail) { return cat({{1}, field("home"), u64(5), tail}); };
  // Spoils one of the four text fields and keeps the rest valid, so the error has to name that
  // field. The u32(0) between f[2] and f[3] is the empty address.
  auto bad_row = [&](int which) {
    Buf f[4] = {field("ab12"), field("lbl"), field("mid"), field("2026")};
    f[which] = bad_field;
    return cat({seed_head(), u32(1), f[0], f[1], f[2], u32(0), f[3], u64(1), u32(0)});
  };
  // A field may be 65536 bytes long; 65537 is refused even though all its bytes are there. A
  // roster count without a tombstone count is truncated, because the tail is both lists or
  // neither. A count of 1000000 with one row behind it must fail by running out of bytes. "1 2" is
  // refused since text is left after the first JSON value.
  struct Case {
    Buf body;
    std::string want;
  } cases[] = {
      {{8}, "unknown frame tag 8"},
      {{255}, "unknown frame tag 255"},
      {{2}, "frame truncated"},
      {{5, 1, 2}, "frame truncated"},
      {hello_tail({}), "decoded Hello"},
      {hello_tail({0}), "frame truncated"},
      {hello_tail({0, 0, 0}), "frame truncated"},
      {hello_tail(field("desk")), "frame truncated"},
      {cat({{1}, bad_field, u64(5)}), "subnet name not utf-8"},
      {hello_tail(cat({bad_field, field("m")})), "intro label not utf-8"},
      {hello_tail(cat({field("l"), bad_field})), "intro machine id not utf-8"},
      {cat({{3}, u32(65537), Buf(65537, 0)}), "field length out of range"},
      {cat({{3}, u32(65536), Buf(65536, 0)}), "decoded Spake1"},
      {cat({seed_head(), u32(0)}), "frame truncated"},
      {cat({seed_head(), u32(1000000), roster_row("a", {})}), "frame truncated"},
      {cat({seed_head(), u32(1), roster_row("a", raw("{nope")), u32(0)}), "roster address not json"},
      {cat({seed_head(), u32(1), roster_row("a", raw("1 2")), u32(0)}), "roster address not json"},
      {bad_row(0), "roster pubkey not utf-8"},
      {bad_row(1), "roster label not utf-8"},
      {bad_row(2), "roster machine_id not utf-8"},
      {bad_row(3), "roster last_seen not utf-8"},
      {cat({seed_head(), u32(0), u32(1), bad_field, field("s")}), "tombstone pubkey not utf-8"},
      {cat({seed_head(), u32(0), u32(1), field("p"), bad_field}), "tombstone stamp not utf-8"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_error(c.body), c.want) << ::testing::PrintToString(c.body).substr(0, 80);
}

TEST(PairWire, ReaderChecksTheLengthBeforeReadingTheBody) {
  for (uint32_t len : {0u, 65537u}) {
    Pipe p;
    ASSERT_TRUE(p.send.write_all(cat({u32(len), {2, 0, 0}})));
    auto f = read_pair_frame(p.recv);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), CeremonyError::protocol("frame length " + std::to_string(len) + " out of range"));
    // The three bytes behind the length are still in the pipe, which shows that only the length
    // was consumed.
    EXPECT_EQ(p.recv.rest(), (Buf{2, 0, 0}));
  }
  // The largest body is read whole; the frame after it follows.
  Pipe p;
  // Kind byte, u32 length and 65531 bytes of message make a body of exactly 65536, the largest
  // allowed.
  Buf big = cat({{3}, u32(65536 - 5), Buf(65536 - 5, 7)});
  ASSERT_TRUE(write_pair_frame(p.send, big));
  ASSERT_TRUE(write_pair_frame(p.send, encode_abort(6, 0)));
  auto f = read_pair_frame(p.recv);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(std::get<PairFrame::Spake1>(f->body).msg.size(), 65536u - 5);
  auto g = read_pair_frame(p.recv);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (PairFrame{PairFrame::Abort{6, 0}}));
}

TEST(PairWire, StreamFailuresAreTransportErrorsWithTheStreamsText) {
  {
    Pipe p;
    ASSERT_TRUE(p.send.write_all(Buf{0, 0}));
    // Without the finish the reader would wait forever for the other two length bytes.
    ASSERT_TRUE(p.send.finish());
    auto f = read_pair_frame(p.recv);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), CeremonyError::transport("read len: stream finished early"));
  }
  {
    Pipe p;
    // The length promises ten bytes and only two follow.
    ASSERT_TRUE(p.send.write_all(cat({u32(10), {0, 6}})));
    ASSERT_TRUE(p.send.finish());
    auto f = read_pair_frame(p.recv);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), CeremonyError::transport("read body: stream finished early"));
  }
  // A frame goes out as two writes, length then body, so allowing none fails the first and
  // allowing one fails the second.
  FailingSend no_len(0), no_body(1);
  EXPECT_EQ(write_pair_frame(no_len, encode_abort(6, 0)).error(),
            CeremonyError::transport("write len: connection lost"));
  EXPECT_EQ(write_pair_frame(no_body, encode_abort(6, 0)).error(),
            CeremonyError::transport("write body: connection lost"));
}

TEST(PairWire, SendAbortFinishesOnlyAfterAWrittenAbort) {
  // Two writes are just enough for one frame; a third would fail.
  FailingSend ok(2);
  ASSERT_TRUE(send_abort(ok, 6, 0));
  EXPECT_TRUE(ok.finished);
  EXPECT_EQ(ok.written, framed(encode_abort(6, 0)));

  FailingSend broken(1);
  auto r = send_abort(broken, 6, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CeremonyError::transport("write body: connection lost"));
  // The length went out but the body did not, so the stream must not be ended as if the abort were
  // complete.
  EXPECT_FALSE(broken.finished);
}

TEST(PairWire, FramesCrossAPipeBetweenThreads) {
  Pipe p;
  std::thread writer([&] {
    // One byte at a time: the reader must wait for whole lengths and bodies.
    Buf stream = cat({framed(encode_hello("home", 9, std::nullopt)), framed(cat({{2}, u64(41)}))});
    for (uint8_t b : stream) ASSERT_TRUE(p.send.write_all(Buf{b}));
    ASSERT_TRUE(p.send.finish());
  });
  auto hello = read_pair_frame(p.recv);
  auto announce = read_pair_frame(p.recv);
  // Both frames are used up and the stream is finished, so this read must return an error and not
  // block.
  auto end = read_pair_frame(p.recv);
  // Joined before the first ASSERT in this thread: a failed one returns from the test, and
  // destroying a running std::thread ends the process.
  writer.join();
  ASSERT_TRUE(hello && announce);
  EXPECT_EQ(*hello, (PairFrame{PairFrame::Hello{"home", 9, std::nullopt}}));
  EXPECT_EQ(*announce, (PairFrame{PairFrame::Announce{41}}));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), CeremonyError::Kind::Transport);
}

TEST(PairWire, UnexpectedFrameNamesBothKinds) {
  // Only the frame's kind matters for the text, so default-constructed contents will do.
  EXPECT_EQ(unexpected_frame("Announce", PairFrame{PairFrame::Spake2{}}),
            CeremonyError::protocol("expected Announce, got Spake2"));
  EXPECT_EQ(unexpected_frame("Seed", PairFrame{PairFrame::Abort{}}).message(), "expected Seed, got Abort");
}

}  // namespace
}  // namespace zor::pairing
