// A pairing link over a QUIC connection: the ceremony's stream halves on one bidirectional QUIC
// stream, every wait on it bounded by one deadline fixed when the link is made. A wait that runs
// into the deadline fails (the stream is then dropped with the run), and the link remembers it, so
// the caller can tell a ceremony cut off at its deadline from one that failed on its own.
//
// The link holds a handle on the connection; the connection stays open while any handle does. One
// ceremony uses a link at a time; the stream halves it hands out may outlive the link.
#pragma once

#include <atomic>
#include <memory>

#include "net/pairing/ceremony.hpp"
#include "net/quic.hpp"

namespace zor::quiclink {

// The transport's error as the pairing layer carries it: its text unchanged.
IoError io_error_of(const quic::QuicError& e);

// Both halves of a QUIC stream as the pairing layer's halves, each wait bounded by deadline; a wait
// that runs into it sets timed_out when given.
ceremony::PairStream wrap_stream(quic::BiStream bi, quic::Deadline deadline,
                                 std::shared_ptr<std::atomic<bool>> timed_out = nullptr);

class QuicPairLink : public ceremony::PairLink {
 public:
  QuicPairLink(quic::Connection conn, quic::Deadline deadline);

  identity::KeyBytes remote_key_bytes() const override;
  IoResult<ceremony::PairStream> open_bi() override;

  // Some wait of this link (opening the stream, a read or a write) ran into the deadline.
  bool timed_out() const { return timed_out_->load(); }
  const quic::Connection& connection() const { return conn_; }

 private:
  quic::Connection conn_;
  quic::Deadline deadline_;
  std::shared_ptr<std::atomic<bool>> timed_out_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zor::quiclink
