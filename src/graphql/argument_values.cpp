#include "graphql/argument_values.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphql/graphql_messages.h"
#include "json/json_reader.h"
#include "json/json_string_scan.h"


namespace zarnic {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<JsonValue> parse_nested_value(QueryCursor& cursor, int depth);

Result<JsonValue> parse_string_literal(QueryCursor& cursor) {
  // Most literals hold no escape and no control character: the JSON reader
  // would return their content unchanged, so it is taken as it stands. The
  // others are cut by the GraphQL rule and decoded (and judged) by the
  // reader.
  const std::string_view text = cursor.text;
  const char* content = text.data() + cursor.position + 1;
  const char* stop = find_string_special(content, text.data() + text.size());
  if (stop != text.data() + text.size() && *stop == '"') {
    cursor.position = static_cast<std::size_t>(stop + 1 - text.data());
    return JsonValue(std::string_view(content, static_cast<std::size_t>(stop - content)));
  }
  Result<std::string_view> lexeme = scan_string_lexeme(cursor);
  if (!lexeme) return fail(std::move(lexeme.error()));
  Result<JsonValue> value = read_json(*lexeme);
  if (!value) return fail(fill(kInvalidStringLiteral, value.error()));
  return value;
}

// The lexeme is cut by the GraphQL shape (-? digits (. digits)? ([eE] [+-]?
// digits)?, every run possibly empty) and judged by the JSON number grammar,
// so "01", "1." and "-" reach the reader and are refused there.
Result<JsonValue> parse_number_literal(QueryCursor& cursor) {
  const std::string_view text = cursor.text;
  const std::size_t start = cursor.position;
  std::size_t i = start;
  auto skip_digits = [&] {
    while (i < text.size() && is_digit(text[i])) ++i;
  };
  if (text[i] == '-') ++i;
  skip_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    skip_digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    skip_digits();
  }
  cursor.position = i;
  const std::string_view lexeme = text.substr(start, i - start);
  // A plain integer of up to 18 digits without a leading zero is the
  // integer kind read_json gives it (unsigned, or signed when negative; "-0"
  // is a double, so it goes the reader's way with everything else).
  const bool negative = lexeme.front() == '-';
  const std::string_view digits = lexeme.substr(negative ? 1 : 0);
  if (!digits.empty() && digits.size() <= 18 && (digits.front() != '0' || lexeme == "0") &&
      std::ranges::all_of(digits, is_digit)) {
    std::uint64_t magnitude = 0;
    for (char d : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(d - '0');
    if (negative) return JsonValue(-static_cast<std::int64_t>(magnitude));
    return JsonValue(magnitude);
  }
  Result<JsonValue> value = read_json(lexeme);
  if (!value) return fail(fill(kInvalidNumberLiteral, value.error()));
  return value;
}

Result<JsonValue> parse_variable(QueryCursor& cursor) {
  ++cursor.position;  // "$"
  Result<std::string_view> name = parse_name_view(cursor);
  if (!name) return fail(std::move(name.error()));
  const JsonValue* value = cursor.variables.find(*name);
  if (value == nullptr) return fail(fill(kMissingVariable, *name));
  // Shared with the decoded variables, not copied: a large value referenced
  // many times costs one reference per use.
  return JsonObject::share(*value);
}

Result<JsonValue> parse_list(QueryCursor& cursor, int depth) {
  if (depth >= kMaxArgumentDepth) return fail(std::string(kValueNestedTooDeeply));
  ++cursor.position;  // "["
  JsonValue::Array elements;
  for (;;) {
    skip_ignored(cursor);
    if (!cursor.at_end() && cursor.peek() == ']') {
      ++cursor.position;
      return JsonValue(std::move(elements));
    }
    Result<JsonValue> element = parse_nested_value(cursor, depth + 1);
    if (!element) return element;
    elements.push_back(std::move(*element));
  }
}

Result<JsonValue> parse_object(QueryCursor& cursor, int depth) {
  if (depth >= kMaxArgumentDepth) return fail(std::string(kValueNestedTooDeeply));
  ++cursor.position;  // "{"
  std::vector<JsonObject::Member> members;
  for (;;) {
    skip_ignored(cursor);
    if (!cursor.at_end() && cursor.peek() == '}') {
      ++cursor.position;
      return JsonValue(JsonObject::from_unsorted(std::move(members)));
    }
    Result<std::string> name = parse_name(cursor);
    if (!name) return fail(std::move(name.error()));
    if (auto colon = expect_char(cursor, ':'); !colon) return fail(std::move(colon.error()));
    Result<JsonValue> value = parse_nested_value(cursor, depth + 1);
    if (!value) return value;
    members.emplace_back(std::move(*name), std::move(*value));
  }
}

Result<JsonValue> parse_bare_name(QueryCursor& cursor) {
  Result<std::string_view> name = parse_name_view(cursor);
  if (!name) return fail(std::move(name.error()));
  if (*name == "true") return JsonValue(true);
  if (*name == "false") return JsonValue(false);
  if (*name == "null") return JsonValue(nullptr);
  return JsonValue(*name);
}

// `depth` is the number of lists and objects around the value.
Result<JsonValue> parse_nested_value(QueryCursor& cursor, int depth) {
  skip_ignored(cursor);
  if (cursor.at_end()) return fail(std::string(kUnexpectedEndOfValue));
  char c = cursor.peek();
  switch (c) {
    case '"':
      return parse_string_literal(cursor);
    case '$':
      return parse_variable(cursor);
    case '[':
      return parse_list(cursor, depth);
    case '{':
      return parse_object(cursor, depth);
    default:
      break;
  }
  if (c == '-' || is_digit(c)) return parse_number_literal(cursor);
  if (is_name_start(c)) return parse_bare_name(cursor);
  return fail(fill(kUnexpectedCharInValue, show_byte(c)));
}

}  // namespace

Result<JsonValue> parse_value(QueryCursor& cursor) { return parse_nested_value(cursor, 0); }

}  // namespace zarnic
