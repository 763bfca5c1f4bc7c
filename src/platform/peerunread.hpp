// What the far end of a connected local stream socket has not read yet, in bytes, as the kernel's
// socket diagnostics count it. The kernel's count of a socket's unsent bytes (SIOCOUTQ) drops only
// once a whole send has been read, so a client that reads a few bytes at a time looks idle to it;
// this count drops with every byte the far end reads.
//
// Every look goes through one diagnostics socket that the process opens once and keeps (at its first
// look, or earlier by open_early, and at a later look while opening it fails); looks from any
// thread take turns on it. The kernel
// answers a look by walking every local socket of the network namespace, so a look costs what the
// machine holds: a caller looks only when a cheaper count says nothing (see ConnWriter). The far
// end's identity is found at the first look that can find it; any thread may look, one at a time
// per PeerUnread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zor::peerunread {

// What one look found: the far end's unread bytes, or why there are none.
struct Answer {
  std::optional<size_t> unread;
  // With no count: whether no later look at this socket can give one either (a kernel without
  // local-socket diagnostics, a far end in another network namespace or gone), or only this look
  // failed (out of descriptors, say) and a later one may succeed.
  bool lasting = false;
  bool gone = false;  // lasting because the far end has closed: nothing to say about it
  std::string why;
};

class PeerUnread {
 public:
  // The connected socket fd; nothing is asked yet.
  static PeerUnread of(int fd);
  // Asks the kernel what the far end has not read yet of what this end sent.
  Answer unread();

 private:
  uint32_t own_inode_ = 0;
  uint32_t peer_inode_ = 0;
};

// Opens the process's diagnostics socket now when it is not open yet, so that a later look needs
// no descriptor of its own (a process at its descriptor limit may have none to spare then).
void open_early();

// Looks this process asked the kernel for so far, answered or not: what the looks cost is this
// many walks of the namespace's sockets.
uint64_t looks();

}  // namespace zor::peerunread
