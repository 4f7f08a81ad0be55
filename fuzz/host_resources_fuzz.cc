// The host's Backup and Restore resources: any bytes give a resource or an
// error, a resource is exactly a JSON object or null, kept as the bytes that
// came, and what was decoded encodes again.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/framework/host_resources.h"

namespace calvane::fuzz {
namespace {

void decode(std::string_view input) {
  Result<json::Value> parsed = json::Parse(input);
  Result<Backup> backup = framework::DecodeBackup(input);
  Result<Restore> restore = framework::DecodeRestore(input);
  bool acceptable = parsed && (parsed->IsObject() || parsed->IsNull());
  Check(backup.has_value() == acceptable, "Backup decoding disagrees with the JSON parser", input);
  Check(restore.has_value() == acceptable, "Restore decoding disagrees with the JSON parser", input);
  if (!acceptable) {
    Check(!backup.error().Text().empty() && !restore.error().Text().empty(), "an error without text", input);
    if (!parsed) Check(backup.error().Text() == parsed.error().Text(), "not the parser's error", input);
    return;
  }
  Check(backup->json == input && restore->json == input, "a resource's bytes changed", input);
  CheckRoundTrip(*parsed);
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::decode(calvane::fuzz::AsText(data, size));
  return 0;
}
