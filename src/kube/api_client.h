// An API client for the few calls this program makes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/json/json.h"
#include "src/kube/client_config.h"
#include "src/kube/http_client.h"

namespace calvane::kube {

struct ConfigMap {
  std::string name;
  std::string namespace_;
  std::map<std::string, std::string> data;
  std::string resourceVersion{};  // as the server answered; empty in requests
};

// The API server's answer to `method` of `path`: the JSON document of a 2xx
// answer, or for any other status the error StatusError makes of the body.
Result<json::Value> DecodeAnswer(std::string_view method, std::string_view path, long status, std::string_view body);

// A client for one configuration. Connections and TLS sessions are pooled
// underneath across clients of the same server and TLS identity, so making a
// client per call costs no handshake. Every request is bounded in time.
// Safe for concurrent use.
class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // Reads the certificate, key and token files the configuration names and
  // runs its exec credential plug-in (or takes its cached credential). Fails
  // when any of them cannot be read or the configuration is contradictory.
  static Result<std::unique_ptr<ApiClient>> New(const ClientConfig& config);

  // Errors of the API server carry an ApiStatus payload; their text is the
  // server's own message, e.g. `configmaps "name" not found`.
  virtual Result<ConfigMap> GetConfigMap(std::string_view namespace_, std::string_view name) = 0;
  // The same read, answering the server's bytes undecoded, for callers that
  // keep what they decoded from an answer and reuse it for the same bytes.
  // DecodeConfigMap(namespace_, name, answer) then gives what GetConfigMap
  // would have given, errors included.
  virtual Result<std::string> GetConfigMapAnswer(std::string_view namespace_, std::string_view name) = 0;
  // Returns the ConfigMap as the server stored it.
  virtual Result<ConfigMap> CreateConfigMap(const ConfigMap& configMap) = 0;
  // GET of an API path ("/api", "/apis/apps/v1", ...), parsed as JSON.
  virtual Result<json::Value> GetJSON(std::string_view path) = 0;
  // POST of a JSON body to an API path, the answer parsed as JSON.
  virtual Result<json::Value> PostJSON(std::string_view path, const json::Value& body) = 0;
  // A GET (a watch: path and query) whose body is read as it arrives, on a
  // connection of its own, with the same credentials as every request. An
  // answer other than 2xx is the same error as for GetJSON.
  virtual Result<HttpStream> GetStream(std::string_view path) = 0;
};

// Decodes a ConfigMap answer read from namespace_/name: only its name,
// namespace and data are kept; the rest of the object is read past.
Result<ConfigMap> DecodeConfigMap(std::string_view namespace_, std::string_view name, std::string_view answer);
// The same for a ConfigMap object already parsed (an item of a list, the
// object of a watch event).
Result<ConfigMap> DecodeConfigMapObject(json::Value&& object);

}  // namespace calvane::kube
