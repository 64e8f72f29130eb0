// The two response documents of `execute` and the two small objects that
// stand in for a tool field's value when no tool answer is available.
//
//   success_response_json(data)         -> {"data":{...},"errors":[]}
//   success_response_json(entries)      -> the same from members in any order
//   error_response_json("boom")         -> {"data":null,"errors":[{"message":"boom"}]}
//   tool_error_response("no such file") -> {"isError":true,"json":null,"text":"no such file"}
//
// Building and writing cannot fail. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/tool_field.h"
#include "json/json_value.h"

namespace zarnic {

[[nodiscard]] std::string success_response_json(JsonValue data);

// One member of "data": its value as JSON text already written (a reserved
// field's cached answer), or else as a value.
struct DataEntry {
  std::string key;
  const std::string* json = nullptr;
  JsonValue value;
};

// The success document from entries in arrival order: members are written
// in key order, and of entries with the same key the last one stands, as if
// each had been inserted into the data object in turn.
// Written into `out`, which is cleared first: a caller that keeps `out`
// from one document to the next writes into memory it already has.
void success_response_json(std::vector<DataEntry> entries, std::string& out);
[[nodiscard]] std::string error_response_json(std::string_view message);
[[nodiscard]] JsonValue tool_error_response(std::string_view message);
[[nodiscard]] JsonValue stub_result(const ToolField& tool_field);

}  // namespace zarnic
