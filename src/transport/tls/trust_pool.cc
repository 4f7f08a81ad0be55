/*
 * Splits PEM text into blocks with OpenSSL's reader and keeps each headerless CERTIFICATE block
 * whose bytes parse as exactly one certificate.
 */
#include "src/transport/tls/trust_pool.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace calvane::transport::tls {

std::vector<X509Ptr> ParseCertificates(std::string_view pemText) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  if (!bio) return out;
  // Each read skips to the next "-----BEGIN" line and consumes its block,
  // so a broken block costs only itself.
  while (true) {
    const std::size_t before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
    // A non-empty header, such as Proc-Type on an encrypted block, excludes the block.
    if (read && std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) out.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    const std::size_t left = BIO_pending(bio.get());
    // Stops when the input is used up, or when a failed read consumed nothing and would only
    // repeat.
    if (left == 0 || (!read && left == before)) break;
  }
  ERR_clear_error();
  return out;
}

}  // namespace calvane::transport::tls
