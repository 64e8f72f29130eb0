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
// counted).
//
// The tree is built in one arena that the root holds (json_value.h), so
// copying the result is cheap and dropping it frees everything at once.
// Any thread; nothing is shared between threads, but each thread keeps its
// reading stacks and a few released arena chunks for its next read.
#pragma once

#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zarnic {

inline constexpr int kMaxJsonDepth = 127;

[[nodiscard]] Result<JsonValue> read_json(std::string_view text);

}  // namespace zarnic
