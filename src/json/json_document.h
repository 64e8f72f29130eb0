// JsonDocument: a tree read from one JSON text, with the arena it lives in.
//
//   Result<JsonDocument> document = read_json_document(R"({"limit":10,"tags":["a","b"]})");
//   const JsonValue& root = document->root();
//   JsonValue tags = document->share(*root.as_object().find("tags"));  // nothing copied
//
// A document hands out const views only: its tree never changes, and no
// value inside it can be moved from or edited. A value that must outlive
// the document is a copy (deep), or a share of one of the values directly
// inside the root, which holds the document's arena with one more reference
// instead of copying anything. Taking the root as a value of its own holds
// the arena the same way; that value copies its containers on their first
// change (json_value.h).
//
// read_json (json_reader.h) gives the root as a value straight away. Any
// thread may read a document; its copies and shares may be used and
// dropped on any thread.
#pragma once

#include <string_view>
#include <utility>

#include "common/result.h"
#include "json/json_value.h"

namespace zarnic {

class JsonDocument {
 public:
  JsonDocument() = default;  // null

  [[nodiscard]] const JsonValue& root() const { return root_; }

  // A share of `value` when it sits directly inside the root, else a copy
  // (JsonObject::share).
  [[nodiscard]] static JsonValue share(const JsonValue& value) { return JsonObject::share(value); }

  // The root as a value of its own, holding the arena.
  [[nodiscard]] JsonValue value() const& { return root_; }
  [[nodiscard]] JsonValue value() && { return std::move(root_); }

 private:
  friend Result<JsonDocument> read_json_document(std::string_view text);
  explicit JsonDocument(JsonValue root) noexcept : root_(std::move(root)) {}

  JsonValue root_;
};

// Reads one complete JSON text as read_json does, with its errors.
[[nodiscard]] Result<JsonDocument> read_json_document(std::string_view text);

}  // namespace zarnic
