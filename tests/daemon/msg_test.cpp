/*
 * Pins the JSON wire form of the daemon's message records from both directions: what a record
 * writes, what its reader accepts or fills in, and the exact error text when it refuses. Golden
 * tests push a record through writing, reading and writing again, while the reader tests run
 * tables of JSON snippets against expected error strings. Later tests move up a layer, comparing
 * builder functions with the envelopes they should yield and the directly built output frame with
 * the codec's frame. Apart from the seeded random loop, the expectations are literal text, so
 * changing a key name, key order, default or message wording shows up here.
 */
#include "daemon/ipc/msg.hpp"

#include <random>

#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "proto/base64.hpp"

namespace zor::msg {
namespace {

using fields::dump;

// The record's compact JSON is exactly `golden`, and reading the golden text gives a record that
// writes the same text again.
template <class R>
void expect_golden(const R& record, std::string_view golden) {
  // Checks the writer against the literal before the reader is involved, so a matching pair of
  // mistakes in writer and reader cannot cancel out.
  EXPECT_EQ(dump(fields::to_json(record)), golden);
  auto back = fields::from_json<R>(Json::parse(golden));
  // ASSERT_TRUE returns from this helper alone, so the calling test goes on to its next golden. It
  // must come before the dereference of back below, because a failed read holds an error and no
  // record.
  ASSERT_TRUE(back) << golden << ": " << back.error().text;
  // Compares text instead of records, so a record type needs no equality operator to be tested
  // here.
  EXPECT_EQ(dump(fields::to_json(*back)), golden);
}

// Records are brace-initialised by position, so reordering members in a record changes what these
// lines mean. The comparison is on exact text, which makes key order part of the expectation as
// well as names and values.
TEST(Msg, SessionRecordGoldens) {
  // Shows which empty values still appear: args is written as [] and endpoint as an empty string,
  // while cwd, env and translation_binary vanish when they hold nothing.
  SpawnReq spawn{"cmd.exe", {}, 24, 80, "", std::nullopt, {}, std::nullopt};
  expect_golden(spawn, R"({"program":"cmd.exe","args":[],"rows":24,"cols":80,"endpoint":""})");
  // The env pairs go in as b then a and come out as a then b, so the text does not depend on
  // insertion order. All three keys left out above appear here because they now have values.
  SpawnReq full{"sh", {"-c", "x"}, 1, 2, "agent-1", "/w", {{"b", "2"}, {"a", "1"}}, "/bin/tr"};
  expect_golden(full,
                R"({"program":"sh","args":["-c","x"],"rows":1,"cols":2,"endpoint":"agent-1","cwd":"/w",)"
                R"("env":{"a":"1","b":"2"},"translation_binary":"/bin/tr"})");
  // An empty pid is written as an explicit null, unlike cwd or op_id, whose keys are dropped when
  // empty. The choice belongs to each field, so a new optional field needs a golden for its empty
  // state.
  expect_golden(Spawned{3, std::nullopt}, R"({"session_id":3,"pid":null})");
  expect_golden(Spawned{3, 4242}, R"({"session_id":3,"pid":4242})");
  expect_golden(InputReq{1, "YWJj", std::nullopt, true}, R"({"session_id":1,"data_b64":"YWJj","ack":true})");
  // An empty payload keeps its data_b64 key, and op_id sits between data_b64 and ack once it is
  // set. The ack flag is written for true and false alike.
  expect_golden(InputReq{1, "", 9, false}, R"({"session_id":1,"data_b64":"","op_id":9,"ack":false})");
  expect_golden(AppliedEvent{1, 9, true}, R"({"session_id":1,"op_id":9,"applied_now":true})");
  expect_golden(ResizeReq{1, 30, 100}, R"({"session_id":1,"rows":30,"cols":100})");
  expect_golden(SizeEvent{1, 30, 100}, R"({"session_id":1,"rows":30,"cols":100})");
  expect_golden(KillReq{5}, R"({"session_id":5})");
  expect_golden(SubscribeReq{1, 0, AttachIntent::Control, std::nullopt},
                R"({"session_id":1,"from_seq":0,"intent":"control"})");
  expect_golden(SubscribeReq{1, 7, AttachIntent::Take, "ops"},
                R"({"session_id":1,"from_seq":7,"intent":"take","by":"ops"})");
  expect_golden(SubscribeReq{1, 7, AttachIntent::Viewer, std::nullopt},
                R"({"session_id":1,"from_seq":7,"intent":"viewer"})");
  // The outcome variant is flattened into the reply: its alternative becomes the role string
  // beside session_id, and BusyControlled adds a by key on the same level instead of a nested
  // object.
  expect_golden(SubscribedReply{4, outcome::Controller{}}, R"({"session_id":4,"role":"controller"})");
  expect_golden(SubscribedReply{4, outcome::Viewer{}}, R"({"session_id":4,"role":"viewer"})");
  // The name holds a double quote, which checks that strings are escaped on output. The golden is
  // a raw literal, so its backslash is a real character of the JSON.
  expect_golden(SubscribedReply{4, outcome::BusyControlled{"a\"b"}},
                R"({"session_id":4,"role":"busy_controlled","by":"a\"b"})");
  expect_golden(SubscribedReply{4, outcome::TookControl{}}, R"({"session_id":4,"role":"took_control"})");
  expect_golden(UnsubscribeReq{2}, R"({"session_id":2})");
  expect_golden(OutputEvent{1, 0, "YWJj"}, R"({"session_id":1,"seq":0,"data_b64":"YWJj"})");
  expect_golden(ExitEvent{1, std::nullopt}, R"({"session_id":1,"code":null})");
  // The code travels as a signed 32-bit number, so an unsigned value above 2147483647 comes out
  // negative: 3221225786 - 4294967296 = -1073741510.
  expect_golden(ExitEvent{1, static_cast<int32_t>(uint32_t{3221225786})},
                R"({"session_id":1,"code":-1073741510})");
  expect_golden(DisplacedEvent{1, "ops"}, R"({"session_id":1,"by":"ops"})");
  expect_golden(ViewerEvictedEvent{1}, R"({"session_id":1})");
  expect_golden(ErrorEvent{"unknown command kind Spawn"}, R"({"message":"unknown command kind Spawn"})");
  expect_golden(SessionsReply{}, R"({"sessions":[]})");
  // The outer braces build the reply and the inner ones its list of sessions. In a listed session
  // controller_by is written as null when empty, not omitted.
  expect_golden(SessionsReply{{SessionInfo{3, "", 0, std::nullopt}, SessionInfo{4, "e", 12, "ops"}}},
                R"({"sessions":[{"session_id":3,"endpoint":"","resume_seq":0,"controller_by":null},)"
                R"({"session_id":4,"endpoint":"e","resume_seq":12,"controller_by":"ops"}]})");
  expect_golden(EndpointInputReq{"agent-1", "YQ=="}, R"({"endpoint":"agent-1","data_b64":"YQ=="})");
  expect_golden(EndpointInjected{"agent-1", false}, R"({"endpoint":"agent-1","delivered":false})");
  expect_golden(BrainRestarted{true}, R"({"honored":true})");
}

TEST(Msg, NetRecordGoldens) {
  // An address is carried as free-form JSON, not as a record of its own. Its keys must keep their
  // original order, id before addrs, or the goldens that embed it would differ.
  const Json addr = Json::parse(R"({"id":"ab","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://r/"}]})");
  // Two kinds of absence meet in one record: node_id_hex is an empty optional and its key is
  // dropped, while addr is a JSON value holding null and is written as null.
  expect_golden(NetStatusReply{false, std::nullopt, nullptr, 0},
                R"({"enabled":false,"addr":null,"conn_count":0})");
  expect_golden(NetStatusReply{true, "ab", addr, 2},
                R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":[{"Ip":"127.0.0.1:4433"},)"
                R"({"Relay":"https://r/"}]},"conn_count":2})");
  expect_golden(NetDialReq{addr, 5},
                R"({"addr":{"id":"ab","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://r/"}]},)"
                R"("op_id":5})");
  expect_golden(NetDialReq{nullptr, std::nullopt}, R"({"addr":null})");
  expect_golden(NetDialed{1, "ab", std::nullopt, false, nullptr},
                R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})");
  // Passes only the inner addrs array as remote_addr, which shows that the field takes JSON of
  // differing shapes: null above, an array here, and an object in the builder test.
  expect_golden(NetDialed{1, "ab", 3, true, addr["addrs"]},
                R"({"conn_id":1,"remote_id_hex":"ab","op_id":3,"applied_now":true,)"
                R"("remote_addr":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://r/"}]})");
  expect_golden(NetStreamOpenReq{1, std::nullopt}, R"({"conn_id":1})");
  expect_golden(NetStreamOpened{2, 1, 8, true},
                R"({"stream_id":2,"conn_id":1,"op_id":8,"applied_now":true})");
  expect_golden(NetStreamSendReq{2, "YQ==", std::nullopt, true},
                R"({"stream_id":2,"data_b64":"YQ==","finish":true})");
  expect_golden(NetSent{2, 8, false}, R"({"stream_id":2,"op_id":8,"applied_now":false})");
  expect_golden(NetStreamsReply{{NetStreamInfo{2, 1, "ab", 4, true, false}}},
                R"({"streams":[{"stream_id":2,"conn_id":1,"remote_id_hex":"ab","next_seq":4,"finished":true,)"
                R"("initiated_locally":false}]})");
  expect_golden(NetStreamData{2, 0, ""}, R"({"stream_id":2,"seq":0,"data_b64":""})");
  expect_golden(NetStreamEof{2, 4}, R"({"stream_id":2,"next_seq":4})");
  expect_golden(NetStreamSubscribeReq{2, 0}, R"({"stream_id":2,"from_seq":0})");
  expect_golden(NetPresenceSubscribeReq{7}, R"({"from_seq":7})");
  expect_golden(NetPresenceEvent{0, "connected", 1, "ab"},
                R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})");
  expect_golden(PairJoinReq{"home", "123456", std::nullopt}, R"({"subnet":"home","code":"123456"})");
  // responder_addr is an optional around a JSON value, so it is dropped when unset, as in the
  // golden above, and otherwise written as given, here the first entry of the address list.
  expect_golden(PairJoinReq{"home", "123456", addr["addrs"][0]},
                R"({"subnet":"home","code":"123456","responder_addr":{"Ip":"127.0.0.1:4433"}})");
  expect_golden(DriveClearReq{"", ""}, R"({"owner":"","shell_id":""})");
  expect_golden(TunnelClearReq{"agent-1", "build"}, R"({"owner":"agent-1","shell_id":"build"})");
}

