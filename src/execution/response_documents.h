// The two response documents of `execute` and the stub result that stands
// in for a tool field's value while the bridge is detached (a tool error
// response, bridge/tool_error.h).
//
//   success_response_json(entries)  -> {"data":{...},"errors":[]}
//   error_response_json("boom")     -> {"data":null,"errors":[{"message":"boom"}]}
//   stub_result_json(field)         -> {"isError":true,"json":null,"text":"SchemaEngine stub ..."}
//
// A field's value travels as JSON text in written form (what write_json
// gives): tool answers arrive as text, and the document only has to copy
// them. Building and writing cannot fail. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/tool_field.h"

namespace zarnic {

// One member of "data" and its value as written JSON text: a reserved
// field's kept answer (`shared`), or else the entry's own `json`. The key
// is a view (into the query text) that must outlive the entry.
struct DataEntry {
  std::string_view key;
  const std::string* shared = nullptr;
  std::string json;

  [[nodiscard]] std::string_view text() const { return shared != nullptr ? *shared : json; }
};

// The success document from entries in arrival order: members are written
// in key order, and of entries with the same key the last one stands, as if
// each had been inserted into the data object in turn.
// Written into `out`, which is cleared first: a caller that keeps `out`
// from one document to the next writes into memory it already has.
void success_response_json(std::vector<DataEntry> entries, std::string& out);
[[nodiscard]] std::string error_response_json(std::string_view message);
// The tool error response that a tool field resolves to while the bridge is
// detached, naming the field's server and tool.
[[nodiscard]] std::string stub_result_json(const ToolField& tool_field);

}  // namespace zarnic
