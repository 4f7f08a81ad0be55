#include "src/kube/api_client.h"

#include <optional>

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/kube/api_status.h"
#include "src/kube/client_options.h"
#include "src/kube/exec_credential.h"
#include "src/kube/file_util.h"
#include "src/kube/http_client.h"
#include "src/kube/http_proxy.h"
#include "src/kube/server_url.h"
#include "src/kube/status_error.h"

namespace calvane::kube {
namespace {

constexpr char kCommonHeaders[] = "Accept: application/json\r\nUser-Agent: calvane-plugin\r\n";

std::string configMapsPath(std::string_view namespace_) {
  if (namespace_.empty()) return "/api/v1/configmaps";
  return fmt::format("/api/v1/namespaces/{}/configmaps", EscapePathSegment(namespace_));
}

std::string configMapPath(std::string_view namespace_, std::string_view name) {
  return fmt::format("{}/{}", configMapsPath(namespace_), EscapePathSegment(name));
}

Error notJSON(std::string_view method, std::string_view path, const Error& why) {
  return Error::Plain(fmt::format("{} {}: the server's answer is not valid JSON: {}", method, path, why.Text()));
}

Result<json::Value> parseAnswer(std::string_view method, std::string_view path, std::string_view body) {
  Result<json::Value> doc = json::Parse(body);
  if (!doc) return std::unexpected(notJSON(method, path, doc.error()));
  return doc;
}

// Data given inline wins over a file; either may be empty.
Result<std::string> dataOrFile(const std::string& data, const std::string& file, std::string_view what) {
  if (!data.empty() || file.empty()) return data;
  Result<FileContents> read = ReadFile(file);
  if (!read) return std::unexpected(Error::Plain(fmt::format("unable to read {}: {}", what, read.error().Text())));
  return std::move(read->bytes);
}

// Takes the answer apart rather than copying out of it: a block list's
// hundred-odd keys and values are moved, in the order they are kept.
Result<ConfigMap> configMapFrom(json::Value&& doc) {
  json::Object* root = doc.GetObject();
  if (root == nullptr)
    return std::unexpected(Error::Plain("the server answered a ConfigMap that is not a JSON object"));
  ConfigMap cm;
  if (json::Value* meta = root->Find("metadata"); meta != nullptr && meta->IsObject()) {
    if (json::Value* v = meta->AsObject().Find("name"); v != nullptr && v->IsString())
      cm.name = std::move(v->AsString());
    if (json::Value* v = meta->AsObject().Find("namespace"); v != nullptr && v->IsString()) {
      cm.namespace_ = std::move(v->AsString());
    }
    if (const json::Value* v = meta->AsObject().Find("resourceVersion"); v != nullptr && v->IsString()) {
      cm.resourceVersion = v->AsString();
    }
  }
  json::Value* data = root->Find("data");
  if (data == nullptr || data->IsNull()) return cm;
  if (!data->IsObject()) {
    return std::unexpected(Error::Plain(fmt::format("configmap \"{}\": data is not an object", cm.name)));
  }
  for (auto& [key, value] : data->AsObject()) {
    if (!value.IsString()) {
      return std::unexpected(
          Error::Plain(fmt::format("configmap \"{}\": the value of data key \"{}\" is not a text", cm.name, key)));
    }
    cm.data.emplace_hint(cm.data.end(), std::move(key), std::move(value.AsString()));
  }
  return cm;
}

// One configuration's endpoint and credentials. Immutable after New, so safe
// for concurrent use; the pooled connections underneath guard themselves.
class ApiClientImpl final : public ApiClient {
 public:
  ApiClientImpl(HttpClient http, const std::string& authorization, std::optional<ExecConfig> exec,
                std::optional<ExecCredential> execCredential)
      : http_(std::move(http)),
        getHeaders_(std::string(kCommonHeaders) + authorization),
        sendHeaders_(getHeaders_ + "Content-Type: application/json\r\n"),
        exec_(std::move(exec)),
        execCredential_(std::move(execCredential)) {}

