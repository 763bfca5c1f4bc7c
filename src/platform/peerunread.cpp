#include "platform/peerunread.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/fd.hpp"

namespace zor::peerunread {

namespace {

std::atomic<uint64_t> g_looks{0};
// Set once a look found no local-socket diagnostics in the kernel: no later look asks again.
std::atomic<bool> g_no_diagnostics{false};
// Set once a look found a socket: the kernel has local-socket diagnostics.
std::atomic<bool> g_diagnostics{false};

constexpr const char* kNoDiagnostics = "the kernel has no local-socket diagnostics (CONFIG_UNIX_DIAG)";
constexpr const char* kOtherNamespace = "the client's end of the connection is in another network namespace";

struct Reply {
  enum class Kind { Found, NoSuchSocket, Failed } kind = Kind::Failed;
  int error = 0;                        // with Failed
  uint32_t peer = 0;                    // UNIX_DIAG_PEER
  std::optional<uint32_t> read_queue;  // UNIX_DIAG_RQLEN's unread bytes
};

// Errors of a socket or a question that no later look escapes: the kernel cannot be asked at all.
bool lasting_error(int err) {
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EPERM || err == EACCES || err == EOPNOTSUPP;
}

// The one diagnostics socket of the process. Never destroyed: a thread may look while the process
// ends.
class DiagSocket {
 public:
  static DiagSocket& get() {
    static DiagSocket* const s = new DiagSocket;
    return *s;
  }

  // Opens the socket when it is not open yet; the errno when that failed.
  int open() {
    std::lock_guard lock(mu_);
    return open_locked();
  }

  // One question about the local socket with this inode, and its answer.
  Reply ask(uint32_t inode, uint32_t show) {
    std::lock_guard lock(mu_);
    g_looks.fetch_add(1, std::memory_order_relaxed);
    if (const int err = open_locked(); err != 0) return failed(err);
    struct {
      nlmsghdr header;
      unix_diag_req req;
    } q{};
    const uint32_t seq = ++seq_;
    q.header.nlmsg_len = sizeof q;
    q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.header.nlmsg_flags = NLM_F_REQUEST;
    q.header.nlmsg_seq = seq;
    q.req.sdiag_family = AF_UNIX;
    q.req.udiag_states = ~0u;
    q.req.udiag_ino = inode;
    q.req.udiag_show = show;
    q.req.udiag_cookie[0] = q.req.udiag_cookie[1] = ~0u;  // any socket with this inode
    ssize_t n;
    do {
      n = ::send(nl_.get(), &q, sizeof q, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof q)) return failed(n < 0 ? errno : EIO);
    // The kernel answers a question about one socket while it is asked, so the answer is there; an
    // answer to an earlier question that was given up on comes first and is passed over.
    for (;;) {
      do {
        n = ::recv(nl_.get(), buf_, sizeof buf_, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return failed(errno);
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf_);
      if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || !NLMSG_OK(h, static_cast<unsigned>(n))) return failed(EIO);
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return failed(EIO);
        if (e->error == -ENOENT) return Reply{Reply::Kind::NoSuchSocket};
        return Reply{Reply::Kind::Failed, -e->error};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return failed(EIO);
      }
      return parse(h, inode);
    }
  }

 private:
  int open_locked() {
    if (nl_.valid()) return 0;
    nl_ = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return nl_.valid() ? 0 : errno;
  }

  // The socket stays open: one opened again might not be had at the descriptor limit, and an
  // answer it still holds to this question is passed over by the next one (its seq is old).
  static Reply failed(int err) { return Reply{Reply::Kind::Failed, err}; }

  static Reply parse(const nlmsghdr* h, uint32_t inode) {
    const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    if (msg->udiag_ino != inode) return Reply{Reply::Kind::Failed, EIO};
    g_diagnostics.store(true, std::memory_order_relaxed);
    Reply r{Reply::Kind::Found};
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (const auto* at = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(at, len); at = RTA_NEXT(at, len)) {
      if (at->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(at) >= sizeof(uint32_t)) {
        std::memcpy(&r.peer, RTA_DATA(at), sizeof r.peer);
      } else if (at->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(at) >= sizeof(unix_diag_rqlen)) {
        unix_diag_rqlen rq;
        std::memcpy(&rq, RTA_DATA(at), sizeof rq);
        r.read_queue = rq.udiag_rqueue;
      }
    }
    return r;
  }

