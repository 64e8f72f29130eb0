// read_json: reads one complete JSON text (RFC 8259) into a JsonValue.
//
//   Result<JsonValue> value = read_json(R"({"b":1,"a":[true,null]})");
//   // on failure value.error() is e.g. "expected value at line 1 column 1"
//
// One pass over the bytes, no token list. White space is space, tab, line
// feed and carriage return only. Arrays and objects nest at most
// kMaxJsonDepth levels. Integers without fraction or exponent become
// unsigned (or signed when negative) when they fit; every other number is a
// correctly rounded double. The error text is a fixed description, then
// " at line L column C" (see json_reader.cpp for how the position is
// counted). Any thread; no shared state.
#pragma once

#include <string_view>

#include "json/json_value.h"
#include "json/result.h"

namespace zarnic {

inline constexpr int kMaxJsonDepth = 127;

[[nodiscard]] Result<JsonValue> read_json(std::string_view text);

}  // namespace zarnic
