// The two response documents of `execute` and the two small objects that
// stand in for a tool field's value when no tool answer is available.
//
//   success_response_json(data)         -> {"data":{...},"errors":[]}
//   error_response_json("boom")         -> {"data":null,"errors":[{"message":"boom"}]}
//   tool_error_response("no such file") -> {"isError":true,"json":null,"text":"no such file"}
//
// Building and writing cannot fail. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "catalogue/tool_field.h"
#include "json/json_value.h"

namespace zarnic {

[[nodiscard]] std::string success_response_json(JsonValue data);
[[nodiscard]] std::string error_response_json(std::string_view message);
[[nodiscard]] JsonValue tool_error_response(std::string_view message);
[[nodiscard]] JsonValue stub_result(const ToolField& tool_field);

}  // namespace zarnic