  Result<ConfigMap> GetConfigMap(std::string_view namespace_, std::string_view name) override {
    Result<std::string> answer = GetConfigMapAnswer(namespace_, name);
    if (!answer) return std::unexpected(answer.error());
    return DecodeConfigMap(namespace_, name, *answer);
  }

  Result<std::string> GetConfigMapAnswer(std::string_view namespace_, std::string_view name) override {
    if (name.empty()) return std::unexpected(Error::Plain("resource name may not be empty"));
    return requestText("GET", configMapPath(namespace_, name), "");
  }

  Result<ConfigMap> CreateConfigMap(const ConfigMap& configMap) override {
    json::Object metadata;
    metadata.Set("name", configMap.name);
    if (!configMap.namespace_.empty()) metadata.Set("namespace", configMap.namespace_);
    json::Object data;
    for (const auto& [key, value] : configMap.data) data.Set(key, value);
    json::Object root;
    root.Set("apiVersion", "v1");
    root.Set("kind", "ConfigMap");
    root.Set("metadata", std::move(metadata));
    root.Set("data", std::move(data));
    Result<std::string> body = json::Encode(json::Value(std::move(root)));
    if (!body) return std::unexpected(body.error());
    Result<json::Value> doc = request("POST", configMapsPath(configMap.namespace_), *body);
    if (!doc) return std::unexpected(doc.error());
    return configMapFrom(std::move(*doc));
  }

  Result<json::Value> GetJSON(std::string_view path) override { return request("GET", path, ""); }

  Result<json::Value> PostJSON(std::string_view path, const json::Value& body) override {
    Result<std::string> encoded = json::Encode(body);
    if (!encoded) return std::unexpected(encoded.error());
    return request("POST", path, *encoded);
  }

  Result<HttpStream> GetStream(std::string_view path) override {
    Result<HttpStream> stream = http_.Stream(path, getHeaders_);
    if (!stream) return std::unexpected(stream.error());
    if (stream->Status() >= 200 && stream->Status() <= 299) return stream;
    const int status = stream->Status();
    Result<std::string> body = stream->ReadAll(std::chrono::steady_clock::now() + kDefaultRequestTimeout);
    if (!body) return std::unexpected(body.error());
    if (status == 401 && exec_ && execCredential_) ForgetExecCredential(*exec_, *execCredential_);
    return std::unexpected(StatusError(status, *body));
  }

 private:
  // The body of a successful answer, undecoded.
  Result<std::string> requestText(std::string_view method, std::string_view path, std::string_view body) {
    Result<HttpResponse> response = http_.Do(method, path, method == "GET" ? getHeaders_ : sendHeaders_, body);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
      if (response->status == 401 && exec_ && execCredential_) ForgetExecCredential(*exec_, *execCredential_);
      return std::unexpected(StatusError(response->status, response->body));
    }
    return std::move(response->body);
  }

  Result<json::Value> request(std::string_view method, std::string_view path, std::string_view body) {
    Result<std::string> text = requestText(method, path, body);
    if (!text) return std::unexpected(text.error());
    return parseAnswer(method, path, *text);
  }

