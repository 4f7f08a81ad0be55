#include "test/tools/fake_apiserver/test_https_client.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

namespace calvane::testing {
namespace {

std::once_flag curlInit;

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* source) {
  auto* rest = static_cast<std::string_view*>(source);
  // Small pieces, so a chunked upload really arrives in several chunks.
  const std::size_t n = std::min({size * count, rest->size(), std::size_t{7}});
  std::memcpy(buffer, rest->data(), n);
  rest->remove_prefix(n);
  return n;
}

}  // namespace

Result<std::unique_ptr<TestHttpsClient>> TestHttpsClient::New(std::string url, std::string caPem, std::string token) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Error::New("curl_easy_init failed"));
  return std::unique_ptr<TestHttpsClient>(
      new TestHttpsClient(curl, std::move(url), std::move(caPem), std::move(token)));
}

TestHttpsClient::TestHttpsClient(void* curl, std::string url, std::string caPem, std::string token)
    : curl_(curl), url_(std::move(url)), caPem_(std::move(caPem)), token_(std::move(token)) {
  curl_blob ca{.data = const_cast<char*>(caPem_.data()), .len = caPem_.size(), .flags = CURL_BLOB_COPY};
  curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl_, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(curl_, CURLOPT_READDATA, &upload_);
  setHeaders(false);
}

TestHttpsClient::~TestHttpsClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

void TestHttpsClient::setHeaders(bool chunked) {
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  list = curl_slist_append(list, "Content-Type: application/json");
  if (!token_.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token_).c_str());
  if (chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  headers_ = list;
}

void TestHttpsClient::SetToken(std::string token) {
  token_ = std::move(token);
  setHeaders(false);
}

void TestHttpsClient::SetTimeout(std::chrono::milliseconds timeout) {
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

Result<TestHttpsClient::Reply> TestHttpsClient::Get(std::string_view path) {
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  return perform(path);
}

Result<TestHttpsClient::Reply> TestHttpsClient::Send(std::string_view method, std::string_view path,
                                                     std::string_view body, bool chunked) {
  CURL* curl = static_cast<CURL*>(curl_);
  setHeaders(chunked);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  if (chunked) {
    upload_ = body;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, -1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  }
  const std::string verb(method);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  Result<Reply> reply = perform(path);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (chunked) setHeaders(false);
  return reply;
}

Result<TestHttpsClient::Reply> TestHttpsClient::perform(std::string_view path) {
  CURL* curl = static_cast<CURL*>(curl_);
  Reply reply;
  const std::string url = url_ + std::string(path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(curl);
  long opened = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
  connections_ += opened;
  if (code != CURLE_OK) {
    return std::unexpected(Error::New(fmt::format("{} {}: {}", "request", path, curl_easy_strerror(code))));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace calvane::testing