  std::mutex mu_;  // guards everything below: one question and its answer at a time; a leaf lock
  UniqueFd nl_;
  uint32_t seq_ = 0;
  alignas(nlmsghdr) char buf_[8192];
};

Answer lasting(std::string why) { return Answer{std::nullopt, true, false, std::move(why)}; }

Answer gone() { return Answer{std::nullopt, true, true, "the client's end of the connection is gone"}; }

Answer failure(int err) {
  if (lasting_error(err)) return lasting(fmt::format("the kernel's socket diagnostics cannot be asked: {}", std::strerror(err)));
  return Answer{std::nullopt, false, false, fmt::format("a look at the kernel's socket diagnostics failed: {}", std::strerror(err))};
}

// Whether the kernel has local-socket diagnostics, as a look at a socket of this network namespace
// tells: a pair of sockets is made for the purpose when no look has found one yet. Nullopt when the
// pair could not be made (out of descriptors, say) or the look failed, with the errno in err.
std::optional<bool> has_diagnostics(DiagSocket& diag, int& err) {
  if (g_diagnostics.load(std::memory_order_relaxed)) return true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    err = errno;
    return std::nullopt;
  }
  const UniqueFd a(pair[0]), b(pair[1]);
  struct stat st {};
  if (::fstat(a.get(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  const Reply probe = diag.ask(static_cast<uint32_t>(st.st_ino), 0);
  if (probe.kind == Reply::Kind::Failed) {
    err = probe.error;
    return std::nullopt;
  }
  return probe.kind == Reply::Kind::Found;
}

}  // namespace

PeerUnread PeerUnread::of(int fd) {
  PeerUnread p;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) p.own_inode_ = static_cast<uint32_t>(st.st_ino);
  return p;
}

Answer PeerUnread::unread() {
  if (own_inode_ == 0) return lasting("the connection is not a local socket");
  if (g_no_diagnostics.load(std::memory_order_relaxed)) return lasting(kNoDiagnostics);
  auto& diag = DiagSocket::get();
  if (peer_inode_ == 0) {
    const Reply own = diag.ask(own_inode_, UDIAG_SHOW_PEER);
    if (own.kind == Reply::Kind::NoSuchSocket) {
      // This end is open while it is asked about, so the kernel shows it unless it has no
      // local-socket diagnostics at all, or the socket lives in another network namespace, whose
      // sockets it does not show here: the end a client in a namespace of its own connects to by
      // the socket's path is made in the client's namespace.
      int err = 0;
      const std::optional<bool> diagnostics = has_diagnostics(diag, err);
      if (!diagnostics) return failure(err);
      if (*diagnostics) return lasting(kOtherNamespace);
      g_no_diagnostics.store(true, std::memory_order_relaxed);
      return lasting(kNoDiagnostics);
    }
    if (own.kind == Reply::Kind::Failed) return failure(own.error);
    if (own.peer == 0) return gone();
    peer_inode_ = own.peer;
  }
  const Reply peer = diag.ask(peer_inode_, UDIAG_SHOW_RQLEN);
  if (peer.kind == Reply::Kind::NoSuchSocket) {
    // A far end that closed is no longer named by this end; one that is named and cannot be found
    // lives in another network namespace.
    const Reply own = diag.ask(own_inode_, UDIAG_SHOW_PEER);
    if (own.kind == Reply::Kind::Found && own.peer == peer_inode_) return lasting(kOtherNamespace);
    return gone();
  }
  if (peer.kind == Reply::Kind::Failed) return failure(peer.error);
  // For a connected stream socket that is what its receive queue holds unread, byte by byte.
  if (!peer.read_queue) return failure(EIO);
  return Answer{*peer.read_queue};
}

void open_early() { (void)DiagSocket::get().open(); }

uint64_t looks() { return g_looks.load(std::memory_order_relaxed); }

}  // namespace zor::peerunread
