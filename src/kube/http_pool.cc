#include "src/kube/http_pool.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace calvane::kube {
namespace {

// Idle handles kept per endpoint; more are closed when returned.
constexpr std::size_t kMaxIdlePerEndpoint = 32;
// Endpoints kept; the least recently used is dropped beyond this (its handles
// close as their requests end). TLS identities change rarely, but rotating
// client certificates would otherwise pile up connections.
constexpr std::size_t kMaxEndpoints = 16;

std::atomic<std::uint64_t> connections_opened{0};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections and handles for one endpoint. Safe for concurrent use: the
// idle list is guarded by mu_, the shared TLS session and DNS caches by
// share_mu_ through libcurl's lock callbacks. Connection caches are never
// shared: each handle keeps its own and one thread uses it at a time.
class HandleGroup {
 public:
  explicit HandleGroup(const Endpoint& endpoint) : endpoint_(endpoint) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandleGroup::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandleGroup::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (!endpoint_.connectTo.empty()) connectTo_ = curl_slist_append(nullptr, endpoint_.connectTo.c_str());
  }
  ~HandleGroup() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
    curl_slist_free_all(connectTo_);
  }
  HandleGroup(const HandleGroup&) = delete;
  HandleGroup& operator=(const HandleGroup&) = delete;

  // A handle for this thread alone until Give; nullptr if libcurl fails.
  CURL* Take(bool pooled) {
    if (pooled) {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return newHandle(pooled);
  }
  void Give(CURL* h, bool pooled) {
    if (pooled) {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdlePerEndpoint) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HandleGroup*>(self)->shareMu_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HandleGroup*>(self)->shareMu_[data].unlock();
  }

  CURL* newHandle(bool pooled) {
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    const Endpoint& e = endpoint_;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    // One request at a time per handle: HTTP/2 would add framing and no gain.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!e.caPem.empty()) {
      // The cluster's CA alone is trusted, not the system's store besides.
      curl_blob blob{const_cast<char*>(e.caPem.data()), e.caPem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!e.certPem.empty()) {
      curl_blob cert{const_cast<char*>(e.certPem.data()), e.certPem.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(e.keyPem.data()), e.keyPem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (e.insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (connectTo_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo_);
    if (pooled) {
      curl_easy_setopt(h, CURLOPT_SHARE, share_);
    } else {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    return h;
  }

  const Endpoint endpoint_;
  CURLSH* share_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::mutex shareMu_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

// Safe for concurrent use. Lives until exit.
class Pool {
 public:
  std::shared_ptr<HandleGroup> Group(const Endpoint& endpoint) {
    std::lock_guard lock(mu_);
    Slot& slot = groups_[endpoint.poolKey];
    if (!slot.group) slot.group = std::make_shared<HandleGroup>(endpoint);
    slot.lastUse = ++clock_;
    std::shared_ptr<HandleGroup> group = slot.group;
    if (groups_.size() > kMaxEndpoints) {
      auto oldest = groups_.begin();
      for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      groups_.erase(oldest);
    }
    return group;
  }

 private:
  struct Slot {
    std::shared_ptr<HandleGroup> group;
    std::uint64_t lastUse = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Slot> groups_;  // guarded by mu_
  std::uint64_t clock_ = 0;                       // guarded by mu_
};

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

std::string verbForErrors(std::string_view method) {
  std::string verb(method);
  for (std::size_t i = 1; i < verb.size(); ++i) {
    if (verb[i] >= 'A' && verb[i] <= 'Z') verb[i] = static_cast<char>(verb[i] - 'A' + 'a');
  }
  return verb;
}

std::string digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

Endpoint MakeEndpoint(const ServerURL& server, std::string tlsServerName, std::string caPem, std::string certPem,
                      std::string keyPem, bool insecure) {
  Endpoint e;
  std::string authority = fmt::format("{}:{}", server.HostForURL(), server.port);
  if (!tlsServerName.empty() && tlsServerName != server.host) {
    // The URL names the TLS server name, so that SNI and certificate checks
    // use it, while the connection goes to the real address and the Host
    // header keeps naming it.
    std::string name =
        tlsServerName.find(':') == std::string::npos ? tlsServerName : fmt::format("[{}]", tlsServerName);
    e.baseUrl = fmt::format("{}://{}:{}{}", server.scheme, name, server.port, server.prefix);
    e.connectTo = fmt::format("{}:{}:{}:{}", name, server.port, server.HostForURL(), server.port);
    e.hostHeader = fmt::format("Host: {}", authority);
  } else {
    e.baseUrl = fmt::format("{}://{}{}", server.scheme, authority, server.prefix);
  }
  e.caPem = std::move(caPem);
  e.certPem = std::move(certPem);
  e.keyPem = std::move(keyPem);
  e.insecure = insecure;
  std::string identity =
      fmt::format("{}\n{}\n{}\n{}\n{}\n", e.baseUrl, e.connectTo, insecure ? 1 : 0, e.caPem.size(), e.certPem.size());
  identity += e.caPem;
  identity += '\0';
  identity += e.certPem;
  identity += '\0';
  identity += e.keyPem;
  // A digest, so the pool's keys hold no private key material.
  e.poolKey = digest(identity);
  return e;
}

Result<HttpResponse> Perform(const Endpoint& endpoint, std::string_view method, std::string_view path,
                             const std::vector<std::string>& headers, std::string_view body,
                             const RequestOptions& options) {
  initCurlOnce();
  std::string url = endpoint.baseUrl + std::string(path);
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::Plain(fmt::format("{} \"{}\": {}", verbForErrors(method), url, why)));
  };
  const bool pooled = options.reuseConnections;
  std::shared_ptr<HandleGroup> group = pooled ? pool().Group(endpoint) : std::make_shared<HandleGroup>(endpoint);
  CURL* h = group->Take(pooled);
  if (h == nullptr) return fail("cannot make a libcurl handle");

  curl_slist* headerList = nullptr;
  for (const std::string& line : headers) headerList = curl_slist_append(headerList, line.c_str());
  if (!endpoint.hostHeader.empty()) headerList = curl_slist_append(headerList, endpoint.hostHeader.c_str());
  headerList = curl_slist_append(headerList, "Expect:");

  HttpResponse response;
  Sink sink{&response.body, options.maxResponseBytes};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    std::string custom(method);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : custom.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxResponseBytes));

  CURLcode code = curl_easy_perform(h);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // Nothing of this request may stay behind in the pooled handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_slist_free_all(headerList);
  group->Give(h, pooled);
  connections_opened.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);

  if (sink.overflow || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("response body larger than {} bytes", options.maxResponseBytes));
  }
  if (code != CURLE_OK) return fail(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  return response;
}

std::uint64_t ConnectionsOpened() { return connections_opened.load(std::memory_order_relaxed); }

}  // namespace calvane::kube
