/*
 * Checks how an event is rendered as one EVENT element and how context blocks are taken out of a
 * text, together with the Unicode trimming applied to those blocks. Rendering escapes the type,
 * the attribute values and the body, but writes attribute names as given. Splitting goes the other
 * way without unescaping anything: it looks for literal tags, trims what lies between them, and
 * treats a text with no complete block as live context.
 */
#include "proto/envelope.hpp"

#include <gtest/gtest.h>

#include "proto/unicode.hpp"

namespace zor::envelope {
namespace {

TEST(Envelope, RenderEvent) {
  struct Case {
    std::string type;
    Attrs attrs;
    std::string body;
    std::string block;
  };
  // Attributes keep their given order and a repeated name is written twice. In bodies "\r\n" is
  // one break, while a lone "\r" or "\n" is a break of its own, so "\r\r\n" gives two.
  const Case cases[] = {
      {"notify",
       {{"from", "ops"}, {"notif_id", "7"}, {"subnet", "home"}},
       "a<b\r\nc",
       R"(<EVENT type="notify" from="ops" notif_id="7" subnet="home">a&lt;b<br>c</EVENT>)"},
      {"t", {}, "", R"(<EVENT type="t"></EVENT>)"},
      {"a\"<>&b",
       {{"k", "\"<>&'"}},
       "",
       R"(<EVENT type="a&quot;&lt;&gt;&amp;b" k="&quot;&lt;&gt;&amp;'"></EVENT>)"},
      {"t", {{"n<\"&", "v"}, {"n<\"&", "w"}}, "", R"(<EVENT type="t" n<"&="v" n<"&="w"></EVENT>)"},
      {"t", {}, "\r\r\n", R"(<EVENT type="t"><br><br></EVENT>)"},
      {"t", {}, "\n\r", R"(<EVENT type="t"><br><br></EVENT>)"},
      {"t", {}, "x\n\ny\r", R"(<EVENT type="t">x<br><br>y<br></EVENT>)"},
      {"t", {}, "&lt; &amp;", R"(<EVENT type="t">&amp;lt; &amp;amp;</EVENT>)"},
      {"shell_close", {{"from", "build"}}, "bye", R"(<EVENT type="shell_close" from="build">bye</EVENT>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_event(c.type, c.attrs, c.body), c.block) << c.block;
  // Line breaks stay as they are in attribute values; only bodies turn them into <br>.
  EXPECT_EQ(escape_attr("a\r\nb"), "a\r\nb");
  EXPECT_EQ(escape_body("\r\n"), "<br>");
}

TEST(Envelope, SplitContextBlocks) {
  using S = std::optional<std::string>;
  struct Case {
    std::string text;
    S live, project;
  };
  // A tag pair counts only if it is spelled exactly and the closing tag follows the opening one;
  // the first such pair wins. Once a project block is found, text outside the blocks is dropped
  // instead of becoming live. A project block nested in a live block is returned by itself and
  // also stays inside the live text.
  const Case cases[] = {
      {"", "", std::nullopt},
      {"hello\n", "hello", std::nullopt},
      {"<project-context> p \n</project-context> tail", std::nullopt, "p"},
      {"  <live-context>open only\n", "<live-context>open only", std::nullopt},
      {"<live-context>a</live-context><live-context>b</live-context>", "a", std::nullopt},
      {"</live-context>x<live-context>y", "</live-context>x<live-context>y", std::nullopt},
      {"</live-context><live-context>x<project-context>p</project-context>", std::nullopt, "p"},
      {"<Live-Context>x</Live-Context>", "<Live-Context>x</Live-Context>", std::nullopt},
      {"<live-context> L <project-context> P </project-context></live-context>",
       "L <project-context> P </project-context>", "P"},
      {"<project-context>p</project-context>\n<live-context>\n\n</live-context>", "", "p"},
      {"<live-context >x</live-context >", "<live-context >x</live-context >", std::nullopt},
      // Unicode white space is trimmed (U+3000, U+00A0, U+2028), other characters are kept.
      {"<live-context>\u3000\u00a0x\u200b\u2028</live-context>", "x\u200b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_context_blocks(c.text);
    EXPECT_EQ(got.live, c.live) << c.text;
    EXPECT_EQ(got.project, c.project) << c.text;
  }
  EXPECT_EQ(extract_block("<a>x</a>", "b"), std::nullopt);
  // An empty block is present with empty text, unlike a missing block, which gives no value.
  EXPECT_EQ(extract_block("<a></a>", "a"), "");
}

TEST(Unicode, WhiteSpaceSetAndTrim) {
  const char32_t space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                            0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : space) EXPECT_TRUE(unicode::is_white_space(c)) << uint32_t(c);
  const char32_t other[] = {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x200B, 'a'};
  for (char32_t c : other) EXPECT_FALSE(unicode::is_white_space(c)) << uint32_t(c);
  EXPECT_EQ(unicode::trim("\xc2\xa0 a b \xe3\x80\x80"), "a b");
  EXPECT_EQ(unicode::trim("\xff "), "\xff");  // a stray byte is kept, not stepped over
  EXPECT_EQ(unicode::trim(" \t\n"), "");
}

}  // namespace
}  // namespace zor::envelope
