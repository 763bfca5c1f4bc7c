/*
 * Drives local stream sockets end to end: a listener is bound to a name in a folder, a client
 * connects by path, and bytes, errors or refusals are checked on both ends. Much of it is about
 * the files behind a name: when they appear, with what mode, who may replace them and when they
 * go. Either side can be given a check on the other's uid, and the last test repeats that refusal
 * against a real process of another user.
 */
#include "platform/localsock.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::localsock {
namespace {

using zor::testing::TempDir;

// Writes all of text before reading any of it on the same thread, so text has to fit in the
// socket's buffer; a long one would block in the write with nobody reading.
std::string roundtrip(FdStream& a, FdStream& b, std::string_view text) {
  EXPECT_TRUE(write_all(a, std::as_bytes(std::span(text))));
  std::string got(text.size(), '\0');
  EXPECT_TRUE(read_exact(b, std::as_writable_bytes(std::span(got))));
  return got;
}

class LocalSock : public ::testing::Test {
 protected:
  // Sets the mode outright, so the folder is private to its owner whatever the umask is.
  LocalSock() { (void)::chmod(dir_.path().c_str(), 0700); }
  TempDir dir_;
};

TEST_F(LocalSock, BindConnectAcceptCarryBytesBothWays) {
  auto listener = bind_in(dir_.path(), "s.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  auto client = connect_path(dir_.path() / "s.sock");
  ASSERT_TRUE(client) << client.error().message();
  // One thread can do both ends: the kernel completes a connect to a listening socket and queues
  // it, so accept finds the client already there.
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(roundtrip(*client, *server, "ping"), "ping");
  EXPECT_EQ(roundtrip(*server, *client, "pong"), "pong");
}

// The socket file is the owner's to connect to whatever the umask (its 0700 folder keeps others
// out): connecting needs write permission on it, which a umask may take away.
TEST_F(LocalSock, TheSocketFileIsOwnerReadWriteUnderAnyUmask) {
  for (mode_t mask : {0000, 0022, 0277, 0377, 0777}) {
    {
      zor::testing::ScopedUmask u(mask);
      auto listener = bind_in(dir_.path(), "s.sock");
      ASSERT_TRUE(listener) << listener.error().message();
      struct stat st {};
      ASSERT_EQ(::lstat((dir_.path() / "s.sock").c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << std::oct << mask;
      EXPECT_TRUE(connect_path(dir_.path() / "s.sock")) << "umask " << std::oct << mask;
    }
    // The listener went with the block above, and neither its socket nor any lock file may stay;
    // the next mask binds the same name again.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
}

// The first listener has to stay alive through the second bind, since dropping it would free the
// name.
TEST_F(LocalSock, SecondBindOfALiveNameIsRefused) {
  auto first = bind_in(dir_.path(), "s.sock");
  ASSERT_TRUE(first);
  auto second = bind_in(dir_.path(), "s.sock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoKind::AddrInUse);
}

TEST_F(LocalSock, StaleSocketFileIsReplacedAndNameFreedOnDrop) {
  // A socket file left by a listener that died without cleaning up.
  auto path = dir_.path() / "s.sock";
  // Closing a bound Unix socket does not remove its file, so a bare bind and close leave just what
  // a dead listener would.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  {
    auto listener = bind_in(dir_.path(), "s.sock");
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(connect_path(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "s.sock.lock"));
  EXPECT_TRUE(bind_in(dir_.path(), "s.sock"));
}

TEST_F(LocalSock, ReleasingTheNameLeavesNothingAndFreesItAtOnce) {
  auto first = bind_in(dir_.path(), "s.sock");
  ASSERT_TRUE(first);
  first->shutdown();
  first->release_name();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  // The first listener still exists; the name is free all the same.
  auto second = bind_in(dir_.path(), "s.sock");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(connect_path(dir_.path() / "s.sock"));
  first->release_name();  // a second call, and the destructor's, leave the new owner's files alone
  first = std::move(second);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "s.sock.lock"));
}

TEST_F(LocalSock, ANonSocketFileUnderTheNameIsNotRemoved) {
  zor::testing::write_file(dir_.path() / "s.sock", "keep");
  EXPECT_FALSE(bind_in(dir_.path(), "s.sock"));
  EXPECT_EQ(zor::testing::read_file(dir_.path() / "s.sock"), "keep");
}

TEST_F(LocalSock, BadNamesAndOverlongPathsAreErrors) {
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto r = bind_in(dir_.path(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput) << name;
  }
  // 120 characters are more than the 108 bytes Linux has for a socket path, so the name is too
  // long in any folder.
  auto r = bind_in(dir_.path(), std::string(120, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
}

TEST_F(LocalSock, ConnectWithoutListenerFails) {
  auto r = connect_path(dir_.path() / "none.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
}

TEST_F(LocalSock, WriteToClosedPeerIsAnErrorNotASignal) {
  auto listener = bind_in(dir_.path(), "s.sock");
  ASSERT_TRUE(listener);
  auto client = connect_path(dir_.path() / "s.sock");
  ASSERT_TRUE(client);
  { auto server = listener->accept(); }
  std::array<std::byte, 65536> chunk{};
  IoResult<void> last;
  // Starts from a default result, which counts as success, and stops at the first failed write;
  // the bound of 64 chunks (4 MiB) keeps the loop finite. A SIGPIPE left at its default would end
  // the whole test process here.
  for (int i = 0; i < 64 && last; ++i) last = write_all(*client, chunk);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), IoKind::BrokenPipe);
}

TEST_F(LocalSock, ServerClosesAClientItsCheckRefuses) {
  auto listener = bind_in(dir_.path(), "s.sock", [](uid_t) { return false; });
  ASSERT_TRUE(listener);
  // accept blocks, so it gets its own thread; the shutdown before the join releases it should it
  // still be waiting.
  zor::testing::JoiningThread server([&] { EXPECT_FALSE(listener->accept()); }, [&] { listener->shutdown(); });
  auto client = connect_path(dir_.path() / "s.sock");
  ASSERT_TRUE(client);
  std::array<std::byte, 1> b{};
  // Zero bytes mean an orderly end of stream; the 99 makes a failed read differ from it, so an
  // error cannot pass as a close.
  EXPECT_EQ(client->read(b).value_or(99), 0u);  // closed before anything was read or sent
  listener->shutdown();
  server.join();
}

TEST_F(LocalSock, ClientRefusesAServerItsCheckRefuses) {
  auto listener = bind_in(dir_.path(), "s.sock");
  ASSERT_TRUE(listener);
  // Nobody calls accept here, so the refusal comes from the client's side alone.
  auto client = connect_path(dir_.path() / "s.sock", [](uid_t) { return false; });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), IoKind::PermissionDenied);
}

TEST(LocalSockRunDir, IsPrivateAndRefusedWhenOpenToOthers) {
  zor::testing::ScopedEnv env;
  TempDir xdg;
  env.set("XDG_RUNTIME_DIR", xdg.path().string());
  auto dir = run_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, xdg.path() / "zor");
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir->c_str(), 0755);
  EXPECT_FALSE(run_dir());
  ::rmdir(dir->c_str());
  // A link in the folder's place is refused even though it leads to an existing folder. The rmdir
  // has to come first, as the link needs the name free.
  std::filesystem::create_directory_symlink(xdg.path(), *dir);
  EXPECT_FALSE(run_dir());
}

TEST(LocalSockCrossUser, RootClientRefusesAnotherUsersServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  std::string dir = "/tmp/zor-xuser-" + std::to_string(::getpid());
  std::string uid = "65534";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 survives the exec while both original ends are close-on-exec. With
  // the parent's writing end closed too, a helper that dies early ends the read below instead of
  // leaving it waiting.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {ZOR_TEST_HELPER, "serve-as", uid.c_str(), dir.c_str(), "x.sock", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, ZOR_TEST_HELPER, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char ready[6] = {};
  ssize_t n = ::read(out[0], ready, 5);
  ::close(out[0]);
  if (n != 5) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "this machine cannot run a process as uid 65534";
  }
  // Connects while the helper still runs, but the result is checked only after the helper is
  // reaped and the folder removed, so a failed check leaves neither behind.
  auto client = connect_path(std::filesystem::path(dir) / "x.sock");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), IoKind::PermissionDenied);
  EXPECT_NE(client.error().message().find("uid 65534"), std::string::npos);
}

}  // namespace
}  // namespace zor::localsock
