#include "src/transport/tls/certificate.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::transport::tls {
namespace {

constexpr std::size_t kSerialBytes = 16;

// Straight from the kernel's random source, so the serial does not depend on
// the state of any user-space generator.
Result<BignumPtr> randomSerial() {
  unsigned char bytes[kSerialBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Plain(fmt::format("getrandom: {}", ErrnoText(errno))));
    }
    got += static_cast<std::size_t>(n);
  }
  BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial) return std::unexpected(OpenSslError("serial number"));
  return serial;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Self-signed: the certificate is its own issuer.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

bool addNameEntry(X509_NAME* name, const char* field, const char* value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                    0) == 1;
}

template <class WritePem>
Result<std::string> toPem(WritePem write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::unexpected(OpenSslError("writing PEM"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

BioPtr readOnlyBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

Result<CertificatePem> NewSelfSignedCertificate(std::chrono::system_clock::time_point now) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return std::unexpected(OpenSslError("generating an ECDSA P-521 key"));
  Result<BignumPtr> serial = randomSerial();
  if (!serial) return std::unexpected(serial.error());

  std::time_t created = std::chrono::system_clock::to_time_t(now);
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kValidBeforeCreation.count(), &created) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0,
                       std::chrono::duration_cast<std::chrono::seconds>(kValidAfterCreation).count(),
                       &created) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return std::unexpected(OpenSslError("filling the certificate"));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!addNameEntry(subject, "O", kCertificateOrganization) || !addNameEntry(subject, "CN", kCertificateHostName) ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(OpenSslError("naming the certificate"));
  }
  const std::string altName = fmt::format("DNS:{}", kCertificateHostName);
  const struct {
    int nid;
    const char* value;
  } extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
      {NID_ext_key_usage, "clientAuth,serverAuth"},
      {NID_subject_alt_name, altName.c_str()},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& ext : extensions) {
    if (!addExtension(cert.get(), ext.nid, ext.value)) {
      return std::unexpected(OpenSslError(fmt::format("adding the extension {}", OBJ_nid2sn(ext.nid))));
    }
  }
  // SHA-512 matches the strength of the P-521 key.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) {
    return std::unexpected(OpenSslError("signing the certificate"));
  }

  CertificatePem out;
  Result<std::string> pem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  if (!pem) return std::unexpected(pem.error());
  out.certificate = std::move(*pem);
  // The traditional form of an EC key is SEC 1, "EC PRIVATE KEY".
  pem = toPem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!pem) return std::unexpected(pem.error());
  out.privateKey = std::move(*pem);
  return out;
}

Result<KeyPair> ReadKeyPair(const CertificatePem& pem) {
  KeyPair pair;
  BioPtr certBio = readOnlyBio(pem.certificate);
  if (certBio) pair.certificate.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!pair.certificate) return std::unexpected(OpenSslError("reading the certificate"));
  BioPtr keyBio = readOnlyBio(pem.privateKey);
  if (keyBio) pair.privateKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!pair.privateKey) return std::unexpected(OpenSslError("reading the private key"));
  if (X509_check_private_key(pair.certificate.get(), pair.privateKey.get()) != 1) {
    return std::unexpected(OpenSslError("the private key does not match the certificate"));
  }
  return pair;
}

std::string CertificateDer(X509* certificate) {
  int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return std::string();
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(certificate, &p);
  return der;
}

Result<std::string> CertificatePemFromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return std::unexpected(OpenSslError("reading a DER certificate"));
  }
  return toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

}  // namespace calvane::transport::tls
