/*
 * Checks how an elevated start hands work over to a less privileged one: the command line text,
 * the environment block and the decision whether to step down at all. Environment blocks are built
 * as raw UTF-16 strings and compared whole, so order and terminators count too. The ownership
 * lookup is passed in as a function, so no real users or folders are needed.
 */
#include "daemon/start/deelevate.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace zor::deelevate {
namespace {

TEST(QuoteArg, WindowsCommandLineRules) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {R"(C:\a\b)", R"(C:\a\b)"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(dir\ x\)", R"("dir\ x\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
  };
  for (const auto& c : cases) {
    std::string buf;
    daemon::quote_arg(buf, c.arg);
    EXPECT_EQ(buf, c.want) << c.arg;
  }
  EXPECT_EQ(daemon::command_line("C:\\zor.exe", {"daemon", "run", "--detached"}), "C:\\zor.exe daemon run --detached");
}

// Each entry ends in a NUL and one more NUL ends the block: A=1 and B=2 give A=1\0B=2\0\0.
std::u16string block(std::initializer_list<std::u16string> entries) {
  std::u16string out;
  for (const auto& e : entries) out += e + u'\0';
  return out + u'\0';
}

TEST(EnvBlock, OverridesReplaceEveryCaseOfTheirNameAndGoLast) {
  auto merged = env_block_entries(block({u"Zor_Home=old", u"PATH=x", u"=C:=C:\\", u"zor_home=older"}),
                                  {{"ZOR_HOME", "/new"}});
  EXPECT_EQ(merged, block({u"PATH=x", u"=C:=C:\\", u"ZOR_HOME=/new"}));
  auto unchanged = block({u"A=1", u"B=2"});
  EXPECT_EQ(env_block_entries(unchanged, {}), unchanged);
  // Only a pointer goes in, so the slice has to find the end by the double NUL.
  EXPECT_EQ(env_block_slice(unchanged.c_str()), unchanged);
  EXPECT_EQ(env_entry_key_upper(u"path=x=y"), "PATH");
  EXPECT_EQ(env_entry_key_upper(u"=C:=C:\\"), "");
  EXPECT_EQ(env_entry_key_upper(std::u16string(u"a\xD800") + u"=v"), "A\xEF\xBF\xBD");
}

TEST(EnvBlock, OverridesComeFromANonEmptyZorHome) {
  zor::testing::ScopedEnv env;
  env.set("ZOR_HOME", "/h");
  EXPECT_EQ(env_overrides(), (Overrides{{"ZOR_HOME", "/h"}}));
  env.set("ZOR_HOME", "");
  EXPECT_TRUE(env_overrides().empty());
}

TEST(Deelevate, RootRefusesAHomeOwnedByAnotherUser) {
  zor::testing::ScopedEnv env;
  env.set("ZOR_HOME", "/users/ann/zor/home");
  // The lookup answers for one ancestor only, so a verdict on the home has to come from its
  // nearest existing folder.
  auto owned_by = [](uid_t uid) {
    // Only /users/ann exists; the folders below it are yet to be made.
    return [uid](const std::filesystem::path& p) -> std::optional<uid_t> {
      if (p == "/users/ann") return uid;
      return std::nullopt;
    };
  };
  auto outcome = try_spawn_deelevated("zor", {}, Privileges{0, owned_by(1000)});
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).message, "home /users/ann/zor/home is owned by uid 1000");
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(try_spawn_deelevated("zor", {}, Privileges{0, owned_by(0)})));
  // Not elevated: nothing is looked at.
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(
      try_spawn_deelevated("zor", {}, Privileges{1000, [](const auto&) -> std::optional<uid_t> { std::abort(); }})));
}

}  // namespace
}  // namespace zor::deelevate
