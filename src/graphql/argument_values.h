// parse_value: reads one GraphQL argument value at a QueryCursor into a
// JsonValue, with variable references replaced by their values. A variable's
// value is shared with the decoded variables rather than copied (nothing
// changes either), so its size is paid once, not once per reference.
//
//   QueryCursor cursor{.text = R"([1, "two", {b: $x}, ACTIVE])", .position = 0,
//                      .variables = variables};
//   Result<JsonValue> value = parse_value(cursor);  // [1,"two",{"b":...},"ACTIVE"]
//
// String and number literals are cut out by the GraphQL lexical rules and
// decoded by read_json on the literal alone, so a refused literal reports the
// JSON reader's error with the position counted within the literal. Bare
// names give true, false, null or else the name as a string. Lists and
// objects nest at most kMaxArgumentDepth levels, so a hostile query cannot
// exhaust the stack. Same threading as the cursor: one parse, one thread.
#pragma once

#include "common/result.h"
#include "graphql/query_cursor.h"
#include "json/json_value.h"

namespace zarnic {

// Same bound as the JSON reader: opening the 128th level fails.
inline constexpr int kMaxArgumentDepth = 127;

[[nodiscard]] Result<JsonValue> parse_value(QueryCursor& cursor);

}  // namespace zarnic
