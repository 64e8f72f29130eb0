/*
 * Walks the query text once, left to right, with a single QueryCursor that each reader advances
 * and that carries the variables on to parse_value. parse_document gets past the operation header
 * and leaves the cursor before the opening brace; parse_selection_set then builds one
 * SelectedField per turn of its loop. The first failure ends the parse: its text is passed up
 * unchanged and the fields gathered so far are dropped.
 */
#include "graphql/operation_parser.h"

#include <string>
#include <utility>

#include "graphql/argument_values.h"
#include "graphql/graphql_messages.h"

namespace zarnic {
namespace {

// Skips nothing itself, so callers run skip_ignored first. The end test must come before peek,
// which reads without a bounds check.
bool next_is(const QueryCursor& cursor, char c) { return !cursor.at_end() && cursor.peek() == c; }

// After "(": name ":" value pairs up to ")". A repeated name keeps the later
// value, which from_unsorted guarantees.
Result<JsonObject> parse_arguments(QueryCursor& cursor) {
  std::vector<JsonObject::Member> members;
  for (;;) {
    // Commas are ignored characters, so "(a: 1, b: 2)" and "(a: 1 b: 2)" read alike. If the text
    // ends here, parse_name reports it.
    skip_ignored(cursor);
    if (next_is(cursor, ')')) {
      ++cursor.position;
      return JsonObject::from_unsorted(std::move(members));
    }
    Result<std::string> name = parse_name(cursor);
    if (!name) return fail(std::move(name.error()));
    if (auto colon = expect_char(cursor, ':'); !colon) return fail(std::move(colon.error()));
    Result<JsonValue> value = parse_value(cursor);
    if (!value) return fail(std::move(value.error()));
    members.emplace_back(std::move(*name), std::move(*value));
  }
}

// Only a top-level selection is checked; nested sets are skipped unread.
bool at_fragment(const QueryCursor& cursor) {
  // substr shortens the count near the end of the text, so one or two remaining bytes simply
  // compare unequal.
  return cursor.text.substr(cursor.position, 3) == "...";
}

}  // namespace

Result<void> skip_directives(QueryCursor& cursor) {
  for (;;) {
    skip_ignored(cursor);
    // Success leaves the cursor on the first byte that is neither ignored nor '@', or at the end.
    if (!next_is(cursor, '@')) return {};
    ++cursor.position;
    if (auto name = parse_name_view(cursor); !name) return fail(std::move(name.error()));
    skip_ignored(cursor);
    if (next_is(cursor, '(')) {
      if (auto arguments = skip_balanced(cursor, '(', ')'); !arguments) return arguments;
    }
  }
}

Result<std::vector<SelectedField>> parse_selection_set(QueryCursor& cursor) {
  if (auto opened = expect_char(cursor, '{'); !opened) return fail(std::move(opened.error()));
  std::vector<SelectedField> fields;
  for (;;) {
    skip_ignored(cursor);
    // Must precede peek; this is also where a set without its closing brace ends up.
    if (cursor.at_end()) return fail(std::string(kUnterminatedSelectionSet));
    if (cursor.peek() == '}') {
      ++cursor.position;
      return fields;
    }
    if (at_fragment(cursor)) return fail(std::string(kFragmentsUnsupported));

    SelectedField field;
    // Whether this is the alias or the name shows only at the next token: "b: c" gives key b and
    // name c, while "b" gives b for both.
    Result<std::string_view> first = parse_name_view(cursor);
    if (!first) return fail(std::move(first.error()));
    skip_ignored(cursor);
    if (next_is(cursor, ':')) {
      ++cursor.position;
      Result<std::string_view> name = parse_name_view(cursor);
      if (!name) return fail(std::move(name.error()));
      field.response_key = *first;
      field.name = *name;
    } else {
      field.response_key = *first;
      field.name = *first;
    }

    skip_ignored(cursor);
    if (next_is(cursor, '(')) {
      ++cursor.position;
      Result<JsonObject> arguments = parse_arguments(cursor);
      if (!arguments) return fail(std::move(arguments.error()));
      field.arguments = std::move(*arguments);
    }

    if (auto directives = skip_directives(cursor); !directives) {
      return fail(std::move(directives.error()));
    }
    skip_ignored(cursor);
    if (next_is(cursor, '{')) {
      // The nested set leaves no trace in the field, but its braces must still balance.
      if (auto nested = skip_balanced(cursor, '{', '}'); !nested) {
        return fail(std::move(nested.error()));
      }
    }
    fields.push_back(std::move(field));
  }
}

Result<std::vector<SelectedField>> parse_document(std::string_view text,
                                                  const JsonObject& variables) {
  QueryCursor cursor{.text = text, .position = 0, .variables = variables};
  skip_ignored(cursor);
  if (next_is(cursor, '{')) return parse_selection_set(cursor);

  Result<std::string_view> keyword = parse_name_view(cursor);
  if (!keyword) return fail(std::move(keyword.error()));
  // The comparison is case-sensitive, and the three keywords are treated alike from here on.
  if (*keyword != "query" && *keyword != "mutation" && *keyword != "subscription") {
    return fail(fill(kUnsupportedOperation, *keyword));
  }

  skip_ignored(cursor);
  // The operation name is optional, and parse_name_view would fail on the '(', '@' or '{' that may
  // stand here instead.
  if (!cursor.at_end() && is_name_start(cursor.peek())) {
    if (auto name = parse_name_view(cursor); !name) return fail(std::move(name.error()));
  }
  skip_ignored(cursor);
  if (next_is(cursor, '(')) {
    if (auto definitions = skip_balanced(cursor, '(', ')'); !definitions) {
      return fail(std::move(definitions.error()));
    }
    skip_ignored(cursor);
  }
  if (auto directives = skip_directives(cursor); !directives) {
    return fail(std::move(directives.error()));
  }
  return parse_selection_set(cursor);
}

}  // namespace zarnic
