#include "execution/response_documents.h"

#include <cstdint>
#include <span>
#include <vector>

#include "bridge/tool_error.h"
#include "common/kept_memory.h"
#include "common/result.h"
#include "json/json_writer.h"
#include "json/sort_keeping_last.h"

namespace zarnic {
namespace {
constexpr std::string_view kStubText = "SchemaEngine stub resolved {}.{} but CallBridge is not wired yet";
}  // namespace

void success_response_json(std::vector<DataEntry> entries, std::string& out) {
  // Ordered through positions, not by moving the entries; of entries with
  // one key the last in arrival order stands.
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const std::size_t kept = sort_keeping_last(std::span(order), [&](std::uint32_t a, std::uint32_t b) {
    return entries[a].key.compare(entries[b].key);
  });
  std::size_t size = 32;
  for (const DataEntry& entry : entries) size += entry.key.size() + entry.text().size() + 4;
  out.clear();
  out.reserve(size);
  out += R"({"data":{)";
  for (std::size_t i = 0; i < kept; ++i) {
    const DataEntry& entry = entries[order[i]];
    if (i != 0) out += ',';
    write_json_string(entry.key, out);
    out += ':';
    out += entry.text();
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

std::string stub_result_json(const ToolField& tool_field) {
  // The template filled by hand: every stub field of every detached
  // execution comes through here. The filled text is kept per thread, so
  // the result is the one allocation.
  constexpr std::string_view kBefore = "SchemaEngine stub resolved ";
  constexpr std::string_view kAfter = " but CallBridge is not wired yet";
  static_assert(kStubText.starts_with(kBefore) && kStubText.ends_with(kAfter));
  thread_local std::string text;
  text.clear();
  text += kBefore;
  text += tool_field.server;
  text += '.';
  text += tool_field.tool;
  text += kAfter;
  std::string result = tool_error_json(text);
  if (text.capacity() > kKeptStubTextBytes) std::string().swap(text);
  return result;
}

}  // namespace zarnic
