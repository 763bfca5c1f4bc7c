// TLS identities of the QUIC layer. Every endpoint presents a self-signed X.509 certificate that
// holds its Ed25519 key and proves that key in the TLS 1.3 handshake; a peer is judged by the key
// alone, never by a CA chain, a name or a validity period. Credentials are built once per endpoint
// and shared by all its sessions; the functions are pure and any thread may call them (GnuTLS
// sessions themselves are used under the owning endpoint's lock).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "proto/identity.hpp"

namespace zor::quictls {

// The GnuTLS protocol and cipher selection QUIC allows: TLS 1.3 only, the AEADs QUIC defines, no
// middlebox compatibility mode.
extern const char* const kPriority;

// One endpoint's certificate and private key. Copies share the same GnuTLS credentials.
class Credentials {
 public:
  static tl::expected<Credentials, std::string> make(const identity::SigningKey& key);
  gnutls_certificate_credentials_t get() const { return cred_.get(); }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
  };
  std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>> cred_;
};

// The Ed25519 key in the first certificate the peer of this session presented, or why there is
// none usable.
tl::expected<identity::VerifyingKey, std::string> peer_key(gnutls_session_t session);

}  // namespace zor::quictls
