#include "platform/peerunread.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"

namespace zor::peerunread {

namespace {

struct Answer {
  uint32_t peer = 0;                    // UNIX_DIAG_PEER
  std::optional<uint32_t> read_queue;  // UNIX_DIAG_RQLEN's unread bytes
};

// One socket-diagnostics question about the local socket with this inode.
std::optional<Answer> ask(uint32_t inode, uint32_t show) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req req;
  } q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.req.sdiag_family = AF_UNIX;
  q.req.udiag_states = ~0u;
  q.req.udiag_ino = inode;
  q.req.udiag_show = show;
  q.req.udiag_cookie[0] = q.req.udiag_cookie[1] = ~0u;  // any socket with this inode
  ssize_t n;
  do {
    n = ::send(nl.get(), &q, sizeof q, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof q)) return std::nullopt;
  // The kernel answers a question about one socket while it is asked, so the answer is there.
  alignas(nlmsghdr) char buf[1024];
  do {
    n = ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg)))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  if (msg->udiag_ino != inode) return std::nullopt;
  Answer a;
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
  for (const auto* at = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(at, len); at = RTA_NEXT(at, len)) {
    if (at->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(at) >= sizeof(uint32_t)) {
      std::memcpy(&a.peer, RTA_DATA(at), sizeof a.peer);
    } else if (at->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(at) >= sizeof(unix_diag_rqlen)) {
      unix_diag_rqlen rq;
      std::memcpy(&rq, RTA_DATA(at), sizeof rq);
      a.read_queue = rq.udiag_rqueue;
    }
  }
  return a;
}

}  // namespace

PeerUnread PeerUnread::of(int fd) {
  PeerUnread p;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return p;
  if (auto a = ask(static_cast<uint32_t>(st.st_ino), UDIAG_SHOW_PEER)) p.peer_inode_ = a->peer;
  return p;
}

std::optional<size_t> PeerUnread::unread() const {
  if (peer_inode_ == 0) return std::nullopt;
  // For a connected stream socket that is what its receive queue holds unread, byte by byte.
  auto a = ask(peer_inode_, UDIAG_SHOW_RQLEN);
  if (!a || !a->read_queue) return std::nullopt;
  return *a->read_queue;
}

}  // namespace zor::peerunread
