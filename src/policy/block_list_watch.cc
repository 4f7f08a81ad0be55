/*
 * Follows the block-list ConfigMap on a background thread by listing it and then watching from the
 * list's resourceVersion, so decisions can use its content without a read of their own. run loops
 * over list(), which fetches the ConfigMap by a field selector, and watch(), which streams event
 * lines to apply(). apply() publishes new content, confirms the current content, or asks for a
 * relist. State under mu_ is read by Current, which offers the content only while it was confirmed
 * within trustFor and could be decoded. A failure distrusts the content and retries with doubling
 * backoff, and one watch installed process-wide serves a single namespace.
 */
#include "src/policy/block_list_watch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "src/json/json.h"
#include "src/kube/server_url.h"

namespace calvane::policy {
namespace {

// Reads are cut into slices this long so that a stop is noticed soon.
constexpr std::chrono::milliseconds kReadSlice{250};
// A longer event line is refused: the ConfigMap itself is bounded at 1 MiB.
constexpr std::size_t kMaxLineBytes = 4 << 20;

// Set by UseBlockListWatch; while it is null, WatchedBlockListFor offers nothing.
std::atomic<BlockListWatch*> watchInUse{nullptr};

// The collection with a field selector on the block list's name.
std::string selectedPath(std::string_view namespace_) {
  // %3D is the escaped "=", giving the field selector metadata.name=<block list name>.
  return fmt::format("/api/v1/namespaces/{}/configmaps?fieldSelector=metadata.name%3D{}",
                     kube::EscapePathSegment(namespace_), kube::EscapePathSegment(kBlockListConfigMapName));
}

// Each list and each watch builds a new client from the current client configuration.
Result<std::unique_ptr<kube::ApiClient>> newClient() {
  Result<kube::ClientConfig> config = kube::GetKubeClientConfig();
  if (!config) return std::unexpected(config.error());
  return kube::ApiClient::New(*config);
}

// A text member of an object's metadata ("name", "resourceVersion"), or "".
std::string metadataText(const json::Value& object, std::string_view member) {
  // Any missing or wrongly typed level along the path gives "" instead of an error.
  const json::Object* root = object.GetObject();
  const json::Value* metadata = root ? root->Find("metadata") : nullptr;
  const json::Object* meta = metadata ? metadata->GetObject() : nullptr;
  const json::Value* value = meta ? meta->Find(member) : nullptr;
  return value && value->IsString() ? value->AsString() : std::string();
}

std::string versionOf(const json::Value& object) { return metadataText(object, "resourceVersion"); }

// The ConfigMap from an object; nullopt when it cannot be decoded, which the
// reads then report.
std::optional<kube::ConfigMap> configMapOf(json::Value&& object) {
  Result<kube::ConfigMap> configMap = kube::DecodeConfigMapObject(std::move(object));
  if (!configMap) return std::nullopt;
  return std::move(*configMap);
}

// A read slice that ends without data shows up as this timeout; watch() treats it as silence, not
// as a failure.
bool isTimeout(const Error& error) {
  const kube::IoFailure* io = error.Find<kube::IoFailure>();
  return io != nullptr && io->kind == kube::IoFailure::kTimeout;
}

// 410 Gone means the watched resourceVersion is too old, so the caller lists again.
bool isGone(const Error& error) {
  const kube::ApiStatus* status = error.Find<kube::ApiStatus>();
  return status != nullptr && status->code == 410;
}

}  // namespace

bool BlockListWatchRequested() {
  const char* value = std::getenv(kWatchBlockListEnvVar);
  // Uses the same words as block-list values, so the watch is on only for a blocking word such as
  // "true" or "1".
  return value != nullptr && IsBlockingValue(value);
}

BlockListWatch::BlockListWatch(std::string namespace_, FieldLogger& log, BlockListWatchTimings timings)
    : namespace_(std::move(namespace_)), log_(log), timings_(timings) {}

std::unique_ptr<BlockListWatch> BlockListWatch::Start(std::string namespace_, FieldLogger& log,
                                                      BlockListWatchTimings timings) {
  std::unique_ptr<BlockListWatch> watch(new BlockListWatch(std::move(namespace_), log, timings));
  // The thread holds a raw pointer to the watch; the destructor joins the thread before the object
  // goes away.
  watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

BlockListWatch::~BlockListWatch() {
  {
    // stopping_ is set under mu_ before the notify, so pause cannot miss it between its check and
    // its wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<WatchedBlockList> BlockListWatch::Current() const {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  // A deleted or absent ConfigMap is published as null content that is still decodable, so a
  // trusted watch returns an empty WatchedBlockList rather than nullopt.
  if (!confirmedAt_ || !decodable_ || now - *confirmedAt_ > timings_.trustFor) return std::nullopt;
  return WatchedBlockList{content_};
}

void BlockListWatch::publish(std::optional<kube::ConfigMap> configMap, bool decodable) {
  std::shared_ptr<WatchedContent> content;
  if (configMap) {
    content = std::make_shared<WatchedContent>();
    content->list =
        std::make_shared<const BlockList>(BlockList{std::move(configMap->data), std::move(configMap->resourceVersion)});
  }
  std::lock_guard lock(mu_);
  // A change of metadata alone keeps the check of the data, as for reads.
  if (content != nullptr && content_ != nullptr && content_->list->data == content->list->data) {
    content->checked.store(content_->checked.load());
  }
  // The shared content is replaced, not changed in place, so readers that already hold the old
  // content keep it unchanged.
  content_ = std::move(content);
  decodable_ = decodable;
  confirmedAt_ = Clock::now();
}

void BlockListWatch::confirm() {
  std::lock_guard lock(mu_);
  confirmedAt_ = Clock::now();
}

void BlockListWatch::distrust() {
  std::lock_guard lock(mu_);
  // Current returns nullopt until the next publish or confirm.
  confirmedAt_.reset();
}

bool BlockListWatch::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void BlockListWatch::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // Returns after delay, or at once when stopping_ is set.
  stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

void BlockListWatch::run() {
  std::chrono::milliseconds backoff = timings_.firstBackoff;
  // relist starts true, so the first pass lists before it watches.
  bool relist = true;
  std::string version;
  while (!stopping()) {
    Result<> done = Ok();
    if (relist) {
      done = list(version);
      if (done) relist = false;
    }
    // Reached when no list was needed or the list succeeded; a 410 makes watch return Ok with
    // relist set, so the next pass lists.
    if (done) done = watch(version, relist);
    if (done) {
      backoff = timings_.firstBackoff;
      continue;
    }
    // The content is distrusted before the log and the pause, so decisions stop using content that
    // is no longer followed.
    distrust();
    if (stopping()) break;
    log_.WithError(done.error())
        .Warnf("Following the block list by a watch failed; decisions read it afresh, retrying in {} ms",
               backoff.count());
    pause(backoff);
    // The backoff doubles up to maxBackoff: a 500 ms first backoff with a 4 s maximum gives pauses
    // of 500, 1000, 2000, 4000 and then 4000 ms.
    backoff = std::min(backoff * 2, timings_.maxBackoff);
  }
  // Leaves nothing trusted once the thread ends.
  distrust();
}

Result<> BlockListWatch::list(std::string& version) {
  Result<std::unique_ptr<kube::ApiClient>> client = newClient();
  if (!client) return std::unexpected(client.error());
  Result<json::Value> answer = (*client)->GetJSON(selectedPath(namespace_));
  if (!answer) return std::unexpected(answer.error());
  json::Object* root = answer->GetObject();
  json::Value* items = root ? root->Find("items") : nullptr;
  // A null items counts as an empty list, meaning there is no block list.
  if (items == nullptr || !(items->IsArray() || items->IsNull())) {
    return std::unexpected(Error::Plain("the server answered a ConfigMap list without items"));
  }
  std::string listVersion = versionOf(*answer);
  // The watch starts from this version, so a list without one is a failure.
  if (listVersion.empty()) return std::unexpected(Error::Plain("the server answered a list without resourceVersion"));
  std::optional<kube::ConfigMap> configMap;
  bool decodable = true;
  if (items->IsArray()) {
    // With no matching item, configMap stays empty and decodable stays true, which publishes "no
    // block list".
    for (json::Value& item : items->AsArray()) {
      // The field selector should leave only ours; anything else is read past.
      if (metadataText(item, "name") != kBlockListConfigMapName) continue;
      configMap = configMapOf(std::move(item));
      decodable = configMap.has_value();
    }
  }
  // The version moves only once the list has succeeded.
  version = std::move(listVersion);
  publish(std::move(configMap), decodable);
  return Ok();
}

Result<> BlockListWatch::watch(std::string& version, bool& relist) {
  Result<std::unique_ptr<kube::ApiClient>> client = newClient();
  if (!client) return std::unexpected(client.error());
  // Bookmarks let the version advance without a change, and timeoutSeconds makes the server end
  // the stream after watchWindow.
  const std::string path =
      fmt::format("{}&allowWatchBookmarks=true&resourceVersion={}&timeoutSeconds={}&watch=1", selectedPath(namespace_),
                  kube::EscapePathSegment(version), timings_.watchWindow.count());
  Result<kube::HttpStream> stream = (*client)->GetStream(path);
  if (!stream) {
    // The version expired before the stream opened, so the next pass lists again.
    if (isGone(stream.error())) {
      relist = true;
      return Ok();
    }
    return std::unexpected(stream.error());
  }
  // The server ends the watch after the window; silence well past it means
  // the connection hangs.
  const std::chrono::milliseconds silenceLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(timings_.watchWindow) + timings_.trustFor;
  Clock::time_point lastHeard = Clock::now();
  std::string pending;
  while (!stopping()) {
    Result<std::string> got = stream->Read(Clock::now() + kReadSlice);
    if (!got) {
      // Only the slice timeout is tolerated; any other read error ends the watch.
      if (!isTimeout(got.error())) return std::unexpected(got.error());
      if (Clock::now() - lastHeard > silenceLimit) {
        return std::unexpected(Error::Plain(fmt::format("the watch sent nothing for {} ms", silenceLimit.count())));
      }
      continue;
    }
    // The server closed the stream; that is clean only between events, and it confirms the
    // content.
    if (got->empty() && stream->Ended()) {
      if (!pending.empty()) return std::unexpected(Error::Plain("the watch ended within an event"));
      confirm();
      return Ok();
    }
    lastHeard = Clock::now();
    pending += *got;
    std::size_t start = 0;
    // Lines are cut at each newline, and a tail without one stays in pending for the next read.
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      if (Result<> applied = apply(line, version, relist); !applied) return applied;
      // A 410 in the stream stops reading at once, so run lists again.
      if (relist) return Ok();
    }
    pending.erase(0, start);
    // The unfinished tail is bounded at kMaxLineBytes (4 << 20, that is 4 MiB).
    if (pending.size() > kMaxLineBytes) return std::unexpected(Error::Plain("a watch event longer than 4 MiB"));
  }
  return Ok();
}

Result<> BlockListWatch::apply(std::string_view line, std::string& version, bool& relist) {
  Result<json::Value> event = json::Parse(line);
  if (!event) return std::unexpected(Error::Wrap(event.error(), "a watch event that is not JSON"));
  json::Object* root = event->GetObject();
  json::Value* typeValue = root ? root->Find("type") : nullptr;
  json::Value* object = root ? root->Find("object") : nullptr;
  if (typeValue == nullptr || !typeValue->IsString() || object == nullptr) {
    return std::unexpected(Error::Plain("a watch event without type or object"));
  }
  const std::string type = typeValue->AsString();
  // An ERROR event carries a Status object; its code 410 asks for a relist, and any other code
  // fails the watch.
  if (type == "ERROR") {
    const json::Object* status = object->GetObject();
    const json::Value* code = status ? status->Find("code") : nullptr;
    if (code != nullptr && code->IsInt() && code->AsInt() == 410) {
      relist = true;
      return Ok();
    }
    const json::Value* message = status ? status->Find("message") : nullptr;
    return std::unexpected(Error::Plain(fmt::format(
        "the watch failed: {}", message && message->IsString() ? message->AsString() : std::string("no message"))));
  }
  std::string objectVersion = versionOf(*object);
  // Every event past ERROR needs a resourceVersion, because the next watch resumes from it.
  if (objectVersion.empty()) return std::unexpected(Error::Plain("a watch event without resourceVersion"));
  // A bookmark only moves the version and confirms the current content.
  if (type == "BOOKMARK") {
    version = std::move(objectVersion);
    confirm();
    return Ok();
  }
  if (type != "ADDED" && type != "MODIFIED" && type != "DELETED") {
    return std::unexpected(Error::Plain(fmt::format("a watch event of unknown type \"{}\"", type)));
  }
  version = std::move(objectVersion);
  // An event for another ConfigMap still moves the version and confirms the current content.
  if (metadataText(*object, "name") != kBlockListConfigMapName) {
    confirm();
    return Ok();
  }
  if (type == "DELETED") {
    // A deletion publishes no content as decodable, so a trusted watch reports the list as absent.
    publish(std::nullopt, true);
    return Ok();
  }
  std::optional<kube::ConfigMap> configMap = configMapOf(std::move(*object));
  const bool decodable = configMap.has_value();
  publish(std::move(configMap), decodable);
  return Ok();
}

void UseBlockListWatch(BlockListWatch* watch) { watchInUse.store(watch, std::memory_order_release); }

std::optional<WatchedBlockList> WatchedBlockListFor(std::string_view namespace_) {
  BlockListWatch* watch = watchInUse.load(std::memory_order_acquire);
  // The watch serves only its own namespace; any other namespace gets nullopt and reads the
  // ConfigMap itself.
  if (watch == nullptr || watch->Namespace() != namespace_) return std::nullopt;
  return watch->Current();
}

}  // namespace calvane::policy
