/*
 * Checks that text counts as UTF-8 only when well formed, and that lookups tell an unset variable,
 * one whose bytes are not UTF-8 and one set to the empty string apart.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace zor::env {
namespace {

TEST(Env, Utf8Validation) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},           {"\xe3\x81\x82", true},   {"\xf0\x9f\x98\x80", true},
      {"\xff", false},           {"\xc0\xaf", false},       {"\xed\xa0\x80", false},  // overlong, surrogate
      {"\xe3\x81", false},       {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << c.text;
}

TEST(Env, LookupClassifiesMissingBadAndPresent) {
  zor::testing::ScopedEnv scoped;
  scoped.unset("ZOR_T_VAR");
  EXPECT_EQ(lookup("ZOR_T_VAR").state, VarState::Missing);
  scoped.set("ZOR_T_VAR", "\xff");
  EXPECT_EQ(lookup("ZOR_T_VAR").state, VarState::NotUnicode);
  EXPECT_FALSE(get("ZOR_T_VAR"));
  scoped.set("ZOR_T_VAR", "");
  // Set but empty still counts as present: get gives the empty string, while get_nonempty gives
  // nothing.
  EXPECT_EQ(get("ZOR_T_VAR"), "");
  EXPECT_FALSE(get_nonempty("ZOR_T_VAR"));
}

}  // namespace
}  // namespace zor::env
