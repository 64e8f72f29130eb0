#include "execution/response_documents.h"

#include <algorithm>
#include <vector>

#include "json/json_writer.h"
#include "json/result.h"

namespace zarnic {
namespace {
constexpr std::string_view kStubText = "SchemaEngine stub resolved {}.{} but CallBridge is not wired yet";
}  // namespace

std::string success_response_json(JsonValue data) {
  std::string out;
  out.reserve(64);
  JsonRecordWriter(out).member("data", data).raw_member("errors", "[]").finish();
  return out;
}

void success_response_json(std::vector<DataEntry> entries, std::string& out) {
  // Stable, so that entries with one key stay in arrival order and the last
  // one wins. Few entries are the rule: an insertion sort needs no buffer.
  auto key_less = [](const DataEntry& a, const DataEntry& b) { return a.key < b.key; };
  if (entries.size() > 16) {
    std::stable_sort(entries.begin(), entries.end(), key_less);
  } else {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = i; j > 0 && key_less(entries[j], entries[j - 1]); --j) {
        std::swap(entries[j], entries[j - 1]);
      }
    }
  }
  std::size_t size = 32;
  for (const DataEntry& entry : entries) size += entry.key.size() + (entry.json ? entry.json->size() : 16);
  out.clear();
  out.reserve(size);
  out += R"({"data":{)";
  bool first = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    if (!first) out += ',';
    first = false;
    write_json_string(entries[i].key, out);
    out += ':';
    if (entries[i].json != nullptr) {
      out += *entries[i].json;
    } else {
      write_json(entries[i].value, out);
    }
  }
  out += R"(},"errors":[]})";
}

std::string error_response_json(std::string_view message) {
  std::string error;
  JsonRecordWriter(error).member("message", message).finish();
  std::string out;
  out.reserve(error.size() + 24);
  out += R"({"data":null,"errors":[)";
  out += error;
  out += "]}";
  return out;
}

namespace {
// Members given in key order, so the object takes the vector as it is.
JsonValue tool_error_object(std::string text) {
  std::vector<JsonObject::Member> members;
  members.reserve(3);
  members.emplace_back("isError", JsonValue(true));
  members.emplace_back("json", JsonValue());
  members.emplace_back("text", JsonValue(std::move(text)));
  return JsonValue(JsonObject::from_unsorted(std::move(members)));
}
}  // namespace

JsonValue tool_error_response(std::string_view message) {
  return tool_error_object(std::string(message));
}

JsonValue stub_result(const ToolField& tool_field) {
  // The template filled by hand into one exactly sized allocation: every
  // stub field of every detached execution comes through here.
  constexpr std::string_view kBefore = "SchemaEngine stub resolved ";
  constexpr std::string_view kAfter = " but CallBridge is not wired yet";
  static_assert(kStubText.starts_with(kBefore) && kStubText.ends_with(kAfter));
  std::string text;
  text.reserve(kBefore.size() + tool_field.server.size() + 1 + tool_field.tool.size() + kAfter.size());
  text += kBefore;
  text += tool_field.server;
  text += '.';
  text += tool_field.tool;
  text += kAfter;
  return tool_error_object(std::move(text));
}

}  // namespace zarnic
