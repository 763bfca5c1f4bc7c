/*
 * Checks the records of an owner's shells, each an info.json in its own folder under
 * <owner>/shells. The tests write records, some through the real writer and some as raw text, then
 * read, list, resolve and remove them. A shell can be found by folder name or by alias; the folder
 * name comes first, and removal follows the same lookup. Folders without a valid record of type
 * "Shell" are treated as if no shell were there, and removal leaves them alone.
 */
#include "store/shellinfo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.hpp"

namespace zor::shellinfo {
namespace {

using zor::testing::read_file;
using zor::testing::TempDir;
using zor::testing::write_file;

ShellInfo shell(std::optional<std::string> alias = std::nullopt) {
  return {"Shell", "quill", "bash-adapter", "online", std::move(alias)};
}

class Shells : public ::testing::Test {
 protected:
  fs::path dir_of(const std::string& name) const { return base_.path() / "quill" / "shells" / name; }
  void put(const std::string& name, const ShellInfo& info) { ASSERT_TRUE(write(dir_of(name), info)); }
  // Bypasses the writer, so a test can plant text that the writer would not produce.
  void put_raw(const std::string& name, const std::string& text) {
    fs::create_directories(dir_of(name));
    write_file(dir_of(name) / "info.json", text);
  }
  const fs::path& base() const { return base_.path(); }

 private:
  TempDir base_;
};

std::vector<std::string> names(const std::vector<NamedShell>& shells) {
  std::vector<std::string> out;
  for (const auto& s : shells) out.push_back(s.first);
  return out;
}

// An absent alias is left out of the file, not written as null. On reading, null means the same as
// absent, and unknown keys are ignored.
TEST_F(Shells, RecordFileBytesAndRoundTrip) {
  put("build", shell());
  EXPECT_EQ(read_file(dir_of("build") / "info.json"),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"quill\",\n  \"adapter_name\": \"bash-adapter\",\n"
            "  \"status\": \"online\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(dir_of("build").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read(dir_of("build")), shell());

  put("b2", shell("bee"));
  EXPECT_EQ(read(dir_of("b2")), shell("bee"));
  put_raw("b3", R"({"type":"Shell","owner":"o","adapter_name":"a","status":"s","alias":null,"extra":1})");
  EXPECT_EQ(read(dir_of("b3")), (ShellInfo{"Shell", "o", "a", "s", std::nullopt}));
}

// Names sort by byte value, so "A" comes before "a". The type must match in case, a repeated key
// spoils the record, and a link to a good shell is not followed, or "a" would be listed twice
// under two names.
TEST_F(Shells, ListSkipsWhatIsNotAShell) {
  put("b", shell());
  put("a", shell());
  put("A", shell());
  fs::create_directories(dir_of("empty"));
  put_raw("damaged", "{\"type\":");
  put_raw("nostatus", R"({"type":"Shell","owner":"o","adapter_name":"a"})");
  put_raw("lower", R"({"type":"shell","owner":"o","adapter_name":"a","status":"s"})");
  put_raw("twice", R"({"type":"Shell","owner":"o","owner":"p","adapter_name":"a","status":"s"})");
  write_file(dir_of("plain-file"), "not a folder");
  fs::create_directory_symlink(dir_of("a"), dir_of("link-to-a"));

  EXPECT_EQ(names(list(base(), "quill")), (std::vector<std::string>{"A", "a", "b"}));
  for (const char* bad : {"empty", "damaged", "nostatus", "lower", "twice"})
    EXPECT_FALSE(read(dir_of(bad))) << bad;
  EXPECT_TRUE(list(base(), "nobody").empty());
  // An owner that is not a single path component gives an empty list, the same as an unknown
  // owner.
  EXPECT_TRUE(list(base(), "..").empty());
  EXPECT_TRUE(list(base(), "quill/shells").empty());
}

TEST_F(Shells, ResolveByNameThenAlias) {
  // Each name here collides with something: alpha's alias is another shell's folder, beta and zed
  // share an alias, and fixer's alias is a folder whose record cannot be read.
  put("alpha", shell("beta"));
  put("beta", shell("gamma"));
  put("zed", shell("gamma"));
  put_raw("broken", "{");
  put("fixer", shell("broken"));

  EXPECT_EQ(resolve(base(), "quill", "beta")->first, "beta");     // folder name wins over alias
  EXPECT_EQ(resolve(base(), "quill", "gamma")->first, "beta");    // first in name order
  EXPECT_EQ(resolve(base(), "quill", "broken")->first, "fixer");  // unreadable folder: alias search
  EXPECT_FALSE(resolve(base(), "quill", "nothing"));
  // Keys that are not one path component are only ever aliases.
  put("slashy", shell("../alpha"));
  EXPECT_EQ(resolve(base(), "quill", "../alpha")->first, "slashy");
  // Taken as a folder name, "." would mean the shells folder itself; as no shell has it as an
  // alias, nothing is found.
  EXPECT_FALSE(resolve(base(), "quill", "."));
}

// "other" is an alias and leads to folder "gone". With that folder deleted, "gone" is no longer a
// folder name, so the second call finds it as alpha's alias. In the opposite order "gone" would
// hit the folder first and alpha would survive.
TEST_F(Shells, RemoveByAliasDeletesThatShellsFolder) {
  put("alpha", shell("gone"));
  // A second file in the folder shows that removal takes the whole folder, not just the record.
  write_file(dir_of("alpha") / "shell.pid", "123");
  put("gone", shell("other"));  // a folder named like the alias survives
  auto removed = remove(base(), "quill", "other");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "gone");
  EXPECT_FALSE(fs::exists(dir_of("gone")));
  EXPECT_TRUE(fs::exists(dir_of("alpha")));

  auto by_alias = remove(base(), "quill", "gone");
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(*by_alias, "alpha");
  EXPECT_FALSE(fs::exists(dir_of("alpha")));

  // text() gives the key as it was passed in, while message() quotes it and escapes the inner
  // quotes.
  auto missing = remove(base(), "quill", "Nobody \"here\"");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ShellAliasError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), "Nobody \"here\"");
  EXPECT_EQ(missing.error().message(), R"(NotFound("Nobody \"here\""))");

  // Only records of type Shell are ever deleted, and nothing outside the shells folder.
  put_raw("other-type", R"({"type":"Agent","owner":"o","adapter_name":"a","status":"s"})");
  EXPECT_FALSE(remove(base(), "quill", "other-type"));
  EXPECT_TRUE(fs::exists(dir_of("other-type")));
  // As a path, ".." would be the owner's whole folder, so it must not be accepted as a shell name.
  EXPECT_FALSE(remove(base(), "quill", ".."));
  EXPECT_TRUE(fs::exists(base() / "quill" / "shells"));
  EXPECT_EQ(ShellAliasError::alias_taken("x").message(), R"(AliasTaken("x"))");
}

}  // namespace
}  // namespace zor::shellinfo
