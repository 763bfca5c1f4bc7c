/*
 * Checks the text formats used for history: log lines appended to files in a folder, the one-line
 * provenance marker, the version vector inside it, and UTC time texts. Appends are checked by
 * reading the files back byte for byte, markers by rendering and parsing against known values.
 * Rendering has one canonical form, while parsing accepts several spellings, so many cases run in
 * the parsing direction only.
 */
#include "store/history.hpp"

#include <gtest/gtest.h>

#include "store/timefmt.hpp"
#include "support/support.hpp"

namespace zor::store::history {
namespace {

using zor::testing::read_file;
using zor::testing::TempDir;

TEST(History, DigestLinesAreOneCompactRecordEach) {
  TempDir dir;
  fs::path perch = dir.path() / "owlery" / "quill";
  // Neither "owlery" nor "quill" exists yet, so success here also shows that an append makes the
  // missing folders. The returned number counts the bytes written, closing newline included.
  auto n = append_digest(perch, "echo_mirror", "line one\nsaid \"hi\" \\ done", "2023-11-14T22:13:20Z");
  ASSERT_TRUE(n);
  const std::string first =
      R"({"context_kind":"echo_mirror","body":"line one\nsaid \"hi\" \\ done","ts":"2023-11-14T22:13:20Z"})"
      "\n";
  EXPECT_EQ(*n, first.size());
  ASSERT_TRUE(append_digest(perch, "k", "", "t"));
  EXPECT_EQ(read_file(perch / "digest.log"), first + R"({"context_kind":"k","body":"","ts":"t"})" + "\n");

  // "ends\n" already has its newline and stays at 5 bytes; "bare" is 4 bytes and gets one added,
  // so both calls report 5.
  EXPECT_EQ(append_line(perch, "other.log", "ends\n").value(), 5u);
  EXPECT_EQ(append_line(perch, "other.log", "bare").value(), 5u);
  EXPECT_EQ(read_file(perch / "other.log"), "ends\nbare\n");

  // A regular file stands where the folder should be, so the append has to report failure.
  zor::testing::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(append_digest(dir.path() / "file", "k", "b", "t"));
}

