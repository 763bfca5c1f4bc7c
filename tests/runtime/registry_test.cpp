/*
 * Checks how registered adapters are found on disk and turned into a manifest for a reference such
 * as `mock:slow`. A folder under the root holds a record.toml; load_all lists the records, keeps
 * the active ones and loads the manifest for each, and resolve then picks one by name and lays a
 * shipped or local profile over it. The tests build such trees in a temporary folder, so the paths
 * written here are the layout the code must keep. Listing drops entries it cannot read, while
 * reading a single one says what is wrong with it.
 */
#include "runtime/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace zor::runtime::registry {
namespace {

using zor::testing::StderrCapture;
using zor::testing::TempDir;

// Writes the file, making its folders first.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  zor::testing::write_file(p, text);
}

// `extra` lands right after the [adapter] keys, so it must open its own table unless it is meant
// to add keys to that one. An empty version gives a text that parses but does not validate.
std::string manifest_text(std::string_view name, std::string_view version = "1",
                          std::string_view extra = "") {
  return fmt::format("[adapter]\nname = \"{}\"\nversion = \"{}\"\nmin_zor_core_version = \"0\"\n{}", name,
                     version, extra);
}

// source_dir is in single quotes, a TOML literal string, so backslashes in a path would need no
// escape. The unknown key is in each record made here to show that a reader ignores what it does
// not know.
std::string record_text(std::string_view name, std::string_view mode = "copy",
                        std::string_view source = "/src", bool active = true) {
  return fmt::format(
      "name = \"{}\"\nkind = \"harness\"\nmode = \"{}\"\nsource_dir = '{}'\nregistered_at_ms = 17\nactive = "
      "{}\n"
      "unknown_key = 1\n",
      name, mode, source, active);
}

// root() is only a path below the temporary folder; nothing creates it until a test writes a file
// there, which is how a missing root can be tested.
class AdapterRegistry : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "adapters"; }
  // Folder and record text are given apart, so a test can put a record into a folder of another
  // name.
  void record(const std::string& folder, const std::string& text) {
    write_file(root() / folder / "record.toml", text);
  }
  void copy_adapter(const std::string& name, const std::string& manifest, bool active = true) {
    record(name, record_text(name, "copy", "/src", active));
    write_file(root() / name / "manifest.toml", manifest);
  }
  // Success reads as "ok", so a record that should have been refused shows up as a plain mismatch
  // of strings.
  std::string read_error(const std::string& name) {
    auto r = read_record(root(), name);
    return r ? "ok" : r.error().message();
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (const auto& r : list_records(root())) names.push_back(r.name);
    return names;
  }
  TempDir dir_;
};

TEST_F(AdapterRegistry, MissingRootIsEmpty) {
  EXPECT_TRUE(list_records(root()).empty());
  EXPECT_TRUE(load_all(root()).empty());
  auto r = resolve(load_all(root()), root(), "mock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "adapter not registered: mock");
  // A root that exists but is a file must list as empty too, not fail.
  write_file(root(), "a plain file, not a folder");
  EXPECT_TRUE(list_records(root()).empty());
}

TEST_F(AdapterRegistry, ListingSkipsWhatDoesNotRead) {
  fs::create_directories(root() / "empty");
  write_file(root() / "plain", "x");
  record("noactive",
         "name = \"noactive\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"\"\n"
         "registered_at_ms = 1\n");
  record("badmode", record_text("badmode", "link"));
  record("nottoml", "name = ");
  // The folders "a" and "b" hold each other's names. The list below still reads a, b, so it is
  // ordered by the name in the record: folder order would give b, a.
  record("a", record_text("b"));
  record("b", record_text("a"));
  // The next names cannot serve as one folder name below the root: ".", "..", an empty one, one
  // with a slash and one with a NUL byte. A copied adapter's manifest is looked up by record name,
  // so such a record must be refused when read.
  record("dot", record_text("."));
  record("dotdot", record_text(".."));
  record("blank", record_text(""));
  record("slash", record_text("x/y"));
  record("nul",
         "name = \"a\\u0000b\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"\"\nregistered_at_ms = 1\n"
         "active = true\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b"}));

  // No record to open means "not registered", which also covers "plain", a file where a folder
  // should be. A record that is there but cannot be used is "corrupt".
  EXPECT_EQ(read_error("empty"), "adapter not registered: empty");
  EXPECT_EQ(read_error("plain"), "adapter not registered: plain");
  EXPECT_EQ(read_error("missing"), "adapter not registered: missing");
  EXPECT_EQ(read_error(".."), "adapter not registered: ..");
  // The message names the folder that was asked for, not the name in the record, which may be
  // missing or blank.
  for (std::string folder : {"noactive", "badmode", "nottoml", "dot", "dotdot", "blank", "slash", "nul"}) {
    EXPECT_EQ(read_error(folder), "corrupt adapter record: " + folder);
  }
  auto full = read_record(root(), "a");
  ASSERT_TRUE(full);
  // Reading folder "a" gives the record named "b": a name that differs from its folder is not an
  // error.
  EXPECT_EQ(*full, (AdapterRecord{"b", manifest::AdapterKind::Harness, RecordMode::Copy, "/src", 17, true}));
}

