// Every error text of the GraphQL front end: the scanner and value reader,
// the operation parser and the variables document. Holes "{}" are filled
// with fill() from common/result.h.
//
//   fail(fill(kMissingVariable, "limit"))  ->  "missing GraphQL variable: $limit"
//
// A found or expected character is always filled in as show_byte() of
// query_cursor.h renders it. Constants only; any thread.
#pragma once

#include <string_view>

namespace zarnic {

// Names and punctuation.
inline constexpr std::string_view kExpectedNameAtEnd = "expected GraphQL name, found end of input";
inline constexpr std::string_view kExpectedNameFound = "expected GraphQL name, found {}";
inline constexpr std::string_view kExpectedCharAtEnd = "expected {}, found end of input";
inline constexpr std::string_view kExpectedCharFound = "expected {}, found {}";

// Blocks read over without interpretation, and quoted strings anywhere.
inline constexpr std::string_view kUnterminatedBlock = "unterminated GraphQL balanced block: {}";
inline constexpr std::string_view kUnterminatedString = "unterminated GraphQL string literal";

// Argument values.
inline constexpr std::string_view kUnexpectedEndOfValue = "unexpected end of GraphQL argument value";
inline constexpr std::string_view kUnexpectedCharInValue =
    "unexpected character in GraphQL argument value: {}";
inline constexpr std::string_view kInvalidStringLiteral = "invalid GraphQL string literal: {}";
inline constexpr std::string_view kInvalidNumberLiteral = "invalid GraphQL number literal: {}";
inline constexpr std::string_view kMissingVariable = "missing GraphQL variable: ${}";
inline constexpr std::string_view kValueNestedTooDeeply = "GraphQL argument value nested too deeply";

// Operations and selection sets.
inline constexpr std::string_view kUnsupportedOperation = "unsupported GraphQL operation: {}";
inline constexpr std::string_view kUnterminatedSelectionSet = "unterminated GraphQL selection set";
inline constexpr std::string_view kFragmentsUnsupported =
    "GraphQL fragments are not supported by zarnic-lite yet";

// The variables document.
inline constexpr std::string_view kInvalidVariablesJson = "invalid variables JSON: {}";
inline constexpr std::string_view kVariablesNotObject = "variables_json must decode to a JSON object";

}  // namespace zarnic
