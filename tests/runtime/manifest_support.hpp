// Reads manifest documents on both paths for the runtime tests: the text path reads the tree that
// the TOML parser built, the value-tree path reads the same tree as if it had been built in memory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/manifest.hpp"

namespace zor::testing {

inline constexpr std::string_view kAdapter =
    "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_zor_core_version = \"0\"\n";

// A manifest document: the given tables before the minimal adapter table.
inline std::string doc(std::string_view rest) { return std::string(rest) + "\n" + std::string(kAdapter); }

// The read result on one path; a TOML syntax error fails the test.
inline tomlread::ReadResult<manifest::Manifest> read_on(std::string_view doc, tomlread::Path p) {
  auto tree = tomltree::parse(doc);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().message(doc));
  if (!tree) return tl::unexpected(tomlread::ReadError{"not TOML", {}, {}});
  return manifest::read_manifest(*tree, p);
}

// "ok", or the reader's fixed error text.
inline std::string outcome(std::string_view doc, tomlread::Path p) {
  auto m = read_on(doc, p);
  return m ? "ok" : m.error().text;
}

// Reads on both paths, expects both to succeed with the same manifest, and returns it.
inline manifest::Manifest read_both(std::string_view doc) {
  auto text = read_on(doc, tomlread::Path::Text);
  auto tree = read_on(doc, tomlread::Path::Tree);
  EXPECT_TRUE(text) << doc << "\n" << (text ? "" : text.error().text);
  EXPECT_TRUE(tree) << doc << "\n" << (tree ? "" : tree.error().text);
  if (!text || !tree) return {};
  EXPECT_EQ(*text, *tree) << doc;
  return *text;
}

}  // namespace zor::testing