// The only record lies in folder "b" and names "a". Both folders have a manifest, so the adapter
// name that comes back tells which one was read.
TEST_F(AdapterRegistry, RecordNameNotFolderPicksTheManifest) {
  record("b", record_text("a"));
  write_file(root() / "a" / "manifest.toml", manifest_text("from-folder-a"));
  write_file(root() / "b" / "manifest.toml", manifest_text("from-folder-b"));
  auto all = load_all(root());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].record.name, "a");
  EXPECT_EQ(all[0].manifest.adapter.name, "from-folder-a");
}

TEST_F(AdapterRegistry, SkipLines) {
  // The empty version makes this manifest invalid. While the adapter is inactive that must go
  // unnoticed: the first block expects no output at all.
  copy_adapter("sleepy", manifest_text("sleepy", ""), false);
  copy_adapter("good", manifest_text("good"));
  {
    StderrCapture err;
    auto all = load_all(root());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].record.name, "good");
    EXPECT_EQ(err.text(), "");
  }
  // Writes the same folder again, now active, so the fault seen before must be reported. The good
  // adapter still loads next to the two bad ones.
  copy_adapter("sleepy", manifest_text("sleepy", ""), true);
  copy_adapter("worse", "[adapter]\nname = 1\n", true);
  StderrCapture err;
  auto all = load_all(root());
  ASSERT_EQ(all.size(), 1u);
  const std::string text = err.text();
  // "manifest invalid" stands twice because the registry puts its own prefix before the manifest
  // error, which begins with the same words. The second line shows the two apart, with "manifest
  // parse error" after the prefix.
  EXPECT_EQ(
      text.substr(0, text.find('\n') + 1),
      "ADAPTER_SKIP:sleepy \u2014 manifest invalid: manifest invalid: adapter 'sleepy': version must not be "
      "empty\n");
  const std::string second = text.substr(text.find('\n') + 1);
  EXPECT_EQ(second.rfind("ADAPTER_SKIP:worse \u2014 manifest invalid: manifest parse error: ", 0), 0u)
      << second;
  // A parse error's text carries its source line, so only the tags are counted.
  size_t tags = 0;
  for (size_t at = text.find("ADAPTER_SKIP:"); at != std::string::npos;
       at = text.find("ADAPTER_SKIP:", at + 1))
    ++tags;
  EXPECT_EQ(tags, 2u);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(AdapterRegistry, ManifestLocations) {
  // Lies apart from the registry root, so a manifest found here can only come from the record's
  // source_dir.
  TempDir src;
  write_file(src.path() / "manifest.toml", manifest_text("in-folder"));
  write_file(src.path() / "custom.toml", manifest_text("in-file"));
  struct Case {
    AdapterRecord record;
    std::string want;  // adapter name of the manifest, or the error text
  };
  auto rec = [](std::string name, RecordMode mode, std::string source) {
    return AdapterRecord{std::move(name), manifest::AdapterKind::Harness, mode, std::move(source), 0, true};
  };
  const std::string gone = (src.path() / "gone").string();
  // A path below a regular file fails with another system error than a missing one, yet it must
  // give the same advice to finish the install.
  const std::string under_file = (src.path() / "custom.toml" / "x").string();
  // A pointer may name a folder that holds manifest.toml, or the manifest file itself. In copy
  // mode source_dir is not used: the last case names a folder with a good manifest and still
  // fails, as nothing lies under the root for "c". It gets the bare system error, since the advice
  // is for pointers only.
  const std::vector<Case> cases = {
      {rec("p", RecordMode::Pointer, src.path().string()), "in-folder"},
      {rec("p", RecordMode::Pointer, (src.path() / "custom.toml").string()), "in-file"},
      {rec("p", RecordMode::Pointer, gone),
       "adapter 'p' is registered as a pointer but its manifest is not present yet at " + gone +
           " \u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete the install "
           "(e.g. "
           "re-run the installer or `zor adapter add`) so the source tree exists, then retry."},
      {rec("p", RecordMode::Pointer, under_file),
       "adapter 'p' is registered as a pointer but its manifest is not present yet at " + under_file +
           " \u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete the install "
           "(e.g. "
           "re-run the installer or `zor adapter add`) so the source tree exists, then retry."},
      {rec("p", RecordMode::Pointer, src.path().string() + std::string("\0x", 2)),
       "io: Invalid argument (os error 22)"},
      {rec("c", RecordMode::Copy, src.path().string()), "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto m = load_manifest(root(), c.record);
    EXPECT_EQ(m ? m->adapter.name : m.error().message(), c.want) << c.record.source_dir;
  }
  // The byte 0xff cannot occur in UTF-8, so the read fails before any TOML is parsed and the error
  // is an io one.
  write_file(root() / "u" / "manifest.toml", "name = \"\xff\"");
  EXPECT_EQ(load_manifest(root(), rec("u", RecordMode::Copy, "")).error().message(),
            "io: stream did not contain valid UTF-8");
}

class Resolve : public AdapterRegistry {
 protected:
  void SetUp() override {
    // "fast" exists twice, shipped in the manifest and as a local file, with different versions,
    // so the result tells which of the two was used.
    copy_adapter("mock",
                 manifest_text("mock", "1", "[profiles.fast]\nadapter = { version = \"shipped-fast\" }\n"));
    write_file(root() / "mock" / "profiles" / "fast.toml", "[adapter]\nversion = \"local-fast\"\n");
    write_file(root() / "mock" / "profiles" / "slow.toml", "[adapter]\nversion = \"slow\"\n");
    // The two broken profiles fail at different stages: "bad" does not parse, while "empty-name"
    // parses and is refused only once it is merged and validated.
    write_file(root() / "mock" / "profiles" / "bad.toml", "[adapter\n");
    write_file(root() / "mock" / "profiles" / "empty-name.toml", "[adapter]\nname = \"\"\n");
    // Files a refused name would reach if it were looked up.
    write_file(root() / "mock" / "profiles" / "x:y.toml", "");
    write_file(root() / "mock" / "profiles" / "a b.toml", "");
    write_file(root() / "mock" / "profiles" / "a" / "b.toml", "");
    // Must come after the manifest is written, as load_all reads it now. Local profile files are
    // read later, on each resolve.
    adapters_ = load_all(root());
  }
  // The version tells the outcomes apart, as each usable profile in SetUp sets its own.
  std::string outcome(std::string_view ref) {
    auto m = resolve(adapters_, root(), ref);
    return m ? "version " + m->adapter.version : m.error().message();
  }
  std::vector<RegisteredAdapter> adapters_;
};

TEST_F(Resolve, Matrix) {
  struct Case {
    std::string ref;
    std::string want;
  };
  // The length is given because a plain literal would end at the NUL: "mock:" is 5 bytes and
  // "a\0b" is 3, which makes 8. substr(5) below cuts off the adapter part again.
  const std::string nul_ref("mock:a\0b", 8);
  // Only the first colon splits, so "mock:x:y" asks for "x:y" and is refused for its colon. The
  // ideographic space U+3000 counts as whitespace too. An empty profile name is not refused but
  // looked up, and adapter names are matched with case.
  const std::vector<Case> cases = {
      {"mock", "version 1"},
      {"mock:fast", "version shipped-fast"},  // shipped wins over the local file
      {"mock:slow", "version slow"},
      {"mock:", "local profile not found: "},
      {"mock:none", "local profile not found: none"},
      {"mock:bad", "corrupt adapter record: profiles/bad"},
      {"mock:empty-name", "manifest invalid: manifest invalid: adapter.name must not be empty"},
      {"mock:a b", "invalid profile name 'a b' (no ':', path separators, or whitespace)"},
      {"mock:x:y", "invalid profile name 'x:y' (no ':', path separators, or whitespace)"},
      {"mock:a/b", "invalid profile name 'a/b' (no ':', path separators, or whitespace)"},
      {"mock:a\\b", "invalid profile name 'a\\b' (no ':', path separators, or whitespace)"},
      {"mock:a\u3000b", "invalid profile name 'a\u3000b' (no ':', path separators, or whitespace)"},
      {"mock:../x", "invalid profile name '../x' (no ':', path separators, or whitespace)"},
      {nul_ref, "invalid profile name '" + nul_ref.substr(5) + "' (no ':', path separators, or whitespace)"},
      {"Mock", "adapter not registered: Mock"},
      {":fast", "adapter not registered: "},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.ref), c.want) << c.ref;

  auto plain = resolve(adapters_, root(), "mock");
  ASSERT_TRUE(plain);
  // Without a profile the loaded manifest comes back untouched, its profiles table included; once
  // a profile is applied that table is gone.
  EXPECT_EQ(*plain, adapters_[0].manifest);
  EXPECT_EQ(plain->profiles.size(), 1u);
  auto local = resolve(adapters_, root(), "mock:slow");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->profiles.empty());
}

