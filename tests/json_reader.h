// A small strict JSON reader for tests that check a tool's JSON output: it accepts only a
// well-formed document, so a test that reads one also shows the output is valid JSON.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psl::test {

struct JSONValue {
  enum class Type { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;  // UTF-8
  std::vector<JSONValue> array;
  std::map<std::string, JSONValue> object;

  // Member of an object; a null value when absent or when this is no object.
  const JSONValue& operator[](const std::string& key) const;
  bool IsNull() const { return type == Type::kNull; }
};

// The document, or none when the text is not exactly one JSON value (white space around it).
std::optional<JSONValue> ParseJSON(std::string_view text);

}  // namespace psl::test
