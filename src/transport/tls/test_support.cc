/*
 * Test helpers around OpenSSL. One function checks a DER certificate field by field with gtest
 * expectations. The other drives a blocking client handshake over a borrowed descriptor and turns
 * what the server did into a HandshakeOutcome. The helpers above them convert ASN.1 times and
 * strings, test whether an extension is critical, and read the oldest queued OpenSSL error as
 * reason text.
 */
#include "src/transport/tls/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cstring>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace calvane::transport::tls::testing {
namespace {

// Seconds since the epoch, read as UTC through timegm. The result is 0 when the ASN.1 time does
// not convert, which then fails any comparison with a real creation window.
std::time_t asTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return ::timegm(&tm);
}

// Takes the stored length rather than looking for a terminating NUL, so the bytes are compared
// exactly as held.
std::string text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// False both when the extension is absent (index -1) and when it is present but not marked
// critical.
bool critical(X509* cert, int nid) {
  int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

// Keeps only the oldest queued error and then empties the queue, so a later call does not report
// leftovers.
std::string errorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no error queued";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown reason";
}

// Keeps a write to a peer that has gone from ending the test with SIGPIPE:
// blocked while in scope, and any that was raised meanwhile is taken back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // Pending SIGPIPEs are taken with a zero-timeout wait before the old mask comes back; restoring
  // the mask first would deliver them at once.
  ~NoSigpipe() {
    timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace

void ExpectGeneratedCertificate(const std::string& der, std::time_t earliest, std::time_t latest) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past what it parsed; the check below needs p to land exactly at the end of
  // der.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // ASSERT_* returns from this function, so the checks below run only on a parsed certificate.
  ASSERT_TRUE(cert) << "not a DER certificate";
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data() + der.size())) << "bytes after the certificate";
  X509* c = cert.get();
  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);

  EVP_PKEY* key = X509_get0_pubkey(c);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = "";
  EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "secp521r1");
  EXPECT_EQ(EVP_PKEY_get_bits(key), 521);

  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr));
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);

  for (X509_NAME* name : {X509_get_subject_name(c), X509_get_issuer_name(c)}) {
    // Subject and issuer each hold exactly two entries, organisation first and then common name.
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    X509_NAME_ENTRY* o = X509_NAME_get_entry(name, 0);
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(name, 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(o)), NID_organizationName);
    EXPECT_EQ(text(X509_NAME_ENTRY_get_data(o)), kCertificateOrganization);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    EXPECT_EQ(text(X509_NAME_ENTRY_get_data(cn)), "localhost");
  }

  // The decoded extension is a new object owned here, hence the matching free after each such
  // check.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  EXPECT_EQ(dns->type, GEN_DNS);
  if (dns->type == GEN_DNS) {
    EXPECT_EQ(text(dns->d.dNSName), "localhost");
  }
  GENERAL_NAMES_free(names);

  const std::time_t notBefore = asTime(X509_get0_notBefore(c));
  const std::time_t notAfter = asTime(X509_get0_notAfter(c));
  // Validity starts 30 s before creation, so the creation time is rebuilt from notBefore before it
  // is compared with [earliest, latest].
  const std::time_t created = notBefore + 30;
  EXPECT_GE(created, earliest);
  EXPECT_LE(created, latest);
  // 262,980 hours is 946,728,000 seconds, counted from creation rather than from notBefore.
  EXPECT_EQ(notAfter - created, 262'980L * 3600);

  // The flag is checked first because X509_get_key_usage reports every usage when the extension is
  // absent.
  EXPECT_EQ(X509_get_extension_flags(c) & EXFLAG_KUSAGE, EXFLAG_KUSAGE);
  EXPECT_EQ(X509_get_key_usage(c), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                                              KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
  EXPECT_TRUE(critical(c, NID_key_usage));

  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_NE(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_TRUE(critical(c, NID_basic_constraints));

  EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA512);
  EXPECT_EQ(X509_check_issued(c, c), X509_V_OK);
  EXPECT_EQ(X509_verify(c, key), 1) << "the signature does not verify with the certificate's own key";
  // Failed checks can leave errors queued; clearing them keeps a later errorText from reporting
  // them.
  ERR_clear_error();
}

HandshakeOutcome TryHandshake(const TlsContext& client, int fd, std::chrono::milliseconds wait) {
  HandshakeOutcome out;
  NoSigpipe noSigpipe;
  // Without this, stale errors from earlier calls could be what errorText reports for this
  // handshake.
  ERR_clear_error();
  Result<SslPtr> made = client.NewConnection();
  if (!made) {
    out.refusal = made.error().Text();
    return out;
  }
  SSL* ssl = made->get();
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    out.refusal = errorText();
    return out;
  }
  out.version = SSL_get_version(ssl);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  out.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  pollfd pfd{fd, POLLIN, 0};
  // Bytes OpenSSL has already decrypted and buffered do not show on the socket, so poll runs only
  // when nothing is pending. A timeout (0) and an error (-1) both count as no answer.
  if (SSL_has_pending(ssl) == 0 && ::poll(&pfd, 1, static_cast<int>(wait.count())) != 1) {
    out.refusal = "no answer from the server";
    return out;
  }
  char byte;
  // One application byte shows the server went on after the handshake. A TLS 1.3 refusal of the
  // client certificate arrives here as an alert instead.
  int n = SSL_read(ssl, &byte, 1);
  if (n == 1) {
    out.accepted = true;
    return out;
  }
  // A clean close reads as a zero return and is reported as "closed"; anything else is the alert's
  // reason.
  out.refusal = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? "closed" : errorText();
  return out;
}

}  // namespace calvane::transport::tls::testing
