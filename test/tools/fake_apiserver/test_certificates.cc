/*
 * Builds a throw-away PKI in memory with OpenSSL: a self-signed CA and a server certificate for
 * the loopback names, signed by that CA, returned as three PEM texts. newKey makes each EC P-256
 * key and newCertificate fills, names, extends and signs one X.509 certificate. toPem writes an
 * object through a memory BIO. The CA has to exist first, because the server certificate takes its
 * issuer name and authority key identifier from it. Every OpenSSL failure turns into an Error
 * carrying the oldest queued OpenSSL error text.
 */
#include "test/tools/fake_apiserver/test_certificates.h"

#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "src/base/openssl_ptr.h"

namespace calvane::testing {
namespace {

// Validity offsets in seconds from now: notBefore is one hour back and notAfter 365 days ahead.
constexpr long kValidBeforeNow = 3600;
constexpr long kValidAfterNow = 365L * 24 * 3600;

// Takes the oldest error on this thread's OpenSSL queue, keeps "unknown error" when the queue is
// empty, then clears the queue so later failures do not report stale entries.
Error opensslError(std::string_view what) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error::New(fmt::format("{}: {}", what, text));
}

Result<KeyPtr> newKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(opensslError("generating an EC P-256 key"));
  return key;
}

// `issuer` null makes the certificate self-signed; its extensions then refer
// to the certificate itself.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context names the issuer and subject certificates that extensions such as "hash" and
  // "keyid:always" are computed from. "nodb" means no config database, so values cannot refer to
  // config sections.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not the add
  // succeeded.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

struct Extension {
  int nid;
  const char* value;
};

// `key` is the subject's public key and `signer` the key that signs. For the CA both are the CA
// key; for the server certificate, signer is the CA key and issuer the CA certificate.
Result<X509Ptr> newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* signer,
                               std::initializer_list<Extension> extensions) {
  X509Ptr cert(X509_new());
  BignumPtr serial(BN_new());
  // Version value 2 means X.509 v3, which extensions need. The serial is 127 random bits, so it
  // stays positive and well within 20 octets.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBeforeNow) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidAfterNow) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return std::unexpected(opensslError("filling a certificate"));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("calvane tests"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1) {
    return std::unexpected(opensslError("naming a certificate"));
  }
  for (const Extension& ext : extensions) {
    if (!addExtension(cert.get(), issuer, ext.nid, ext.value)) {
      return std::unexpected(opensslError(fmt::format("adding extension {}", OBJ_nid2sn(ext.nid))));
    }
  }
  // Signing comes last, after every field and extension, because any later change would not be
  // covered by the signature. X509_sign returns the signature size, with 0 on failure.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) {
    return std::unexpected(opensslError("signing a certificate"));
  }
  return cert;
}

template <class WritePem>
Result<std::string> toPem(WritePem write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The PEM_write_bio_* functions return 1 on success.
  if (!bio || write(bio.get()) != 1) return std::unexpected(opensslError("writing PEM"));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the string copies it before the BIO is freed at
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<TestCertificates> NewTestCertificates() {
  Result<KeyPtr> caKey = newKey();
  if (!caKey) return std::unexpected(caKey.error());
  // CA certificate: a critical CA:TRUE constraint, key usage allowing certificate and CRL signing,
  // and a subject key identifier that the server certificate's authority key identifier refers to.
  Result<X509Ptr> ca = newCertificate(caKey->get(), "calvane test CA", nullptr, caKey->get(),
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());

  Result<KeyPtr> serverKey = newKey();
  if (!serverKey) return std::unexpected(serverKey.error());
  Result<X509Ptr> server = newCertificate(serverKey->get(), "127.0.0.1", ca->get(), caKey->get(),
                                          {{NID_basic_constraints, "critical,CA:FALSE"},
                                           {NID_key_usage, "critical,digitalSignature"},
                                           {NID_ext_key_usage, "serverAuth"},
                                           {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                           {NID_subject_key_identifier, "hash"},
                                           {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::unexpected(server.error());

  TestCertificates out;
  Result<std::string> pem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca->get()); });
  if (!pem) return std::unexpected(pem.error());
  out.caPem = std::move(*pem);
  pem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, server->get()); });
  if (!pem) return std::unexpected(pem.error());
  out.serverCertPem = std::move(*pem);
  // No cipher and no password, so the key is written in the clear as unencrypted PKCS#8.
  pem = toPem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, serverKey->get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!pem) return std::unexpected(pem.error());
  out.serverKeyPem = std::move(*pem);
  return out;
}

}  // namespace calvane::testing
