#include "src/kube/in_cluster_config.h"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "src/kube/file_util.h"

namespace calvane::kube {
namespace {

bool holdsCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

}  // namespace

bool InClusterPossible(const ConfigSources& sources) {
  if (sources.serviceHost.empty() || sources.servicePort.empty()) return false;
  struct stat st;
  return ::stat(sources.tokenPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<ClientConfig> InClusterConfig(const ConfigSources& sources) {
  Result<FileContents> token = ReadFile(sources.tokenPath);
  if (!token) return std::unexpected(token.error());
  ClientConfig config;
  const std::string& host = sources.serviceHost;
  config.host = host.find(':') == std::string::npos ? fmt::format("https://{}:{}", host, sources.servicePort)
                                                    : fmt::format("https://[{}]:{}", host, sources.servicePort);
  // The token is projected into the pod and rotated there, so clients made
  // from this configuration long after (the mapper's discovery client) read
  // the file again; the token read now stands in while the file is unreadable.
  config.bearerToken = TrimSpace(std::move(token->bytes));
  config.bearerTokenFile = sources.tokenPath;
  config.inCluster = true;
  // A CA file that does not load is left out, as in-cluster clients do; the
  // system's trust store then decides.
  if (Result<FileContents> ca = ReadFile(sources.caPath); ca && holdsCertificate(ca->bytes)) {
    config.caData = std::move(ca->bytes);
  }
  return config;
}

}  // namespace calvane::kube
