/*
 * Checks the way from a command template to a finished process: the template is split into words,
 * its keys are expanded, the program is located, and the child either runs under a time bound with
 * its output captured or is let go. The first tests start no process and work through tables. The
 * Bounded and Spawn tests run real ones: system tools, shell one-liners and a helper binary whose
 * first argument picks a behaviour. Timing varies between machines, so limits are wide and the end
 * of a process is polled for.
 */
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::runtime {
namespace {

using namespace std::chrono_literals;
using zor::testing::eventually;
using zor::testing::gone;
using zor::testing::read_file;
using zor::testing::ScopedEnv;
using zor::testing::TempDir;
using zor::testing::write_file;
using zor::testing::zombie_children;
using Words = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The macro gives the path of the helper program. It is put into command templates unquoted, so a
// path with a blank in it would be split into two words.
const std::string kHelper = ZOR_TEST_HELPER;
// The text of errno 22. Commands that hold a NUL byte or a bad variable name are expected to fail
// with it.
const std::string kEinval = "failed to spawn session: Invalid argument (os error 22)";

// The "ok: " in front keeps an expanded text from passing for an error message in the tables.
std::string error_text(const Result<std::string>& r) {
  return r ? "ok: " + *r : r.error().message();
}

TEST(Template, ExpansionTable) {
  // The odd entries have a purpose: the value of "v" looks like a template, the empty key serves
  // "{}", and "a{b" shows that a second '{' is just part of the key.
  const TemplateVars vars{{"a", "x"}, {"b", "y"}, {"v", "{a} and {b}"}, {"", "E"}, {"a{b", "Q"}};
  struct Case {
    std::string tmpl;
    std::string want;
  };
  // With no closing brace the error quotes at most 16 characters after the brace: of the 21
  // letters a to u it keeps a to p. The accented case has 18 characters of two bytes each and
  // keeps 16 of them, so the limit counts characters, not bytes, and does not cut one in half.
  // With several keys, the first without a value is reported.
  const std::vector<Case> cases = {
      {"{a}{b}", "ok: xy"},
      {"no keys } at all", "ok: no keys } at all"},
      {"{v}", "ok: {a} and {b}"},  // a value is never scanned again
      {"[{}]", "ok: [E]"},
      {"{a{b}", "ok: Q"},  // the key runs to the first '}'
      {"{{a}", "no value for substitution key {{a} in command: {{a}"},
      {"run {", "no value for substitution key {} in command: run {"},
      {"run {abcdefghijklmnopqrstu",
       "no value for substitution key {abcdefghijklmnop} in command: run {abcdefghijklmnopqrstu"},
      {"{\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9",
       "no value for substitution key "
       "{\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9} in command: "
       "{\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9"},
      {"{x}{a}", "no value for substitution key {x} in command: {x}{a}"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(expand_template(c.tmpl, vars)), c.want) << c.tmpl;
}

TEST(Template, SplitTable) {
  struct Case {
    std::string text;
    Words want;
  };
  // Quotes group and are then removed, also in mid-word, and an empty pair still makes a word.
  // Unicode blanks such as U+3000 split like a space unless quoted. Bytes that are not UTF-8 pass
  // through unchanged.
  const std::vector<Case> cases = {
      {"tool   x", {"tool", "x"}},
      {"tool \"\" x", {"tool", "", "x"}},
      {"a\"b c\"d", {"ab cd"}},
      {"", {}},
      {" \t\n ", {}},
      {"a \"b  c", {"a", "b  c"}},  // an open quote runs to the end
      {"a\u3000b\u00a0c\u2028d", {"a", "b", "c", "d"}},
      {"\"a\u3000b\"", {"a\u3000b"}},
      {"\xff \xfe", {"\xff", "\xfe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command(c.text), c.want) << c.text;
}

TEST(Template, ArgvKeepsValuesInTheirWord) {
  // The values carry blanks, quotes and braces. They stay inside their word because the template
  // is split first and each word is expanded after; the other order would break "C:\My Files\x" in
  // two.
  const TemplateVars vars{{"path", "C:\\My Files\\x"}, {"opt", ""}, {"q", "say \"hi\" {path}"}};
  EXPECT_EQ(*build_argv("tool {path}", vars), (Words{"tool", "C:\\My Files\\x"}));
  // An empty value still leaves an empty argument, so the arguments after it keep their places.
  EXPECT_EQ(*build_argv("tool {opt} x", vars), (Words{"tool", "", "x"}));
  EXPECT_EQ(*build_argv("tool --q={q}", vars), (Words{"tool", "--q=say \"hi\" {path}"}));
  EXPECT_EQ(*build_argv("\"{path} -v\"", vars), (Words{"C:\\My Files\\x -v"}));
  auto missing = build_argv("tool {nope} x", vars);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().name(), "nope");
  // Only one word failed, but the message quotes the whole template so that the command can be
  // recognised.
  EXPECT_EQ(missing.error().message(), "no value for substitution key {nope} in command: tool {nope} x");
}

TEST(Runtime, ErrorTexts) {
  EXPECT_EQ(RuntimeError::empty_command().message(), "command template produced an empty command");
  EXPECT_EQ(no_role_error("echo_commune").message(), "manifest declares no [session.echo_commune] role");
  EXPECT_EQ(RuntimeError::spawn(IoError::from_errno(ENOENT)).message(),
            "failed to spawn session: No such file or directory (os error 2)");
  // The largest unit that gives at least 1 is chosen and trailing zeros are dropped: 1500ms reads
  // "1.5s", 1250us reads "1.25ms", and 250ms stays below a second. Zero is written in ns.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> bounds = {
      {30s, "30s"},        {1500ms, "1.5s"},
      {250ms, "250ms"},    {1250us, "1.25ms"},
      {20us, "20\u00b5s"}, {5ns, "5ns"},
      {0ns, "0ns"},        {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const auto& [bound, text] : bounds) {
    EXPECT_EQ(RuntimeError::timeout("fetch x", bound).message(),
              "bounded invocation timed out after " + text + " (killed): fetch x");
  }
}

TEST(Runtime, LocateProgram) {
  TempDir dir;
  write_file(dir.path() / "agent.exe", "");
  write_file(dir.path() / "tool", "");
  // Would be found if ".exe" were added to any name. "agent.cmd" already has an extension, so it
  // must come back unchanged although this file exists.
  write_file(dir.path() / "agent.cmd.exe", "");
  fs::create_directory(dir.path() / "folder");
  fs::create_directory(dir.path() / "folder.exe");
  const std::string d = dir.path().string();
  struct Case {
    std::string program;
    std::string want;
  };
  // A name not found in the directory is returned as it came, which leaves the normal search for
  // programs to the later start: "missing" stays "missing".
  const std::vector<Case> cases = {
      {"agent", d + "/agent.exe"}, {"tool", d + "/tool"},
      {"agent.cmd", "agent.cmd"},                         // has an extension: only its own name is tried
      {"missing", "missing"},      {"folder", "folder"},  // folders are not programs
      {"/bin/sh", "/bin/sh"},                             // an absolute program stays absolute
  };
  for (const auto& c : cases) EXPECT_EQ(locate_program(c.program, dir.path()), c.want) << c.program;
}

// The process tests all use the echo_commune role; what matters is the command and settings in it,
// not which role carries them.
manifest::Manifest with_role(manifest::SessionRole role) {
  manifest::Manifest m;
  m.adapter.name = "mock";
  m.adapter.version = "1";
  m.session.echo_commune = std::move(role);
  return m;
}

manifest::SessionRole role_of(std::string command) {
  manifest::SessionRole r;
  r.command = std::move(command);
  return r;
}

TEST(Runtime, RoleLookupIsExact) {
  AdapterRuntime rt(with_role(role_of("/bin/true")));
  EXPECT_TRUE(rt.role("echo_commune"));
  // Another case, a trailing blank, a known but undeclared role and an empty name must all fail
  // alike, with the name quoted as it was given.
  for (std::string name : {"Echo_commune", "echo_commune ", "psyche_init", ""}) {
    auto r = rt.role(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "manifest declares no [session." + name + "] role");
  }
  auto none = rt.run_bounded("signoff", {}, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), RuntimeError::Kind::NoRole);
}

TEST(Bounded, ExitCodesAndSeparateStreams) {
  // The streams must not mix, and an exit code other than zero is a result, not an error: the call
  // succeeds and success() is false.
  auto r = run_command("/bin/sh -c \"echo out; echo err >&2; exit 3\"", {}, 30s, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "out\n");
  EXPECT_EQ(r->stderr, "err\n");
  EXPECT_EQ(r->code, 3);
  EXPECT_FALSE(r->success());

  auto ok = run_command("/bin/true", {}, 30s, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());

  // The shell kills itself, since $$ is its own pid. A child ended by a signal has no exit code,
  // so code is empty and not some number.
  auto killed = run_command("/bin/sh -c \"kill -9 $$\"", {}, 30s, std::nullopt);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, std::nullopt);
  EXPECT_FALSE(killed->success());

  auto bytes = run_command(kHelper + " runtime-bytes", {}, 30s, std::nullopt);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->stdout, "ok\uFFFD\uFFFD");  // each byte that is not UTF-8 reads as U+FFFD
  EXPECT_EQ(bytes->stderr, "fine");
  EXPECT_EQ(bytes->code, 3);
}

TEST(Bounded, OutputPastTheKeptBytesIsCutAndSaidSo) {
  // 100 bytes more than are kept, which is the count the notice must name. The surplus has to be
  // read and dropped: if reading stopped at the limit, head would block on a full pipe or die from
  // a closed one and not succeed.
  const uint64_t printed = process::kKeptOutput + 100;
  zor::testing::StderrCapture err;
  auto r = run_command("head -c " + std::to_string(printed) + " /dev/zero", {}, 5min, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout.size(), process::kKeptOutput);
  EXPECT_EQ(err.text(), "BOUNDED_OUTPUT_CUT: head -c " + std::to_string(printed) +
                            " /dev/zero: standard output cut after " + std::to_string(process::kKeptOutput) +
                            " bytes, 100 more thrown away\n");
}

TEST(Bounded, TheCutFallsBetweenCharacters) {
  constexpr size_t kKept = process::kKeptOutput;
  // 'a' * before, then a four-byte character that the byte bound cuts 1, 2 or 3 bytes in, or that
  // ends right at it.
  for (size_t before : {kKept - 1, kKept - 2, kKept - 3, kKept - 4}) {
    SCOPED_TRACE(before);
    zor::testing::StderrCapture err;
    const std::string cmd = kHelper + " runtime-straddle " + std::to_string(before);
    auto r = run_command(cmd, {}, 5min, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    // Only when the four bytes end right at the limit does the character stay. In the other cases
    // it is dropped whole, so that the kept text does not end in half a character.
    const bool whole = before + 4 == kKept;
    const std::string kept = std::string(before, 'a') + (whole ? "\xf0\x9f\x98\x80" : "");
    // Compares with == inside EXPECT_TRUE so that a failure prints just the tail, not two strings
    // as long as the limit.
    EXPECT_TRUE(r->stdout == kept) << "ends in " << ::testing::PrintToString(r->stdout.substr(kKept - 8));
    EXPECT_TRUE(r->stderr == kept) << "ends in " << ::testing::PrintToString(r->stderr.substr(kKept - 8));
    // The helper prints `before` letters, the four-byte character and one more byte. With before =
    // limit - 2 the kept text is limit - 2 bytes and 5 are thrown away; with limit - 4 the
    // character is kept and 1 is thrown away.
    const uint64_t thrown = before + 5 - kept.size();
    std::string said;
    // Both streams are cut, and their notices must come in a fixed order, standard output first.
    for (const char* stream : {"standard output", "standard error"}) {
      said += fmt::format("BOUNDED_OUTPUT_CUT: {}: {} cut after {} bytes, {} more thrown away\n", cmd, stream,
                          kept.size(), thrown);
    }
    EXPECT_EQ(err.text(), said);
  }
}

TEST(Bounded, Input) {
  // Without input the child reads the end at once; with it, right after the last byte.
  auto none = run_command("/bin/cat", {}, 30s, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdout, "");
  // An empty input must act like none: cat ends only if its standard input is closed.
  auto empty = run_command("/bin/cat", {}, 30s, std::string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stdout, "");
  auto some = run_command("/bin/cat", {}, 30s, std::string("abc\n"));
  ASSERT_TRUE(some);
  EXPECT_EQ(some->stdout, "abc\n");

  // 4 MiB out before any input is read, then 4 MiB in: only separate threads finish this.
  const size_t big = 4u << 20;
  // {n} becomes 4194304. Either direction is far more than a pipe holds, so writing all the input
  // first and reading after would leave both sides waiting for each other. The number on standard
  // error shows that the whole input arrived.
  auto both =
      run_command(kHelper + " runtime-io {n}", {{"n", std::to_string(big)}}, 60s, std::string(big, 'i'));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->stdout.size(), big);
  EXPECT_EQ(both->stderr, std::to_string(big));
  EXPECT_TRUE(both->success());

  // A child that never reads its input only breaks the writer's pipe.
  auto deaf = run_command("/bin/true", {}, 30s, std::string(big, 'i'));
  // The failed write must neither turn the result into an error nor end the test process by
  // SIGPIPE.
  ASSERT_TRUE(deaf);
  EXPECT_TRUE(deaf->success());
}

// A killed process takes a moment to disappear, so a single check right after the call could fail
// for no reason.
bool eventually_gone(pid_t pid) {
  return eventually([&] { return gone(pid); });
}

TEST(Bounded, BoundKillsTheGroup) {
  // A bound of zero is a valid one that has already run out, not a sign for "no limit".
  auto zero = run_command("/bin/sleep 5", {}, 0ns, std::nullopt);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "bounded invocation timed out after 0ns (killed): /bin/sleep 5");

  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto start = Clock::now();
  // The shell puts a sleep in the background, writes its pid to the file and waits. Killing only
  // the shell would leave that sleep running, so its end shows that the whole group was killed.
  auto r = run_command("/bin/sh -c \"/bin/sleep 60 & echo $! > {file}; wait\"", {{"file", pid_file.string()}},
                       300ms, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Timeout);
  // The quotes are missing here: the label of run_command is the split words joined by blanks,
  // unlike the label of a role, which keeps the template's text.
  EXPECT_EQ(r.error().message(),
            "bounded invocation timed out after 300ms (killed): /bin/sh -c /bin/sleep 60 & echo "
            "$! > " +
                pid_file.string() + "; wait");
  // Well below the 60 s of the sleep, so the call cannot have waited for it to end by itself.
  EXPECT_LT(Clock::now() - start, 20s);
  pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(Bounded, WhatTheChildLeftIsEndedAndWhatItPrintedKept) {
  struct Case {
    std::string command;
    std::string out;
  };
  // Left holding the output pipes until the bound, and left with the pipes closed.
  const std::vector<Case> cases = {
      {kHelper + " runtime-hold", "hi"},
      {"/bin/sh -c \"/bin/sleep 40 & echo $! >&2; echo hi\"", "hi\n"},
      {"/bin/sh -c \"/bin/sleep 40 </dev/null >/dev/null 2>&1 & echo $! >&2; echo hi\"", "hi\n"},
  };
  // The child itself must end within the bound, which a sanitized helper on a loaded machine did
  // not always do in 1 s; the two cases that hold the pipes last the whole bound.
  constexpr auto kBound = 3s;
  // Each child exits soon but leaves a process behind and prints its pid on standard error. Once
  // the child itself has ended, reaching the bound is not a timeout: its code and output are
  // returned, and the process left over is killed.
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto r = run_command(c.command, {}, kBound, std::nullopt);
    ASSERT_TRUE(r) << c.command << ": " << r.error().message();
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(r->code, 0) << c.command;
    EXPECT_EQ(r->stdout, c.out) << c.command;
    ASSERT_FALSE(r->stderr.empty()) << c.command;
    pid_t left = std::stoi(r->stderr);
    // Checked before the pid goes to kill, where 0 or a negative number would mean a whole group
    // of processes and 1 is init.
    ASSERT_GT(left, 1);
    EXPECT_TRUE(eventually_gone(left)) << c.command;
    // Ends the leftover even when the check above failed, so that it does not outlive the test by
    // 40 s.
    if (!gone(left)) ::kill(left, SIGKILL);
  }
}

TEST(Bounded, RoleEnvironmentAndCwd) {
  ScopedEnv env;
  env.set("ZOR_RT_KEEP", "k");
  env.set("ZOR_RT_DROP", "d");
  env.set("ZOR_RT_GUARD", "g");
  manifest::SessionRole role = role_of(kHelper + " runtime-env ZOR_RT_KEEP ZOR_RT_DROP ZOR_RT_GUARD");
  // The guard variable is on the removal list as well and still reaches the child as 1, so the
  // guard is set after the removals. The outer value "g" must not get through.
  role.env_remove = {"ZOR_RT_DROP", "ZOR_RT_GUARD"};
  role.recursion_guard_env = "ZOR_RT_GUARD";
  AdapterRuntime rt(with_role(role));
  auto r = rt.run_bounded("echo_commune", {}, 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "ZOR_RT_KEEP=k\nZOR_RT_DROP unset\nZOR_RT_GUARD=1\n");

  TempDir dir;
  manifest::SessionRole pwd = role_of("/bin/pwd");
  // The working directory is a template too and takes its values from the same variables as the
  // command.
  pwd.cwd = "{dir}";
  auto in_dir =
      AdapterRuntime(with_role(pwd)).run_bounded("echo_commune", {{"dir", dir.path().string()}}, 30s);
  ASSERT_TRUE(in_dir) << in_dir.error().message();
  // pwd prints the path with links resolved, and the temporary folder may be reached through one,
  // hence the canonical form.
  EXPECT_EQ(in_dir->stdout, fs::canonical(dir.path()).string() + "\n");
}

TEST(Bounded, LabelAndTimeoutOfARole) {
  AdapterRuntime rt(with_role(role_of("/bin/sleep \"{n}\"")));
  // Sleep does not read its input; the timeout must come all the same when there is input to
  // write.
  auto r = rt.run_bounded_with_input("echo_commune", {{"n", "30"}}, 100ms, std::string("x"));
  ASSERT_FALSE(r);
  // The label keeps the template's quotes.
  EXPECT_EQ(r.error().message(), "bounded invocation timed out after 100ms (killed): /bin/sleep \"30\"");
}

TEST(Bounded, OnlyStandardDescriptorsReachTheChild) {
  // Input is given so that all three streams are pipes. A pipe end leaked into the child would be
  // listed as a fourth number, and could also keep a stream from reaching its end.
  auto r = run_command(kHelper + " fds", {}, 30s, std::string("in"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "0 1 2\n");
}

TEST(Bounded, RefusedBeforeAnythingStarts) {
  // The length keeps the NUL inside the string. The system takes arguments as C strings, so such a
  // value would silently be cut to "a" if it were passed on.
  const std::string nul("a\0b", 3);
  EXPECT_EQ(run_command("/bin/echo {v}", {{"v", nul}}, 5s, std::nullopt).error().message(), kEinval);
  EXPECT_EQ(run_command("{v}", {{"v", nul}}, 5s, std::nullopt).error().message(), kEinval);
  // None of these can name an environment variable: an empty name, one with '=' and one with a
  // NUL. The bounded and the detached start must both refuse them.
  for (std::string guard : {std::string(), std::string("A=B"), nul}) {
    manifest::SessionRole role = role_of("/bin/true");
    role.recursion_guard_env = guard;
    AdapterRuntime rt(with_role(role));
    EXPECT_EQ(rt.run_bounded("echo_commune", {}, 5s).error().message(), kEinval);
    EXPECT_EQ(rt.spawn_detached("echo_commune", {}).error().message(), kEinval);
  }
  manifest::SessionRole in_nul = role_of("/bin/true");
  in_nul.cwd = "/tmp/{v}";
  // The template of the working directory is fine by itself; the NUL comes in with the value, so
  // the check has to follow the expansion.
  EXPECT_EQ(AdapterRuntime(with_role(in_nul)).spawn_child("echo_commune", {{"v", nul}}).error().message(),
            kEinval);

  // A template of blanks alone splits into no words, so it counts as empty just like "".
  EXPECT_EQ(run_command(" \t ", {}, 5s, std::nullopt).error().kind(), RuntimeError::Kind::EmptyCommand);
  EXPECT_EQ(run_command("", {}, 5s, std::nullopt).error().kind(), RuntimeError::Kind::EmptyCommand);
  // A program that cannot be run is reported by the call itself, with its path, not as a child
  // that exited with a code.
  EXPECT_EQ(run_command("/no/such/program", {}, 5s, std::nullopt).error().message(),
            "failed to spawn session: cannot run /no/such/program: No such file or directory (os error 2)");
  EXPECT_EQ(run_command("zor-no-such-program-anywhere", {}, 5s, std::nullopt).error().kind(),
            RuntimeError::Kind::Spawn);
}

TEST(Bounded, ProgramDirectoryComesFirst) {
  TempDir dir;
  write_file(dir.path() / "agent.exe", "#!/bin/sh\necho from-dir \"$@\"\n");
  // The file needs the execute bit, since it is started directly and its first line names the
  // shell.
  fs::permissions(dir.path() / "agent.exe", fs::perms::owner_all);
  // The template says "agent" and the folder holds "agent.exe", so the run also shows that the
  // located path is the one started.
  AdapterRuntime rt = AdapterRuntime::with_program_dir(with_role(role_of("agent {x}")), dir.path());
  auto r = rt.run_bounded("echo_commune", {{"x", "a b"}}, 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "from-dir a b\n");

  // The folder has no "true", so the name is left as it is and found through PATH.
  auto via_path = run_command_with("true", {}, 30s, std::nullopt, dir.path());
  ASSERT_TRUE(via_path) << via_path.error().message();
  EXPECT_TRUE(via_path->success());
}

TEST(Spawn, ChildrenLetGoAreReaped) {
  TempDir dir;
  // $$ stays the pid of the main shell even inside $( ), so the links read are its own streams and
  // not the pipe of the substitution. Unquoted, $a turns the three lines into one with blanks
  // between them.
  manifest::SessionRole role =
      role_of("/bin/sh -c \"a=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo $a > {out}\"");
  AdapterRuntime rt(with_role(role));
  auto child = rt.spawn_child("echo_commune", {{"out", (dir.path() / "fds").string()}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->pid, static_cast<uint32_t>(child->process.pid()));
  // The file is complete only once the shell has ended, so the wait must come before the read.
  ASSERT_TRUE(child->process.wait());
  EXPECT_EQ(read_file(dir.path() / "fds"), "/dev/null /dev/null /dev/null\n");

  AdapterRuntime quick(with_role(role_of("/bin/true")));
  // Each round starts two children: one detached, and one whose handle is either released or
  // destroyed without a wait. That makes 200 in all, and none of these three ways may leave a
  // zombie behind.
  for (int i = 0; i < 100; ++i) {
    auto pid = quick.spawn_detached("echo_commune", {});
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_GT(*pid, 0u);
    auto handle = quick.spawn_child("echo_commune", {});
    ASSERT_TRUE(handle) << handle.error().message();
    if (i % 2 == 0) handle->process.release();  // the other half is dropped unwaited
  }
  // Reaping happens in the background, so the count may fall only gradually. The loop allows 2000
  // rounds of 10 ms, about 20 s, and stops as soon as none are left.
  size_t left = zombie_children();
  for (int i = 0; i < 2000 && left > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    left = zombie_children();
  }
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace zor::runtime