  const HttpClient http_;
  const std::string getHeaders_;   // whole header lines, the credentials' included
  const std::string sendHeaders_;  // the same and the body's type
  const std::optional<ExecConfig> exec_;
  const std::optional<ExecCredential> execCredential_;
};

struct Credentials {
  std::string authorization;
  std::string certPem;
  std::string keyPem;
  std::optional<ExecCredential> execCredential;
};

Result<Credentials> credentialsFor(const ClientConfig& config) {
  Credentials out;
  if (!config.authProvider.empty()) {
    return std::unexpected(Error::Plain(fmt::format("no Auth Provider found for name \"{}\"", config.authProvider)));
  }
  Result<std::string> cert = dataOrFile(config.certData, config.certFile, "client certificate");
  if (!cert) return std::unexpected(cert.error());
  Result<std::string> key = dataOrFile(config.keyData, config.keyFile, "client key");
  if (!key) return std::unexpected(key.error());
  if (cert->empty() != key->empty()) {
    return std::unexpected(Error::Plain("a client certificate needs its key and a key its certificate"));
  }
  out.certPem = std::move(*cert);
  out.keyPem = std::move(*key);

  std::string token = config.bearerToken;
  if (!config.bearerTokenFile.empty()) {
    // The file wins while it can be read: it is how tokens rotate.
    Result<FileContents> read = ReadFile(config.bearerTokenFile);
    if (read && !TrimSpace(read->bytes).empty()) {
      token = TrimSpace(std::move(read->bytes));
    } else if (token.empty()) {
      return std::unexpected(Error::Plain(
          read ? fmt::format("read empty token from file \"{}\"", config.bearerTokenFile) : read.error().Text()));
    }
  }
  bool basic = !config.username.empty() || !config.password.empty();
  if (!token.empty() && basic) {
    return std::unexpected(Error::Plain("username/password or bearer token may be set, but not both"));
  }
  // Credentials given outright take precedence over an exec plug-in.
  if (config.exec && token.empty() && !basic && out.certPem.empty()) {
    Result<ExecCredential> cred = GetExecCredential(*config.exec);
    if (!cred) return std::unexpected(cred.error());
    token = cred->token;
    out.certPem = cred->certPem;
    out.keyPem = cred->keyPem;
    out.execCredential = std::move(*cred);
  }
  if (token.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(Error::Plain("the bearer token holds a line break"));
  }
  if (!token.empty()) {
    out.authorization = "Authorization: Bearer " + token + "\r\n";
  } else if (basic) {
    out.authorization = "Authorization: Basic " + Base64Encode(config.username + ":" + config.password) + "\r\n";
  }
  return out;
}

}  // namespace

Result<json::Value> DecodeAnswer(std::string_view method, std::string_view path, long status, std::string_view body) {
  if (status < 200 || status > 299) return std::unexpected(StatusError(status, body));
  return parseAnswer(method, path, body);
}

Result<std::unique_ptr<ApiClient>> NewApiClient(const ClientConfig& config, const RequestOptions& options) {
  Result<ServerURL> server = ParseServerURL(config.host);
  if (!server) return std::unexpected(server.error());
  Result<std::string> ca = dataOrFile(config.caData, config.caFile, "certificate-authority");
  if (!ca) return std::unexpected(ca.error());
  if (!ca->empty() && config.insecureSkipTlsVerify) {
    return std::unexpected(Error::Plain("specifying a root certificates file with the insecure flag is not allowed"));
  }
  Result<Credentials> credentials = credentialsFor(config);
  if (!credentials) return std::unexpected(credentials.error());
  Result<std::optional<ProxyTarget>> proxy =
      ProxyFor(ProxyEnvironment::FromEnvironment(), server->scheme, server->host, server->port);
  if (!proxy) return std::unexpected(proxy.error());
  std::string tlsServerName = config.tlsServerName == server->host ? std::string() : config.tlsServerName;
  Endpoint endpoint{
      .server = std::move(*server),
      .tlsServerName = std::move(tlsServerName),
      .caPem = std::move(*ca),
      .certPem = std::move(credentials->certPem),
      .keyPem = std::move(credentials->keyPem),
      .insecure = config.insecureSkipTlsVerify,
      .proxy = std::move(*proxy),
  };
  Result<HttpClient> http = HttpClient::New(endpoint, options);
  if (!http) return std::unexpected(http.error());
  return std::make_unique<ApiClientImpl>(std::move(*http), credentials->authorization, config.exec,
                                         std::move(credentials->execCredential));
}

Result<ConfigMap> DecodeConfigMap(std::string_view namespace_, std::string_view name, std::string_view answer) {
  Result<json::Value> doc = json::Parse(answer);
  if (!doc) return std::unexpected(notJSON("GET", configMapPath(namespace_, name), doc.error()));
  return configMapFrom(std::move(*doc));
}

Result<ConfigMap> DecodeConfigMapObject(json::Value&& object) { return configMapFrom(std::move(object)); }

Result<std::unique_ptr<ApiClient>> ApiClient::New(const ClientConfig& config) {
  return NewApiClient(config, RequestOptions{});
}

}  // namespace calvane::kube
