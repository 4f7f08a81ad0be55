/*
 * Renders a kubeconfig YAML document with one cluster, one user and one context, the URL and token
 * as double-quoted scalars and the CA PEM base64-encoded, then writes it to a per-process
 * temporary file beside the target and renames it into place. Interrupted writes are retried, and
 * any failure removes the temporary file.
 */
#include "test/tools/fake_apiserver/kubeconfig_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "src/json/json.h"

namespace calvane::testing {
namespace {

// EVP_EncodeBlock writes 4 padded characters per 3 input bytes plus a terminating NUL, which the
// extra byte makes room for; resizing to the returned count drops the NUL. Example: 5 bytes give 4
// * ((5 + 2) / 3) = 8 characters.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A YAML double-quoted scalar; JSON's escapes are all valid there.
std::string quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

}  // namespace

// The doubled braces in the format string produce the literal {} of an empty preferences map.
std::string KubeconfigText(std::string_view url, std::string_view caPem, std::string_view token) {
  return fmt::format(
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- name: calvane-test\n"
      "  cluster:\n"
      "    server: {}\n"
      "    certificate-authority-data: {}\n"
      "users:\n"
      "- name: calvane-test\n"
      "  user:\n"
      "    token: {}\n"
      "contexts:\n"
      "- name: calvane-test\n"
      "  context:\n"
      "    cluster: calvane-test\n"
      "    user: calvane-test\n"
      "    namespace: default\n"
      "current-context: calvane-test\n"
      "preferences: {{}}\n",
      quoted(url), base64(caPem), quoted(token));
}

Result<std::string> WriteKubeconfigFile(const std::string& dir, std::string_view url, std::string_view caPem,
                                        std::string_view token) {
  const std::string path = dir + "/kubeconfig";
  // The process id keeps two processes writing the same directory apart, and a rename within one
  // directory replaces the target in a single step.
  const std::string partial = fmt::format("{}.{}.partial", path, ::getpid());
  const std::string text = KubeconfigText(url, caPem, token);
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::New(fmt::format("creating {}: {}", partial, std::strerror(errno))));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // EINTR retries the same write; a short write continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::New(fmt::format("writing {}: {}", partial, std::strerror(errno)));
      ::close(fd);
      ::unlink(partial.c_str());
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close is reported too, as it can be where a write error surfaces, and the partial
  // file is removed when close or rename fails.
  if (::close(fd) != 0 || std::rename(partial.c_str(), path.c_str()) != 0) {
    Error e = Error::New(fmt::format("writing {}: {}", path, std::strerror(errno)));
    ::unlink(partial.c_str());
    return std::unexpected(e);
  }
  return path;
}

}  // namespace calvane::testing
