#include "platform/children.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process.hpp"
#include "platform/procstat.hpp"
#include "support/helpers.hpp"

extern char** environ;

namespace zor::children {
namespace {

using zor::testing::eventually;
using zor::testing::read_line;

// The child at pid has exited and waits to be reaped; it is not reaped by this.
bool exited_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

// What a started process leaves behind comes back to this process and is reaped once it has
// exited; a child started by other means is never reaped here.
TEST(Children, OrphansOfStartedSessionsComeBackAndAreReapedOthersAreLeftAlone) {
  auto in = process::make_pipe();
  auto out = process::make_pipe();
  ASSERT_TRUE(in && out);
  // The shell leaves a cat that ends once its input does (a job's input is the null device unless
  // it names another).
  auto shell = process::spawn({.program = "/bin/sh",
                               .args = {"-c", "exec 3<&0; cat <&3 >/dev/null 3<&- & echo $!"},
                               .in = process::Stdio::fd(in->first.get()),
                               .out = process::Stdio::fd(out->second.get())});
  ASSERT_TRUE(shell) << shell.error().message();
  in->first.reset();
  out->second.reset();
  const pid_t orphan = static_cast<pid_t>(std::stoi(read_line(out->first.get())));
  ASSERT_TRUE(shell->wait());
  ASSERT_TRUE(eventually([&] {
    auto st = procstat::stat_of(orphan);
    return st && st->ppid == ::getpid();
  })) << "the orphan did not come back to this process";

  pid_t stranger = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(::posix_spawn(&stranger, "/bin/true", nullptr, nullptr, argv, environ), 0);

  in->second.reset();
  // The reaper's own sweep may take the orphan first, which is as good.
  ASSERT_TRUE(eventually([&] { return zor::testing::gone(orphan); }));
  ASSERT_TRUE(exited_unreaped(stranger));
  (void)sweep();
  EXPECT_FALSE(exited_unreaped(orphan)) << "the orphan was not reaped";
  EXPECT_TRUE(exited_unreaped(stranger)) << "a child started by other means was reaped";
  int st = 0;
  EXPECT_EQ(::waitpid(stranger, &st, 0), stranger);
}

}  // namespace
}  // namespace zor::children
