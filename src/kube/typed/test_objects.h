// Helpers for the typed-form tests: items from JSON text and test data files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/json/json.h"

namespace calvane::kube::testing {

// The object that `text` holds; fails the test when it is not one.
inline Unstructured ItemFrom(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  EXPECT_TRUE(value.has_value() && value->IsObject()) << text;
  if (!value || !value->IsObject()) return Unstructured();
  return Unstructured(std::move(value->AsObject()));
}

// A file of the test data folder, as an item.
inline Unstructured ItemFromFile(const std::string& name) {
  std::ifstream in(std::string(CALVANE_TYPED_TESTDATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return ItemFrom(text.str());
}

inline std::string Encoded(const Unstructured& item) {
  Result<std::string> text = EncodeUnstructured(item);
  return text ? *text : "<" + text.error().Text() + ">";
}

}  // namespace calvane::kube::testing
