// What the far end of a connected local stream socket has not read yet, in bytes, as the kernel's
// socket diagnostics count it. The kernel's count of a socket's unsent bytes (SIOCOUTQ) drops only
// once a whole send has been read, so a client that reads a few bytes at a time looks idle to it;
// this count drops with every byte the far end reads. Stateless but for the far end's identity,
// found once; any thread may ask. A kernel without local-socket diagnostics, or a far end it cannot
// find (another network namespace), gives no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zor::peerunread {

class PeerUnread {
 public:
  // The far end of the connected socket fd; one that answers nothing when it cannot be found.
  static PeerUnread of(int fd);
  // The bytes the far end has not read yet of what this end sent.
  std::optional<size_t> unread() const;

 private:
  uint32_t peer_inode_ = 0;
};

}  // namespace zor::peerunread
