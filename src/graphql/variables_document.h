// parse_variables: decodes the variables text of one execution into the
// object that variable references are resolved against.
//
//   Result<JsonObject> variables = parse_variables(R"({"limit": 10})");
//   parse_variables(std::nullopt)  ->  {}       (so does a blank text)
//   parse_variables("[]")          ->  "variables_json must decode to a JSON object"
//
// Blankness is tested with the Unicode White_Space list, but a text that is
// not blank is read whole, untrimmed, by read_json, whose white space is
// only space, tab, LF and CR: a leading no-break space is a reading error.
// Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zarnic {

[[nodiscard]] Result<JsonObject> parse_variables(std::optional<std::string_view> variables_json);

}  // namespace zarnic
