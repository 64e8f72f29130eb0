// parse_document: turns a GraphQL query text into the ordered list of its
// top-level fields.
//
//   Result<std::vector<SelectedField>> fields =
//       parse_document("query Q($x: Int = 1) @cached { a(x: $x) b: c }", variables);
//   // [{a, a, {x: ...}}, {b, c, {}}], or the first error text
//
// One operation, written bare ("{ ... }") or after query, mutation or
// subscription. The operation name, variable definitions, directives and
// nested selection sets are read over and have no effect; fragments are
// refused; nothing after the operation's closing brace is read. Fields keep
// their document order and are not deduplicated; their names are views into
// `text`, which must outlive them. The caller trims the text (and refuses a
// blank one) before. One forward pass; any thread, one parse per call.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "graphql/query_cursor.h"
#include "graphql/selected_field.h"
#include "json/json_value.h"

namespace zarnic {

[[nodiscard]] Result<std::vector<SelectedField>> parse_document(std::string_view text,
                                                                const JsonObject& variables);

// The pieces parse_document is made of, for callers that hold a cursor.
// Reads "{", the fields and "}".
[[nodiscard]] Result<std::vector<SelectedField>> parse_selection_set(QueryCursor& cursor);
// Reads over any number of "@name" or "@name(...)".
[[nodiscard]] Result<void> skip_directives(QueryCursor& cursor);

}  // namespace zarnic