TEST_F(Resolve, InactiveAndDuplicateNames) {
  copy_adapter("off", manifest_text("off"), false);
  // Neither twin folder has a manifest of its own. Both records are named "twin", so both load the
  // one in folder "twin", which has no record and is not listed itself.
  record("twin-1", record_text("twin"));
  write_file(root() / "twin" / "manifest.toml", manifest_text("twin"));
  record("twin-2", record_text("twin"));
  auto all = load_all(root());
  std::vector<std::string> names;
  for (const auto& a : all) names.push_back(a.record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mock", "twin", "twin"}));
  EXPECT_EQ(resolve(all, root(), "off").error().message(), "adapter not registered: off");
  // The twins' manifests are equal, so the first is marked here to show that resolve takes the
  // first match.
  all[1].manifest.adapter.version = "first";
  auto twin = resolve(all, root(), "twin");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->adapter.version, "first");
}

TEST_F(Resolve, LocalProfileReads) {
  auto slow = read_local_profile(root(), "mock", "slow");
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->is_table());
  EXPECT_EQ(read_local_profile(root(), "mock", "none").error().message(), "local profile not found: none");
  // An adapter name that would lead out of the root is turned down as not registered, not as a
  // missing profile.
  EXPECT_EQ(read_local_profile(root(), "../mock", "slow").error().kind(), RegistryError::Kind::NotRegistered);
  // An empty profile name maps to the file ".toml". It is written after load_all ran and is still
  // found, as local profiles are not part of the loaded list.
  write_file(root() / "mock" / "profiles" / ".toml", "[adapter]\nversion = \"unnamed\"\n");
  EXPECT_EQ(outcome("mock:"), "version unnamed");
}

}  // namespace
}  // namespace zor::runtime::registry
