/*
 * Turns an endpoint's signing key into GnuTLS credentials, and reads a peer's key back out of a
 * session. Credentials::make imports the raw seed as a private key, derives the public key from
 * it, signs a certificate holding that public key, then hands certificate and private key to the
 * credentials. It stops at the first failing stage, and the small owner structs free what was
 * built so far. peer_key goes the other way, from the peer's DER certificate to a VerifyingKey.
 */
#include "net/quictls.hpp"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>

namespace zor::quictls {

const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

namespace {

std::string failed(std::string_view what, int rc) {
  return fmt::format("{}: {}", what, gnutls_strerror(rc));
}

// Owners for the GnuTLS objects that live only while the credentials are built.
struct Crt {
  gnutls_x509_crt_t p = nullptr;
  ~Crt() {
    if (p) gnutls_x509_crt_deinit(p);
  }
};
struct Pub {
  gnutls_pubkey_t p = nullptr;
  ~Pub() {
    if (p) gnutls_pubkey_deinit(p);
  }
};
struct Priv {
  gnutls_privkey_t p = nullptr;
  ~Priv() {
    if (p) gnutls_privkey_deinit(p);
  }
};

}  // namespace

tl::expected<Credentials, std::string> Credentials::make(const identity::SigningKey& key) {
  identity::Seed seed = key.seed();
  identity::KeyBytes pub = identity::verifying_key_bytes(key.public_key());
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};

  Priv priv;
  int rc = gnutls_privkey_init(&priv.p);
  // Runs only while rc is still 0, so the first error is the one reported. An Ed25519 public key
  // is a single value, hence no y coordinate.
  if (rc == 0) rc = gnutls_privkey_import_ecc_raw(priv.p, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // Wiped before rc is looked at, so a failed import leaves no seed in this array either.
  gnutls_memset(seed.data(), 0, seed.size());
  if (rc < 0) return tl::unexpected(failed("private key", rc));

  Pub pk;
  rc = gnutls_pubkey_init(&pk.p);
  if (rc == 0) rc = gnutls_pubkey_import_privkey(pk.p, priv.p, 0, 0);
  if (rc < 0) return tl::unexpected(failed("public key", rc));

  Crt crt;
  std::array<uint8_t, 16> serial{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()) < 0)
    return tl::unexpected(std::string("certificate: no random source"));
  serial[0] &= 0x7f;  // a positive serial number
  const std::string cn = identity::node_id_hex(key.public_key());
  rc = gnutls_x509_crt_init(&crt.p);
  if (rc == 0) rc = gnutls_x509_crt_set_version(crt.p, 3);
  if (rc == 0) rc = gnutls_x509_crt_set_serial(crt.p, serial.data(), serial.size());
  // Active since a day ago (86400 s), so a peer whose clock lags by less than that still finds it
  // active.
  if (rc == 0) rc = gnutls_x509_crt_set_activation_time(crt.p, std::time(nullptr) - 86400);
  // (time_t)-1 is X.509's "no well-defined expiration"; peers judge the key, not the dates.
  if (rc == 0) rc = gnutls_x509_crt_set_expiration_time(crt.p, static_cast<time_t>(-1));
  if (rc == 0)
    rc = gnutls_x509_crt_set_dn_by_oid(crt.p, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rc == 0) rc = gnutls_x509_crt_set_pubkey(crt.p, pk.p);
  if (rc == 0) rc = gnutls_x509_crt_set_key_usage(crt.p, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Issuer and subject are the same certificate, which makes it self-signed. Signing comes last
  // because the signature covers the fields set above.
  if (rc == 0) rc = gnutls_x509_crt_privkey_sign(crt.p, crt.p, priv.p, GNUTLS_DIG_SHA512, 0);
  if (rc < 0) return tl::unexpected(failed("certificate", rc));

  gnutls_certificate_credentials_t raw = nullptr;
  rc = gnutls_certificate_allocate_credentials(&raw);
  if (rc < 0) return tl::unexpected(failed("credentials", rc));
  Credentials out;
  // Owned from here on, so the error returns below free the credentials.
  out.cred_.reset(raw, Free{});

  gnutls_pcert_st pcert{};
  rc = gnutls_pcert_import_x509(&pcert, crt.p, 0);
  if (rc < 0) return tl::unexpected(failed("certificate", rc));
  // The credentials take over the certificate's contents and the private key.
  rc = gnutls_certificate_set_key(raw, nullptr, 0, &pcert, 1, priv.p);
  if (rc < 0) {
    gnutls_pcert_deinit(&pcert);
    return tl::unexpected(failed("credentials", rc));
  }
  // The credentials free the key now; left set, ~Priv would free it a second time.
  priv.p = nullptr;
  return out;
}

tl::expected<identity::VerifyingKey, std::string> peer_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return tl::unexpected(std::string("peer presented no certificate"));
  Pub pk;
  int rc = gnutls_pubkey_init(&pk.p);
  if (rc == 0) rc = gnutls_pubkey_import_x509_raw(pk.p, &certs[0], GNUTLS_X509_FMT_DER, 0);
  if (rc < 0) return tl::unexpected(failed("peer certificate", rc));
  // Checked before the export, which also accepts keys on other curves.
  if (gnutls_pubkey_get_pk_algorithm(pk.p, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return tl::unexpected(std::string("peer certificate does not hold an Ed25519 key"));
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  rc = gnutls_pubkey_export_ecc_raw(pk.p, &curve, &x, nullptr);
  if (rc < 0) return tl::unexpected(failed("peer certificate", rc));
  identity::KeyBytes bytes{};
  // The copy fills a fixed array, so it needs the exact size; x.data is GnuTLS's allocation and is
  // freed on both outcomes.
  const bool sized = x.size == bytes.size();
  if (sized) std::copy(x.data, x.data + bytes.size(), bytes.begin());
  gnutls_free(x.data);
  if (!sized) return tl::unexpected(std::string("peer certificate holds a malformed Ed25519 key"));
  auto key = identity::verifying_key_from_bytes(bytes);
  if (!key) return tl::unexpected("peer certificate: " + key.error().message());
  return *key;
}

}  // namespace zor::quictls
