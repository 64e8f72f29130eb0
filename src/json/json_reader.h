// read_json: reads one complete JSON text (RFC 8259) into a JsonValue.
//
//   Result<JsonValue> value = read_json(R"({"b":1,"a":[true,null]})");
//   // on failure value.error() is e.g. "expected value at line 1 column 1"
//
// One pass over the bytes, no token list: the grammar, its limits (nesting
// at most kMaxJsonDepth levels), how numbers become values and the error
// texts with their " at line L column C" are JsonCursor's (json_cursor.h).
//
// The tree is built in one arena that the root holds (json_value.h), so
// copying the result is cheap and dropping it frees everything at once.
// Any thread; nothing is shared between threads, but each thread keeps its
// reading stacks and a few released arena chunks for its next read.
#pragma once

#include <string_view>

#include "common/result.h"
#include "json/json_cursor.h"
#include "json/json_value.h"

namespace zarnic {

[[nodiscard]] Result<JsonValue> read_json(std::string_view text);

}  // namespace zarnic
