// The far end's own count of what it has not read, and why there is none when there is none.
#include "platform/peerunread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::peerunread {
namespace {

// The count drops with every byte the far end reads, however few; once the far end is closed there
// is nothing to count, for good. Every look is counted.
TEST(PeerUnread, CountsWhatTheFarEndHasNotReadByTheByte) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]), theirs(fds[1]);
  PeerUnread peer = PeerUnread::of(ours.get());
  const uint64_t looks_before = looks();
  const std::string sent(1000, 's');
  ASSERT_EQ(::write(ours.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  EXPECT_EQ(peer.unread().unread, std::optional<size_t>(1000));
  char got[3];
  ASSERT_EQ(::read(theirs.get(), got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(peer.unread().unread, std::optional<size_t>(997));
  EXPECT_GE(looks() - looks_before, 2u);
  theirs.reset();
  const Answer gone = peer.unread();
  EXPECT_FALSE(gone.unread);
  EXPECT_TRUE(gone.lasting);
  EXPECT_TRUE(gone.gone);
}

// A client in a network namespace of its own that connected by the socket's path is out of reach
// of the kernel's socket diagnostics here, for good, and the answer says so (not that it is gone,
// nor that the kernel has no such diagnostics, which would end the count by the byte for every
// other client too).
TEST(PeerUnread, AFarEndInAnotherNetworkNamespaceIsOutOfReachAndSaysWhy) {
  zor::testing::TempDir dir;
  const std::string path = (dir.path() / "listen.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  UniqueFd hold_read(hold[0]), hold_write(hold[1]);

  // The client: a network namespace of its own, then a connection by path; it stays until the
  // test lets it go. Exit code 2: no namespace of its own could be had.
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    ::close(hold[1]);
    char c;
    (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  hold_read.reset();
  // Accepted only once the client connected, or not at all when it could not.
  pollfd p{listener.get(), POLLIN, 0};
  int status = 0;
  while (::poll(&p, 1, 10) == 0) {
    if (::waitpid(client, &status, WNOHANG) == client) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace of its own";
      FAIL() << "the client ended with status " << status;
    }
  }
  UniqueFd ours(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(ours.valid());
  PeerUnread peer = PeerUnread::of(ours.get());
  const Answer a = peer.unread();
  EXPECT_FALSE(a.unread);
  EXPECT_TRUE(a.lasting);
  EXPECT_FALSE(a.gone);
  EXPECT_EQ(a.why, "the client's end of the connection is in another network namespace");
  hold_write.reset();
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // That client changes nothing for the others: theirs is still counted by the byte.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd here(fds[0]), there(fds[1]);
  ASSERT_EQ(::write(here.get(), "counted", 7), 7);
  EXPECT_EQ(PeerUnread::of(here.get()).unread().unread, std::optional<size_t>(7));
}

}  // namespace
}  // namespace zor::peerunread