// A success carries ok and detail alone, while a failure adds a class. retry_after_secs appears
// only when rate_limited is given a number: 30 yields both the key and the words "retry in 30s",
// and nullopt yields a different detail without the key.
TEST(Msg, PairJoinReplyFromOutcome) {
  struct Case {
    PairJoinReply reply;
    std::string golden;
  };
  // The wrong-code golden needs the R"j( delimiter because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early. The goldens with a dash use
  // ordinary literals, since \xE2\x80\x94 is its UTF-8 encoding and raw strings do not process
  // escapes. The space after \x94 also matters: a hex escape swallows every hex digit that follows
  // it.
  const Case cases[] = {
      {PairJoinReply::joined("home"), R"({"ok":true,"detail":"joined subnet 'home'"})"},
      {PairJoinReply::failed(PairJoinError::no_seed_holder("dial timed out")),
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: dial timed out"})"},
      {PairJoinReply::failed(PairJoinError::wrong_code()),
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {PairJoinReply::failed(PairJoinError::rate_limited(30)),
       "{\"ok\":false,\"class\":\"rate-limited\",\"retry_after_secs\":30,\"detail\":\"rate-limited "
       "\xE2\x80\x94 retry in 30s\"}"},
      {PairJoinReply::failed(PairJoinError::rate_limited(std::nullopt)),
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      {PairJoinReply::failed(PairJoinError::unknown_subnet("home")),
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'home'"})"},
      {PairJoinReply::failed(PairJoinError::clock_skew()),
       "{\"ok\":false,\"class\":\"clock-skew\",\"detail\":\"TOTP step rejected \xE2\x80\x94 check this "
       "machine's clock\"}"},
      {PairJoinReply::failed(PairJoinError::other("boom")),
       R"({"ok":false,"class":"other","detail":"boom"})"},
  };
  for (const auto& c : cases) expect_golden(c.reply, c.golden);
}

// Reduces a read to a string, empty on success and the error's text otherwise, so that accepted
// and refused input can share one table. Each instantiation has the same signature whatever R is.
template <class R>
std::string read_error(const std::string& json) {
  auto r = fields::from_json<R>(Json::parse(json));
  return r ? "" : r.error().text;
}

struct ReadCase {
  // Points at an instantiation of read_error, which lets rows for different record types sit in
  // the same list.
  std::string (*read)(const std::string&);
  std::string json;
  std::string error;  // empty: the read succeeds
};

void run(const std::vector<ReadCase>& cases) {
  // EXPECT_EQ lets the remaining rows run after a mismatch. The JSON is streamed because failures
  // are reported at this one line and would not otherwise show which row they came from.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

// Records can be read from an object or from an array in field order, and missing trailing
// elements are fine if their fields have defaults. When one has none, the reported length is the
// index of that first missing field, not the size of the array: ["cmd.exe"] has one element, args
// at index 1 is defaulted, and rows at index 2 is required, hence "invalid length 2". Surplus
// elements are refused with the array's real length, whereas unknown object keys are ignored.
TEST(Msg, SessionReaderTexts) {
  // Numbers are judged by type before range. 24.0 and 1e3 are floating point and refused even
  // though they are whole, and 18446744073709551616, one past the u64 maximum, is parsed as
  // floating point and gets a type error too. Integers outside the field's range get "invalid
  // value": 65535 fits u16 and 65536 does not. Null suits optional fields such as cwd, but not
  // fields that merely have a default, such as args or ack.
  run({
      {read_error<SpawnReq>, R"({"program":"cmd.exe","rows":24,"cols":80})", ""},
      {read_error<SpawnReq>, R"(["cmd.exe",[],24,80])", ""},
      {read_error<SpawnReq>, R"(["cmd.exe",[],24,80,"",null,{},null])", ""},
      {read_error<SpawnReq>, R"(["cmd.exe"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
      {read_error<SpawnReq>, R"(["cmd.exe",[],24,80,"",null,{},null,0])",
       "invalid length 9, expected fewer elements in array"},
      {read_error<SpawnReq>, R"({"program":"x","rows":70000,"cols":80})",
       "invalid value: integer `70000`, expected u16"},
      {read_error<SpawnReq>, R"({"program":"x","rows":65536,"cols":80})",
       "invalid value: integer `65536`, expected u16"},
      {read_error<SpawnReq>, R"({"program":"x","rows":65535,"cols":0})", ""},
      {read_error<SpawnReq>, R"({"program":"x","rows":-1,"cols":80})",
       "invalid value: integer `-1`, expected u16"},
      {read_error<SpawnReq>, R"({"program":"x","rows":24.0,"cols":80})",
       "invalid type: floating point `24.0`, expected u16"},
      {read_error<SpawnReq>, R"({"program":"x","rows":1e3,"cols":80})",
       "invalid type: floating point `1000.0`, expected u16"},
      {read_error<SpawnReq>, R"({"program":"x","rows":24,"cols":80,"args":null})",
       "invalid type: null, expected a sequence"},
      {read_error<SpawnReq>, R"({"program":"x","rows":24,"cols":80,"env":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {read_error<SpawnReq>, R"({"program":"x","rows":24,"cols":80,"cwd":null,"translation_binary":null})",
       ""},
      {read_error<SpawnReq>, R"({"Program":"x","rows":24,"cols":80})", "missing field `program`"},
      {read_error<SpawnReq>, "null", "invalid type: null, expected struct SpawnReq"},
      {read_error<SpawnReq>, R"("spawn")", "invalid type: string \"spawn\", expected struct SpawnReq"},
      {read_error<InputReq>, R"({"session_id":1,"data_b64":"","op_id":2,"ack":null})",
       "invalid type: null, expected a boolean"},
      {read_error<InputReq>, R"({"session_id":18446744073709551616,"data_b64":""})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {read_error<InputReq>, R"([1])", "invalid length 1, expected struct InputReq with 4 elements"},
      {read_error<KillReq>, R"({"session_id":5,"force":true})", ""},
      {read_error<KillReq>, R"({"Session_id":5})", "missing field `session_id`"},
      {read_error<KillReq>, R"([5])", ""},
      {read_error<KillReq>, R"([])", "invalid length 0, expected struct KillReq with 1 element"},
      {read_error<KillReq>, "null", "invalid type: null, expected struct KillReq"},
      {read_error<ExitEvent>, R"({"session_id":1,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {read_error<ExitEvent>, R"({"session_id":1,"code":-2147483648})", ""},
      {read_error<ExitEvent>, R"([1])", ""},
      {read_error<Spawned>, R"({"session_id":1,"pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<AppliedEvent>, R"([1,2])", ""},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Take"})",
       "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"take":null}})", ""},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{}})",
       "invalid value: map, expected map with a single key"},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"take":null,"viewer":null}})",
       "invalid value: map, expected map with a single key"},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"Take":null}})",
       "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"take":1}})",
       "invalid type: integer `1`, expected unit"},
      {read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":5})",
       "invalid type: integer `5`, expected string or map"},
      {read_error<SubscribeReq>, R"([1,0,"viewer",null])", ""},
      {read_error<SubscribeReq>, R"({"session_id":1})", "missing field `from_seq`"},
      {read_error<SessionsReply>, "{}", ""},
      {read_error<SessionsReply>, "[]", ""},
      {read_error<SessionsReply>, R"([[[3]]])", ""},
      {read_error<SessionsReply>, R"({"sessions":[1]})",
       "invalid type: integer `1`, expected struct SessionInfo"},
      {read_error<SessionsReply>, R"({"sessions":[{"session_id":"x"}]})",
       "invalid type: string \"x\", expected u64"},
      {read_error<SessionInfo>, R"({"session_id":3})", ""},
      {read_error<SessionInfo>, R"([])", "invalid length 0, expected struct SessionInfo with 4 elements"},
      {read_error<EndpointInputReq>, R"(["e"])",
       "invalid length 1, expected struct EndpointInputReq with 2 elements"},
      {read_error<ViewerEvictedEvent>, R"([1,2])", "invalid length 2, expected fewer elements in array"},
      {read_error<DisplacedEvent>, R"({"session_id":1})", "missing field `by`"},
      {read_error<ErrorEvent>, R"({"message":null})", "invalid type: null, expected a string"},
  });
}

