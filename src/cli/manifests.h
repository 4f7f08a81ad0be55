// Kubernetes manifests as operators have them: YAML with several documents,
// or JSON (one value or several in a row), as `kubectl get -o yaml` or
// `-o json` prints them, read into JSON values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/json/json.h"

namespace calvane::cli {

// The documents of a text. JSON when it starts with "{" or "[" (after
// blanks), else YAML, whose plain scalars read as the YAML 1.2 core schema
// says (null, booleans, integers, floats, else text) and quoted ones as text.
// Empty documents are kept as null. Errors name `source` and the line.
Result<std::vector<json::Value>> ParseDocuments(std::string_view text, std::string_view source);

// The objects in documents: a `List` (any kind ending in "List" with an
// "items" array) and a top-level JSON array give their elements, null
// documents nothing. Each object must have a "kind".
Result<std::vector<json::Value>> ObjectsOf(std::vector<json::Value> documents, std::string_view source);

// A whole file, or standard input for "-".
Result<std::string> ReadInput(const std::string& path);

// ReadInput, ParseDocuments and ObjectsOf of each path in turn.
Result<std::vector<json::Value>> ReadObjects(const std::vector<std::string>& paths);

}  // namespace calvane::cli