TEST(History, MarkerRoundTripAndParsing) {
  // The vector is given with west first but renders as east:9,west:4, because entries are ordered
  // by node name.
  ProvenanceMarker llm{ProvenanceSource::Llm, 1700000000000, "west", {{"west", 4}, {"east", 9}}};
  EXPECT_EQ(render_marker(llm),
            "<!-- zor:source=llm zor:routed_at_ms=1700000000000 zor:node=west zor:vector=east:9,west:4 -->");
  EXPECT_EQ(parse_marker(render_marker(llm)), llm);
  ProvenanceMarker direct{ProvenanceSource::Direct, 12, std::nullopt, {}};
  EXPECT_EQ(render_marker(direct), "<!-- zor:source=direct zor:routed_at_ms=12 -->");
  EXPECT_EQ(parse_marker("<!-- zor:source=direct zor:routed_at_ms=12 -->"), direct);
  // An empty node is not the same as no node: it renders as a bare "zor:node=", while nullopt
  // leaves the key out.
  EXPECT_EQ(render_marker({ProvenanceSource::Direct, 5, "", {}}),
            "<!-- zor:source=direct zor:routed_at_ms=5 zor:node= -->");

  struct Case {
    std::string line;
    std::optional<ProvenanceMarker> want;
  };
  // Unknown keys are skipped and a repeated key takes its last value, so a:1,a:9 gives 9. That
  // holds for bad values too: a good routed_at_ms followed by "x" refuses the line.
  // 18446744073709551616 is 2^64, one more than uint64_t can hold.
  const Case cases[] = {
      {"   <!--zor:source=llm zor:routed_at_ms=1-->", ProvenanceMarker{ProvenanceSource::Llm, 1, {}, {}}},
      {"<!-- zor:future=x zor:source=llm zor:routed_at_ms=+1 zor:node= -->",
       ProvenanceMarker{ProvenanceSource::Llm, 1, "", {}}},
      {"<!-- zor:source=llm zor:routed_at_ms=3 zor:source=direct -->",
       ProvenanceMarker{ProvenanceSource::Direct, 3, {}, {}}},
      {"<!-- zor:source=llm zor:routed_at_ms=3 zor:vector=a:1,a:9 -->",
       ProvenanceMarker{ProvenanceSource::Llm, 3, {}, {{"a", 9}}}},
      {"<!-- zor:source=llm\u3000zor:routed_at_ms=3 -->", ProvenanceMarker{ProvenanceSource::Llm, 3, {}, {}}},
      {"<!-- zor:source=llm -->", std::nullopt},
      {"<!-- zor:source=llm zor:routed_at_ms=-1 -->", std::nullopt},
      {"<!-- zor:source=llm zor:routed_at_ms=18446744073709551616 -->", std::nullopt},
      {"<!-- zor:source=LLM zor:routed_at_ms=1 -->", std::nullopt},
      {"<!-- zor:source=llm zor:routed_at_ms=1 zor:routed_at_ms=x -->", std::nullopt},
      {"zor:source=llm zor:routed_at_ms=1 -->", std::nullopt},
      {"<!-- zor:source=llm zor:routed_at_ms=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_marker(c.line), c.want) << c.line;

  // Only the first line is looked at, and a carriage return at its end does no harm.
  EXPECT_EQ(parse_marker_line("<!-- zor:source=direct zor:routed_at_ms=12 -->\r\nbody"), direct);
  EXPECT_EQ(parse_marker_line("text\n<!-- zor:source=direct zor:routed_at_ms=12 -->"), std::nullopt);
  EXPECT_EQ(parse_marker_line(""), std::nullopt);
  EXPECT_EQ(ProvenanceSource::parse("llm"), ProvenanceSource::Llm);
  EXPECT_EQ(ProvenanceSource::parse("Direct"), std::nullopt);
}

TEST(History, VectorOperations) {
  // Bad entries are dropped one by one without failing the rest: an empty one, "x" without a
  // colon, "c:q" without a number. Spaces around a name or number are trimmed.
  VersionVector v = parse_vector("b:2,a:1,,x,c:q, d : 5");
  EXPECT_EQ(v, (VersionVector{{"a", 1}, {"b", 2}, {"d", 5}}));
  EXPECT_EQ(render_vector(v), "a:1,b:2,d:5");
  EXPECT_EQ(parse_vector(":3,k:"), VersionVector{});
  // Inside a marker the vector ends at the first white space.
  EXPECT_EQ(parse_marker("<!-- zor:source=llm zor:routed_at_ms=1 zor:vector=a:1, b:2 -->")->vector,
            (VersionVector{{"a", 1}}));

  VersionVector empty;
  // A bump keeps the larger count: 5 stays 5 when bumped to 3. An absent node is added even when
  // its count is 0.
  vector_bump(empty, "n", 3);
  EXPECT_EQ(empty, (VersionVector{{"n", 3}}));
  VersionVector high{{"n", 5}};
  vector_bump(high, "n", 3);
  EXPECT_EQ(high, (VersionVector{{"n", 5}}));
  VersionVector other{{"m", 1}};
  vector_bump(other, "n", 0);
  EXPECT_EQ(other, (VersionVector{{"m", 1}, {"n", 0}}));
  EXPECT_EQ(vector_merge({{"a", 1}, {"b", 5}}, {{"b", 2}, {"c", 4}}),
            (VersionVector{{"a", 1}, {"b", 5}, {"c", 4}}));
}

TEST(TimeFmt, UtcTexts) {
  // The year is not held to four digits, and the largest uint64_t must convert without overflowing
  // on the way.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {UINT64_MAX, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(timefmt::format_utc(secs), text) << secs;
  // Times before 1970 clamp to 0, and fractions are cut off, so 1999 ms is 1 second.
  EXPECT_EQ(timefmt::unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-1))), 0u);
  EXPECT_EQ(timefmt::unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(1999))),
            1u);
  EXPECT_EQ(timefmt::now_utc().size(), 20u);
}

}  // namespace
}  // namespace zor::store::history
