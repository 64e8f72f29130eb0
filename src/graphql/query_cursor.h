// QueryCursor: the position of one parse in a GraphQL query text, and the
// character-level readers the parser is built from. There is no tokenizer:
// each reader looks at the bytes at the cursor, skips the ignored characters
// before its token, and either consumes the token or fails with an error
// text (after a failure the position is of no further interest).
//
//   QueryCursor cursor{.text = "{ a(x: 1) }", .position = 0, .variables = variables};
//   if (auto ok = expect_char(cursor, '{'); !ok) return fail(std::move(ok.error()));
//   Result<std::string> name = parse_name(cursor);   // "a"
//
// The grammar is ASCII; bytes 0x80 and above occur only inside strings,
// comments and skipped blocks. A cursor belongs to one parse on one thread;
// it borrows the text and the variables, which must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json_value.h"

namespace zarnic {

struct QueryCursor {
  std::string_view text;
  std::size_t position = 0;  // next byte to read, never beyond text.size()
  const JsonObject& variables;

  [[nodiscard]] bool at_end() const { return position >= text.size(); }
  // Only when !at_end().
  [[nodiscard]] char peek() const { return text[position]; }
};

[[nodiscard]] inline bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
[[nodiscard]] inline bool is_name_continue(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A byte as messages show it: the code point of the same value, in UTF-8. So
// the first byte of "é" (0xC3) shows as "Ã"; ASCII shows as itself.
[[nodiscard]] std::string show_byte(char byte);

// Skips tab, line feed, form feed, carriage return, space, comma and "#"
// comments (up to and including the next CR or LF). Never fails. Inline for
// the common case of nothing to skip: every reader starts with it.
inline bool is_ignored_byte(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ',';
}
void skip_ignored_run(QueryCursor& cursor);
inline void skip_ignored(QueryCursor& cursor) {
  if (!cursor.at_end() && (is_ignored_byte(cursor.peek()) || cursor.peek() == '#')) {
    skip_ignored_run(cursor);
  }
}

// Reads a GraphQL name ([A-Za-z_][A-Za-z0-9_]*). The view form borrows from
// the text, for names that are only compared or dropped.
[[nodiscard]] Result<std::string_view> parse_name_view(QueryCursor& cursor);
[[nodiscard]] Result<std::string> parse_name(QueryCursor& cursor);

// Consumes the byte `c`, after ignored characters.
[[nodiscard]] Result<void> expect_char(QueryCursor& cursor, char c);

// Consumes a quoted string starting at the cursor, which must be on a double
// quote, and returns it with both quotes. A backslash takes the next byte
// with it, whatever it is. No ignored characters are skipped.
[[nodiscard]] Result<std::string_view> scan_string_lexeme(QueryCursor& cursor);

// Consumes a block from `open` to its matching `close` without interpreting
// it: only this pair is counted, and brackets inside quoted strings and
// comments do not count.
[[nodiscard]] Result<void> skip_balanced(QueryCursor& cursor, char open, char close);

}  // namespace zarnic
