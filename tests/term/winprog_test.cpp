/*
 * Checks how a program name becomes a command line: the search through folders and extensions, the
 * choice of an interpreter, and the start under a pseudo-terminal. Profile::windows() applies the
 * Windows rules on this machine, and Profile::host() the machine's own. The tests of
 * resolve_program pass folders and extensions in and mostly look at files made in a TempDir.
 * wrap_program and open_surface take theirs from PATH and PATHEXT, so their tests set or unset
 * both through ScopedEnv, which restores them.
 */
#include "term/winprog.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "support/support.hpp"

namespace zor::winprog {
namespace {

namespace fs = std::filesystem;
using Kind = ProgramKind::Kind;
using zor::testing::ScopedEnv;
using zor::testing::TempDir;
using zor::testing::write_file;

// Creates the parent folders too. The content is the same for each file, since the search goes by
// name, place and, on the host, the execute permission; the script's text matters only where a
// test runs it.
void make_file(const fs::path& p, bool exec = true) {
  fs::create_directories(p.parent_path());
  write_file(p, "#!/bin/sh\necho \"$GREETING $*\"\n");
  ::chmod(p.c_str(), exec ? 0755 : 0644);
}

const std::vector<std::string> kDefaultExts = {".COM", ".EXE", ".BAT", ".CMD"};

TEST(ResolveProgram, ReferenceRules) {
  TempDir tmp;
  const fs::path a = tmp.path() / "A", b = tmp.path() / "B", bin = tmp.path() / "bin";
  // A holds the later extension and B the earlier one, which tells the two search orders apart:
  // folder first finds A's tool.CMD, extension first would find B's tool.EXE.
  make_file(a / "tool.CMD");
  make_file(b / "tool.EXE");
  make_file(a / "other.BAT");
  make_file(b / "bare");
  make_file(a / ".profile");
  make_file(b / ".profile.COM");
  // A folder that bears a candidate's name in the first directory; the search has to go on to
  // dir.CMD in B.
  fs::create_directories(a / "dir.EXE");
  make_file(b / "dir.CMD");
  make_file(bin / "tool.BAT");
  make_file(bin / "plain");
  // Lies in B, which is on the path, and not in bin. Asking for bin/bin-only must therefore find
  // nothing, or the path was searched after all.
  make_file(b / "bin-only");
  const std::vector<std::string> path = {a.string(), b.string()};
  const auto& w = Profile::windows();
  struct Case {
    std::string program;
    std::vector<std::string> exts;
    // An empty ProgramKind stands for not found.
    ProgramKind want;
  };
  std::vector<Case> cases = {
      // An extension decides at once, without a search or a file.
      {"script.CMD", kDefaultExts, {Kind::Batch, "script.CMD"}},
      {"x.Bat", kDefaultExts, {Kind::Batch, "x.Bat"}},
      {"run.ps1", kDefaultExts, {Kind::PowerShell, "run.ps1"}},
      {"tool.py", kDefaultExts, {Kind::Direct, "tool.py"}},
      {"run.", kDefaultExts, {Kind::Direct, "run."}},
      // Directories first, extensions second; the found file's own extension classifies it.
      {"tool", kDefaultExts, {Kind::Batch, (a / "tool.CMD").string()}},
      {"other", kDefaultExts, {Kind::Batch, (a / "other.BAT").string()}},
      // A leading '.' is no extension: searched with each extension, then bare.
      {".profile", kDefaultExts, {Kind::Direct, (b / ".profile.COM").string()}},
      {".profile", {}, {Kind::Direct, (a / ".profile").string()}},
      // A folder with a candidate's name is skipped.
      {"dir", kDefaultExts, {Kind::Batch, (b / "dir.CMD").string()}},
      // Bare names come only after every directory failed with every extension.
      {"bare", kDefaultExts, {Kind::Direct, (b / "bare").string()}},
      {"bare", {}, {Kind::Direct, (b / "bare").string()}},
      {"nosuch", kDefaultExts, {}},
      // A directory part is searched alone, never PATH; '\' and '/' both separate.
      {bin.string() + "\\tool", kDefaultExts, {Kind::Batch, (bin / "tool.BAT").string()}},
      {(bin / "tool").string(), kDefaultExts, {Kind::Batch, (bin / "tool.BAT").string()}},
      {(bin / "plain").string(), kDefaultExts, {Kind::Direct, (bin / "plain").string()}},
      {(bin / "bin-only").string(), kDefaultExts, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_program(c.program, path, c.exts, w), c.want) << c.program;
  }
}

TEST(ResolveProgram, ExtensionAndListReaders) {
  const auto& w = Profile::windows();
  const auto& h = Profile::host();
  EXPECT_EQ(program_extension("a\\b.d\\tool", w), std::nullopt);
  // On the host a backslash is an ordinary character, so the extension is everything after the
  // last dot.
  EXPECT_EQ(program_extension("a\\b.d\\tool", h), "d\\tool");
  EXPECT_EQ(program_extension("dir/.profile", h), std::nullopt);
  // The extension comes back in lower case, so ".PS1" and ".ps1" are treated alike.
  EXPECT_EQ(program_extension("Run.PS1", h), "ps1");
  // A trailing dot gives an empty extension, which is not the same as none.
  EXPECT_EQ(program_extension("run.", h), "");

  EXPECT_EQ(split_path(std::nullopt, w), std::vector<std::string>{});
  // Quotes protect the separator inside them and are removed; an empty item between two separators
  // is kept.
  EXPECT_EQ(split_path("A;\"B;C\";;D", w), (std::vector<std::string>{"A", "B;C", "", "D"}));
  // The host's list knows no quotes, so they stay in the text and the colon between them still
  // splits.
  EXPECT_EQ(split_path("a:\"b:c\"::d", h), (std::vector<std::string>{"a", "\"b", "c\"", "", "d"}));
  // A list that is set but empty has one empty entry, while an unset one has none.
  EXPECT_EQ(split_path("", h), std::vector<std::string>{""});

  EXPECT_EQ(split_pathext(std::nullopt, w), kDefaultExts);
  // Blanks around an item are trimmed, blank items are dropped, and a missing dot is put in front;
  // the case stays as written.
  EXPECT_EQ(split_pathext(" exe ; ;.Ps1", w), (std::vector<std::string>{".exe", ".Ps1"}));
  // The bytes are a no-break space and an ideographic space in UTF-8, which are trimmed like plain
  // blanks.
  EXPECT_EQ(split_pathext("\xc2\xa0.sh\xe3\x80\x80;", w), std::vector<std::string>{".sh"});
  // Set but empty means no extensions at all; the defaults apply only when the variable is unset.
  EXPECT_EQ(split_pathext("", w), std::vector<std::string>{});
  EXPECT_EQ(split_pathext(std::nullopt, h), std::vector<std::string>{});
  EXPECT_EQ(split_pathext("sh", h), std::vector<std::string>{".sh"});

  ScopedEnv env;
  env.unset("PATHEXT");
  EXPECT_EQ(pathext(w), kDefaultExts);
  EXPECT_EQ(pathext(h), std::vector<std::string>{});
  env.set("PATHEXT", "\xff.x");  // not valid text: as if unset
  EXPECT_EQ(pathext(w), kDefaultExts);
  env.set("PATH", "/one:/two");
  EXPECT_EQ(path_dirs(h), (std::vector<std::string>{"/one", "/two"}));
}

TEST(ResolveProgram, HostNeedsAnExecutableFile) {
  TempDir tmp;
  const fs::path a = tmp.path() / "A", b = tmp.path() / "B";
  // Comes first on the path but lacks the execute permission, so the search must pass it over and
  // take the one in B.
  make_file(a / "tool", false);
  make_file(b / "tool");
  make_file(a / "solo", false);
  const std::vector<std::string> path = {a.string(), b.string()};
  EXPECT_EQ(resolve_program("tool", path, {}), (ProgramKind{Kind::Direct, (b / "tool").string()}));
  EXPECT_EQ(resolve_program("solo", path, {}), ProgramKind{});
  EXPECT_EQ(resolve_program((a / "solo").string(), path, {}), ProgramKind{});
}

TEST(ResolveProgram, RootDirectoryPartIsTheRoot) {
  // "tool.sh" stands for a file of the working directory, which must not be taken for "/tool".
  std::vector<std::string> asked;
  Profile p = Profile::host();
  // Replaces the check on the disk with one that records each question, so the test sees which
  // paths were tried and needs no files.
  p.is_candidate = [&](const std::string& c) {
    asked.push_back(c);
    return c == "tool.sh" || c == "/tool.sh";
  };
  EXPECT_EQ(resolve_program("/tool", {"/elsewhere"}, {".sh"}, p), (ProgramKind{Kind::Direct, "/tool.sh"}));
  // Exactly one question: "tool.sh" was not tried, nor was the folder on the path. Cutting "/tool"
  // at its separator leaves an empty text before it, which has to be read as the root.
  EXPECT_EQ(asked, std::vector<std::string>{"/tool.sh"});
}

TEST(WrapProgram, WrappersComeBeforeTheRequestArguments) {
  TempDir tmp;
  make_file(tmp.path() / "npm.CMD");
  ScopedEnv env;
  env.set("PATH", tmp.path().string());
  env.unset("PATHEXT");
  using Wrapped = std::pair<std::string, std::vector<std::string>>;
  // The extension alone decides here; no such file exists.
  EXPECT_EQ(wrap_program("C:\\work\\run.ps1", Profile::windows()),
            (Wrapped{"powershell.exe", {"-NoProfile", "-File", "C:\\work\\run.ps1"}}));
  // With PATHEXT unset the default extensions apply, and the wrapper is given the full path that
  // was found, not the bare name.
  EXPECT_EQ(wrap_program("npm", Profile::windows()),
            (Wrapped{"cmd.exe", {"/d", "/c", (tmp.path() / "npm.CMD").string()}}));
  // A name that is not found is passed on unchanged and without a wrapper.
  EXPECT_EQ(wrap_program("nosuch", Profile::windows()), (Wrapped{"nosuch", {}}));
  // On this machine PATHEXT is unset, so "npm" finds nothing; a ".cmd" keeps its wrapper.
  EXPECT_EQ(wrap_program("npm"), (Wrapped{"npm", {}}));
  EXPECT_EQ(wrap_program("x.cmd"), (Wrapped{"cmd.exe", {"/d", "/c", "x.cmd"}}));
}

TEST(OpenSurface, BuildsTheCommandLineAndEnvironment) {
  TempDir tmp;
  make_file(tmp.path() / "greet");
  ScopedEnv env;
  env.set("PATH", tmp.path().string());
  env.unset("PATHEXT");
  // The script prints $GREETING, which comes from the request's environment, and then its
  // arguments joined by spaces.
  auto s = open_surface("greet", {"a b", "c"}, pty::pty_size(24, 80), std::nullopt, {{"GREETING", "hi"}});
  ASSERT_TRUE(s) << s.error().message();
  zor::testing::OutputCapture out;
  out.attach(**s);
  EXPECT_EQ((*s)->wait()->code, 0);
  EXPECT_TRUE(out.wait_released());
  EXPECT_EQ(out.text(), "hi a b c\r\n");

  // A wrapper whose interpreter is not on this machine fails cleanly as not found.
  auto cmd = open_surface("build.cmd", {}, pty::pty_size(24, 80), std::nullopt, {});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(),
            "failed to spawn a child under the pty: cannot run cmd.exe: No such file or directory (os error 2)");
  // A name that is not found is not taken from the request's cwd either.
  auto from_cwd = open_surface("greet", {}, pty::pty_size(24, 80), tmp.path().string(), {});
  ASSERT_TRUE(from_cwd);  // found on PATH
  // The request's cwd still holds greet, so a start that succeeded now would have taken it from
  // there.
  env.set("PATH", "/nonexistent");
  auto not_found = open_surface("greet", {}, pty::pty_size(24, 80), tmp.path().string(), {});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind(), pty::SurfaceError::Kind::Spawn);
  (void)(*from_cwd)->wait();
}

}  // namespace
}  // namespace zor::winprog