TEST(Msg, SessionReaderDefaults) {
  // The four elements stop at cols, so everything checked below comes from defaults, except args,
  // which is given as an empty list.
  auto spawn = fields::from_json<SpawnReq>(Json::parse(R"(["cmd.exe",[],24,80])"));
  ASSERT_TRUE(spawn);
  EXPECT_TRUE(spawn->args.empty() && spawn->endpoint.empty() && spawn->env.empty());
  EXPECT_FALSE(spawn->cwd || spawn->translation_binary);

  auto input = fields::from_json<InputReq>(Json::parse(R"({"session_id":1,"data_b64":"","op_id":4})"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->op_id, 4u);
  // A missing ack means true, so a sender that wants no acknowledgement must write false
  // explicitly, as the next input does.
  EXPECT_TRUE(input->ack);
  auto no_op =
      fields::from_json<InputReq>(Json::parse(R"({"session_id":1,"data_b64":"","op_id":null,"ack":false})"));
  ASSERT_TRUE(no_op);
  // An explicit null op_id reads the same as a missing one.
  EXPECT_FALSE(no_op->op_id);

  auto sub = fields::from_json<SubscribeReq>(Json::parse(R"({"session_id":1,"from_seq":2,"by":null})"));
  ASSERT_TRUE(sub);
  // With no intent key the reader settles on Control, not on the first listed variant, viewer.
  // from_seq has no such default and must be present.
  EXPECT_EQ(sub->intent, AttachIntent::Control);
  EXPECT_FALSE(sub->by);
  // An intent may be a plain string or an object with a single key naming the variant and null as
  // its value. An empty object, two keys or a non-null value is refused, as the table in
  // SessionReaderTexts shows.
  auto take =
      fields::from_json<SubscribeReq>(Json::parse(R"({"session_id":1,"from_seq":2,"intent":{"take":null}})"));
  ASSERT_TRUE(take);
  EXPECT_EQ(take->intent, AttachIntent::Take);

  auto info = fields::from_json<SessionInfo>(Json::parse(R"({"session_id":3})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->resume_seq, 0u);
  EXPECT_TRUE(info->endpoint.empty());
  EXPECT_FALSE(info->controller_by);

  // A repeated payload key keeps its last value by the time the record reads it.
  auto env = codec::decode_envelope(
      R"({"protocol_version":1,"kind":"kill","payload":{"session_id":5,"session_id":6}})");
  // The payload still repeats session_id with 5 and then 6, and decoding the envelope accepts
  // that. The rule differs for the envelope's own fields, checked further down.
  ASSERT_TRUE(env) << env.error().message();
  auto kill = read_payload<KillReq>(*env);
  ASSERT_TRUE(kill);
  EXPECT_EQ(kill->session_id, 6u);
  // Repeating a known envelope field is an error even though a repeated payload key is not.
  auto twice =
      codec::decode_envelope(R"({"protocol_version":1,"kind":"kill","kind":"spawn","payload":null})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `kind`");
  // The duplicate check covers known envelope fields only: x is unknown and may repeat. This
  // envelope also has no payload key and still decodes.
  EXPECT_TRUE(codec::decode_envelope(R"({"protocol_version":1,"kind":"kill","x":1,"x":2})"));

  // The positional form works for the handshake frame as well, with the role given by its
  // lowercase name.
  auto hello = fields::from_json<frame::Hello>(Json::parse(R"([1,"brain"])"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->role, frame::Role::Brain);
}

// Unlike the plain records, this reply is refused in array form, because the role decides which
// other keys are needed. Keys may come in any order, and by is required and type-checked for
// busy_controlled but ignored for viewer. The role can be a name or an index from 0 to 3 in the
// order the error text lists them, so 4 is an invalid value, while -1 is refused as the wrong
// type.
TEST(Msg, SubscribedReplyShapes) {
  run({
      {read_error<SubscribedReply>, R"({"session_id":1,"role":"viewer","by":"x"})", ""},
      {read_error<SubscribedReply>, R"({"role":"busy_controlled","by":"x","session_id":1})", ""},
      {read_error<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
      {read_error<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled","by":5})",
       "invalid type: integer `5`, expected a string"},
      {read_error<SubscribedReply>, R"({"session_id":1})", "missing field `role`"},
      {read_error<SubscribedReply>, R"({"role":"viewer"})", "missing field `session_id`"},
      {read_error<SubscribedReply>, R"({"session_id":1,"role":2,"by":"x"})", ""},
      {read_error<SubscribedReply>, R"({"session_id":1,"role":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {read_error<SubscribedReply>, R"({"session_id":1,"role":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {read_error<SubscribedReply>, R"({"session_id":1,"role":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {read_error<SubscribedReply>, R"({"session_id":1,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {read_error<SubscribedReply>, R"([1,"viewer"])",
       "invalid type: sequence, expected struct SubscribedReply"},
      {read_error<SubscribedReply>, "null", "invalid type: null, expected struct SubscribedReply"},
  });
  // Index 2 counts controller, viewer, busy_controlled from zero, so it selects BusyControlled and
  // by is read into it. The unknown key x is skipped.
  auto busy =
      fields::from_json<SubscribedReply>(Json::parse(R"({"session_id":1,"role":2,"by":"ops","x":[]})"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->outcome, SubscribeOutcome(outcome::BusyControlled{"ops"}));
  auto viewer =
      fields::from_json<SubscribedReply>(Json::parse(R"({"session_id":9,"role":"viewer","by":"x"})"));
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->session_id, 9u);
  // The viewer outcome has no place for the supplied by, so the result equals a plain Viewer.
  EXPECT_EQ(viewer->outcome, SubscribeOutcome(outcome::Viewer{}));
}

// Similar records differ in what they demand: op_id is required in NetSent but optional in
// NetDialed. NetDialReq needs its addr key to be present, yet takes null or any other JSON there,
// such as the bare string in ["x"]. For u64 fields, -1 is an integer out of range and gives
// "invalid value", 1.5 gives "invalid type", and 18446744073709551615 is the largest value
// accepted.
TEST(Msg, NetReaderTexts) {
  run({
      {read_error<NetSent>, R"({"stream_id":1,"applied_now":true})", "missing field `op_id`"},
      {read_error<NetSent>, R"([1])", "invalid length 1, expected struct NetSent with 3 elements"},
      {read_error<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab"})", ""},
      {read_error<NetDialed>, R"([1])", "invalid length 1, expected struct NetDialed with 5 elements"},
      {read_error<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab","applied_now":null})",
       "invalid type: null, expected a boolean"},
      {read_error<NetStreamOpened>, R"({"stream_id":1,"conn_id":2})", ""},
      {read_error<NetStreamsReply>, "{}", ""},
      {read_error<NetStreamsReply>, "[]", ""},
      {read_error<NetStreamsReply>, "[[],[]]", "invalid length 2, expected fewer elements in array"},
      {read_error<NetStreamsReply>, R"({"streams":{}})", "invalid type: map, expected a sequence"},
      {read_error<NetStreamsReply>, R"({"streams":[5]})",
       "invalid type: integer `5`, expected struct NetStreamInfo"},
      {read_error<NetStreamsReply>, R"({"streams":[[1,2,"ab"]]})",
       "invalid length 3, expected struct NetStreamInfo with 6 elements"},
      {read_error<NetPresenceSubscribeReq>, "[7]", ""},
      {read_error<NetPresenceSubscribeReq>, "[]",
       "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {read_error<PairJoinReq>, "null", "invalid type: null, expected struct PairJoinReq"},
      {read_error<PairJoinReq>, R"({"subnet":"home","code":"1","responder_addr":null})", ""},
      {read_error<PairJoinReq>, R"(["home"])",
       "invalid length 1, expected struct PairJoinReq with 3 elements"},
      {read_error<PairJoinReply>, R"({"ok":false,"detail":null})", "invalid type: null, expected a string"},
      {read_error<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","finish":null})",
       "invalid type: null, expected a boolean"},
      {read_error<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","op_id":null,"x":{"a":[1,{}]}})", ""},
      {read_error<NetStreamSendReq>, R"({"Stream_id":1,"data_b64":""})", "missing field `stream_id`"},
      {read_error<NetStreamEof>, R"({"stream_id":-1,"next_seq":0})",
       "invalid value: integer `-1`, expected u64"},
      {read_error<NetStreamEof>, R"({"stream_id":1.5,"next_seq":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {read_error<NetStreamEof>, R"({"stream_id":1e3,"next_seq":0})",
       "invalid type: floating point `1000.0`, expected u64"},
      {read_error<NetStreamEof>, R"({"stream_id":18446744073709551615,"next_seq":0})", ""},
      {read_error<NetDialReq>, R"({"op_id":1})", "missing field `addr`"},
      {read_error<NetDialReq>, R"({"addr":null})", ""},
      {read_error<NetDialReq>, R"(["x"])", ""},
      {read_error<NetStatusReply>, R"({"enabled":true,"node_id_hex":null,"addr":7})", ""},
      {read_error<NetPresenceEvent>, R"([1,"connected",2])",
       "invalid length 3, expected struct NetPresenceEvent with 4 elements"},
      {read_error<NetStreamData>, R"({"stream_id":1,"seq":0,"data_b64":5})",
       "invalid type: integer `5`, expected a string"},
      {read_error<DriveClearReq>, R"({"owner":"a"})", "missing field `shell_id`"},
  });
  // Only the two required keys are given, so this pins the defaults: no op_id, applied_now false
  // and a null remote_addr.
  auto dialed = fields::from_json<NetDialed>(Json::parse(R"({"conn_id":1,"remote_id_hex":"ab"})"));
  ASSERT_TRUE(dialed);
  EXPECT_FALSE(dialed->op_id);
  EXPECT_FALSE(dialed->applied_now);
  EXPECT_TRUE(dialed->remote_addr.is_null());
  auto status =
      fields::from_json<NetStatusReply>(Json::parse(R"({"enabled":true,"addr":{"id":"x","addrs":[]}})"));
  ASSERT_TRUE(status);
  // Dumping the address again shows that it is kept as received, key order included, with no check
  // of its contents.
  EXPECT_EQ(dump(status->addr), R"({"id":"x","addrs":[]})");
  EXPECT_EQ(status->conn_count, 0u);
}

// The output path frames chunks without the records layer; its bytes must be exactly what the
// codec writes for the same envelope, for any bytes and any ids.
TEST(Msg, OutputFrameIsTheCodecsFrameOfTheOutputEvent) {
  // The seed is fixed and the standard defines this engine's output, so every run tests the same
  // inputs and a failure can be reproduced.
  std::mt19937_64 rng(20261216);
  // Picks ids where the decimal text changes length or the value reaches a width limit: 9 to 10
  // adds a digit, 1 << 32 no longer fits 32 bits, and UINT64_MAX has the full twenty digits.
  const std::vector<uint64_t> ids = {0, 1, 9, 10, 4096, uint64_t{1} << 32, UINT64_MAX};
  for (int i = 0; i < 300; ++i) {
    const uint64_t sid = i < 7 ? ids[i] : rng();
    // The first seven rounds walk the id list backwards against sid, so round 0 pairs 0 with
    // UINT64_MAX and round 6 the reverse. The constants 7 and 6 follow the size of ids and must
    // change with it. Later rounds shift by 0 to 63 bits, which spreads seq over short and long
    // numbers; a shift of 64 would be undefined.
    const uint64_t seq = i < 7 ? ids[6 - i] : rng() >> (rng() % 64);
    // Lengths 0 to 19 come first, covering the empty chunk and each remainder modulo 3, which
    // decides the base64 padding. After that lengths are random up to 8999.
    std::string bytes(i < 20 ? i : rng() % 9000, '\0');
    // The cast keeps the low byte of each draw, so zero bytes and bytes above 127 occur as well as
    // printable text.
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto want = codec::encode_frame(output_event(sid, seq, bytes));
    ASSERT_TRUE(want);
    // Stops at the first mismatch instead of printing up to 300 differing frames. The streamed ids
    // and length identify the failing round.
    ASSERT_EQ(output_frame(sid, seq, bytes), *want)
        << "sid " << sid << " seq " << seq << " len " << bytes.size();
  }
}

TEST(Msg, BuildersProduceTheirKinds) {
  struct Case {
    frame::Envelope env;
    std::string_view kind;
    std::string payload;
  };
  // Row order matters, because a check after the loop picks one row by index. The stream data row
  // passes an explicit length of 2, since a string built from the bare literal would end at its
  // leading zero byte. Its bytes 00 FF encode to "AP8=".
  const Case cases[] = {
      {size_event(1, 24, 80), kind::kSize, R"({"session_id":1,"rows":24,"cols":80})"},
      {output_event(1, 5, "abc"), kind::kOutput, R"({"session_id":1,"seq":5,"data_b64":"YWJj"})"},
      {output_event(1, 6, ""), kind::kOutput, R"({"session_id":1,"seq":6,"data_b64":""})"},
      {applied_event(1, 2, true), kind::kApplied, R"({"session_id":1,"op_id":2,"applied_now":true})"},
      {viewer_evicted_event(3), kind::kViewerEvicted, R"({"session_id":3})"},
      {displaced_event(3, "ops"), kind::kDisplaced, R"({"session_id":3,"by":"ops"})"},
      {net_dialed_reply(1, "ab", std::nullopt, true, nullptr), kind::kNetDialed,
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
      {net_dialed_reply(1, "ab", 4, false, Json::parse(R"({"id":"ab","addrs":[]})")), kind::kNetDialed,
       R"({"conn_id":1,"remote_id_hex":"ab","op_id":4,"applied_now":false,"remote_addr":{"id":"ab","addrs":[]}})"},
      {subscribed_reply(2, outcome::BusyControlled{"x"}), kind::kSubscribed,
       R"({"session_id":2,"role":"busy_controlled","by":"x"})"},
      {net_stream_eof_event(7, 3), kind::kNetStreamEof, R"({"stream_id":7,"next_seq":3})"},
      {net_stream_data_event(7, 0, std::string("\0\xff", 2)), kind::kNetStreamData,
       R"({"stream_id":7,"seq":0,"data_b64":"AP8="})"},
      {endpoint_injected_event("agent-1", true), kind::kEndpointInjected,
       R"({"endpoint":"agent-1","delivered":true})"},
      {net_presence_event(NetPresenceEvent{4, "disconnected", 1, "ab"}), kind::kNetPresenceEvent,
       R"({"seq":4,"kind":"disconnected","conn_id":1,"remote_id_hex":"ab"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.env.kind, c.kind);
    EXPECT_EQ(c.env.protocol_version, 1u);
    EXPECT_EQ(dump(c.env.payload), c.payload);
  }
  // Index 10 is the net_stream_data_event row, so inserting or removing a row before it means
  // updating this number.
  auto data = read_payload<NetStreamData>(cases[10].env);
  ASSERT_TRUE(data);
  // Decoding must give back both bytes, which shows that the zero byte and the non-ASCII byte
  // survive the trip through the payload.
  EXPECT_EQ(base64::decode(data->data_b64).value(), std::string("\0\xff", 2));
}

}  // namespace
}  // namespace zor::msg
