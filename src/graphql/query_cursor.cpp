/*
 * Implements the readers on top of the cursor. They scan with a local index where a token can be
 * long, and store it back in the cursor once the token is complete. Comments are passed by
 * comment_end both between tokens and inside skipped blocks, so the two places agree on where a
 * comment stops.
 */
#include "graphql/query_cursor.h"

#include "graphql/graphql_messages.h"

namespace zarnic {
namespace {

// Index just past the comment that starts at `hash` (its CR or LF included),
// or the text's end.
std::size_t comment_end(std::string_view text, std::size_t hash) {
  // With CR LF only the CR is taken; the LF left behind is an ignored byte.
  std::size_t i = hash + 1;
  while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
  return i == text.size() ? i : i + 1;
}

}  // namespace

std::string show_byte(char byte) {
  // char may be signed, and then bytes from 0x80 up would be negative and pass the ASCII test.
  auto b = static_cast<unsigned char>(byte);
  if (b < 0x80) return std::string(1, byte);
  std::string shown(2, '\0');
  // Two bytes suffice for values up to 0xFF: 0xE9 gives 0xC3 0xA9.
  shown[0] = static_cast<char>(0xC0 | (b >> 6));
  shown[1] = static_cast<char>(0x80 | (b & 0x3F));
  return shown;
}

void skip_ignored_run(QueryCursor& cursor) {
  const std::string_view text = cursor.text;
  std::size_t i = cursor.position;
  // White space and comments may alternate, so each turn takes one or the other until neither
  // matches.
  while (i < text.size()) {
    if (is_ignored_byte(text[i])) {
      ++i;
    } else if (text[i] == '#') {
      i = comment_end(text, i);
    } else {
      break;
    }
  }
  cursor.position = i;
}

Result<std::string_view> parse_name_view(QueryCursor& cursor) {
  skip_ignored(cursor);
  if (cursor.at_end()) return fail(std::string(kExpectedNameAtEnd));
  const std::string_view text = cursor.text;
  std::size_t start = cursor.position;
  if (!is_name_start(text[start])) return fail(fill(kExpectedNameFound, show_byte(text[start])));
  std::size_t end = start + 1;
  while (end < text.size() && is_name_continue(text[end])) ++end;
  cursor.position = end;
  return text.substr(start, end - start);
}

Result<std::string> parse_name(QueryCursor& cursor) {
  Result<std::string_view> name = parse_name_view(cursor);
  if (!name) return fail(std::move(name.error()));
  // Copies the name, so the result does not depend on the query text staying alive.
  return std::string(*name);
}

Result<void> expect_char(QueryCursor& cursor, char c) {
  skip_ignored(cursor);
  if (cursor.at_end()) return fail(fill(kExpectedCharAtEnd, c));
  if (cursor.peek() != c) return fail(fill(kExpectedCharFound, c, show_byte(cursor.peek())));
  ++cursor.position;
  return {};
}

Result<std::string_view> scan_string_lexeme(QueryCursor& cursor) {
  const std::string_view text = cursor.text;
  const std::size_t start = cursor.position;
  std::size_t i = start + 1;
  for (;;) {
    while (i < text.size() && text[i] != '"' && text[i] != '\\') ++i;
    if (i >= text.size()) return fail(std::string(kUnterminatedString));
    if (text[i] == '"') break;
    // In "a\"b" the backslash at index 2 moves the scan to index 4, so the quote at 3 does not end
    // the string.
    i += 2;  // the backslash and the byte it escapes
    if (i > text.size()) return fail(std::string(kUnterminatedString));
  }
  cursor.position = i + 1;
  return text.substr(start, cursor.position - start);
}

Result<void> skip_balanced(QueryCursor& cursor, char open, char close) {
  if (auto opened = expect_char(cursor, open); !opened) return opened;
  const std::string_view text = cursor.text;
  // The opening byte is already consumed. For "(a: (b))" the depth runs 1, 2, 1, 0.
  std::size_t depth = 1;
  std::size_t i = cursor.position;
  for (;;) {
    while (i < text.size() && text[i] != '"' && text[i] != '#' && text[i] != open && text[i] != close) ++i;
    if (i >= text.size()) return fail(fill(kUnterminatedBlock, open));
    char c = text[i];
    if (c == '"') {
      // scan_string_lexeme starts at the cursor, so the local index is stored before the call and
      // reloaded after it.
      cursor.position = i;
      if (auto string = scan_string_lexeme(cursor); !string) return fail(std::move(string.error()));
      i = cursor.position;
    } else if (c == '#') {
      i = comment_end(text, i);
    } else if (c == open) {
      ++depth;
      ++i;
    } else {
      ++i;
      if (--depth == 0) {
        cursor.position = i;
        return {};
      }
    }
  }
}

}  // namespace zarnic
