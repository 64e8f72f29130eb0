// The GraphQL front end below the executor: scanner, value reader, operation
// parser and variables document, checked against exact texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/argument_values.h"
#include "graphql/operation_parser.h"
#include "graphql/query_cursor.h"
#include "graphql/variables_document.h"
#include "json/json_writer.h"

namespace zarnic {
namespace {

using namespace std::string_literals;

// The variables every table below runs with.
constexpr std::string_view kVariables =
    R"({"limit":10,"nested":{"b":[1,{"c":null}],"a":"x"},"flag":false})";

// Decoded on the first call and kept for the rest of the run, so every case in the tables reads
// the same object. kVariables goes through parse_variables, the function GraphqlVariables checks
// further down, so a break there also shows up in the cases here that use a variable.
const JsonObject& test_variables() {
  static const JsonObject variables = [] {
    Result<JsonObject> decoded = parse_variables(kVariables);
    // If kVariables failed to decode, the tables would run with an empty object: cases that use
    // $limit would then fail with a "missing GraphQL variable" text instead of the helper reading
    // a value that is not there.
    return decoded ? *decoded : JsonObject{};
  }();
  return variables;
}

// "key:name{args}" per field, separated by spaces; or "error: " + the text.
std::string parse_to_text(std::string_view query) {
  Result<std::vector<SelectedField>> fields = parse_document(query, test_variables());
  // The prefix keeps failures apart from selections in one string. ReportsTheFirstError leaves it
  // out of its table and adds it when comparing.
  if (!fields) return "error: " + fields.error();
  std::string out;
  for (const SelectedField& field : *fields) {
    // The space goes in front of the second and later fields, so a single field has no trailing
    // blank and the empty selection "{ }" gives an empty string.
    if (!out.empty()) out += ' ';
    out.append(field.response_key).append(":").append(field.name);
    // Arguments are appended as a JSON object straight after the name, which is why a field
    // without arguments ends in "{}". Keys come out in sorted order, not query order: a(z: 1 b: 2)
    // is written as a:a{"b":2,"z":1}.
    write_json(JsonValue(field.arguments), out);
  }
  return out;
}

struct DocumentCase {
  std::string query;
  // Either the full text from parse_to_text or, in the error table, that text without its "error:
  // " prefix.
  std::string expected;
};

// Parsing ends with the brace that closes the first selection set, so "{ a } { b }" gives just a,
// and neither stray brackets nor an unfinished fragment after it are errors. Nested selections and
// directives are skipped, not interpreted: @skip(if: true) keeps its field, and $never_looked_up
// causes no missing-variable error.
TEST(GraphqlDocument, SelectsTopLevelFields) {
  // Repeats are treated differently by level: "{ a a }" yields two fields, while a(x: 1, x: 2)
  // keeps the last value, 2. Commas count as blank space, so "$ , nested" still names the variable
  // nested.
  const DocumentCase cases[] = {
      {"{ a }", "a:a{}"},
      {"query { a }", "a:a{}"},
      {"mutation { a }", "a:a{}"},
      {"subscription { a }", "a:a{}"},
      {"query Q($x: Int = 1) @cached { a }", "a:a{}"},
      {"query @dir(s: \")\") { a }", "a:a{}"},
      {"mutation($x:[Int!]!=[1,2]){a}", "a:a{}"},
      {"{ first: a(x: 1) second: a(x: 2) }", R"(first:a{"x":1} second:a{"x":2})"},
      {"{ k : a }", "k:a{}"},
      {"{ a a }", "a:a{} a:a{}"},
      {"{ a(x: 1, x: 2) }", R"(a:a{"x":2})"},
      {"{ a(z: 1 b: 2) }", R"(a:a{"b":2,"z":1})"},
      {"{ a() }", "a:a{}"},
      {"{a(x:1)b}", R"(a:a{"x":1} b:b{})"},
      {"{ a { b c } d }", "a:a{} d:d{}"},
      {"{ a(x: 1) @skip(if: true) { b } c }", R"(a:a{"x":1} c:c{})"},
      {"{ a @include(if: $never_looked_up) @cached }", "a:a{}"},
      {"{ a { ...F ... on T { b } } }", "a:a{}"},
      {"{ a { \"}\" # }\n } b }", "a:a{} b:b{}"},
      {"{ a } { b }", "a:a{}"},
      {"{ a } ))) fragment F on Q { b", "a:a{}"},
      {"{ }", ""},
      {"{ # a comment with } and \" inside\n a }", "a:a{}"},
      {"{ a } # a comment that ends the text", "a:a{}"},
      {"{\f,a,,\r\n\tb,}", "a:a{} b:b{}"},
      {"{ __typename }", "__typename:__typename{}"},
      {"{ a(n: $limit, v: $ , nested) }", R"(a:a{"n":10,"v":{"a":"x","b":[1,{"c":null}]}})"},
      {"{ a(e: ACTIVE, t: True, l: [1 2], o: {}) }", R"(a:a{"e":"ACTIVE","l":[1,2],"o":{},"t":"True"})"},
      {"{ a(s: \"\\u00e9\\n\") }", R"(a:a{"s":"é\n"})"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_to_text(c.query), c.expected);
  }
}

// Each query holds an error whose exact text is compared, so rewording a message in the parser
// means changing this table too. Where a bracket never closes, the message names the opening one,
// because the skip runs on to the end of the text looking for its partner.
TEST(GraphqlDocument, ReportsTheFirstError) {
  // Two cases are easy to misread. A default in the operation header is skipped with the header,
  // so ($x: Int = 1) does not define $x and its use is reported as missing. In 1.5.3 the number
  // ends after 1.5, and the second dot is then refused where the next argument name should start.
  const DocumentCase cases[] = {
      // Operation header.
      {"", "expected GraphQL name, found end of input"},
      {"# only a comment", "expected GraphQL name, found end of input"},
      {",,,", "expected GraphQL name, found end of input"},
      {"Query { a }", "unsupported GraphQL operation: Query"},
      {"fragment F on Query { a }", "unsupported GraphQL operation: fragment"},
      {"query", "expected {, found end of input"},
      {"query Q", "expected {, found end of input"},
      {"query 1x", "expected {, found 1"},
      {"query Q($x: Int = 1 { a }", "unterminated GraphQL balanced block: ("},
      {"query ($s: String = \"a) { a }", "unterminated GraphQL string literal"},
      {"query @ { a }", "expected GraphQL name, found {"},
      {"\xEF\xBB\xBF{ a }", "expected GraphQL name, found \xC3\xAF"},  // U+00EF
      // Selection set.
      {"{ a", "unterminated GraphQL selection set"},
      {"{ a { b }", "unterminated GraphQL selection set"},
      {"{ a { b", "unterminated GraphQL balanced block: {"},
      {"{ ...F }", "GraphQL fragments are not supported by zarnic-lite yet"},
      {"{ a ... on Query { b } }", "GraphQL fragments are not supported by zarnic-lite yet"},
      {"{ 1 }", "expected GraphQL name, found 1"},
      {"{ a: }", "expected GraphQL name, found }"},
      {"{ a @skip(if: true }", "unterminated GraphQL balanced block: ("},
      // A no-break space (C2 A0) between tokens shows its first byte, U+00C2.
      {"{\xC2\xA0" "a }", "expected GraphQL name, found \xC3\x82"},
      {"{ \va }", "expected GraphQL name, found \v"},
      // Arguments.
      {"{ a(x: 1 }", "expected GraphQL name, found }"},
      {"{ a(x: 1", "expected GraphQL name, found end of input"},
      {"{ a(x 1) }", "expected :, found 1"},
      {"{ a(x", "expected :, found end of input"},
      {"{ a(\"x\": 1) }", "expected GraphQL name, found \""},
      {"{ a(x: \"\"\"abc\"\"\") }", "expected GraphQL name, found \""},
      {"{ a(x:", "unexpected end of GraphQL argument value"},
      {"{ a(x: [1, 2", "unexpected end of GraphQL argument value"},
      {"{ a(x: ) }", "unexpected character in GraphQL argument value: )"},
      {"{ a(x: \vb) }", "unexpected character in GraphQL argument value: \v"},
      {"{ a(x: {b 1}) }", "expected :, found 1"},
      {"{ a(x: {b: 1", "expected GraphQL name, found end of input"},
      {"{ a(x: $) }", "expected GraphQL name, found )"},
      {"{ a(x: $", "expected GraphQL name, found end of input"},
      {"{ a(x: $Limit) }", "missing GraphQL variable: $Limit"},
      {"query ($x: Int = 1) { a(x: $x) }", "missing GraphQL variable: $x"},
      {"{ a(x: 1.5.3) }", "expected GraphQL name, found ."},
      {"{ a(x: \"abc) }", "unterminated GraphQL string literal"},
      {"{ a(x: \"abc\\", "unterminated GraphQL string literal"},
      {"{ a(x: \"\\q\") }", "invalid GraphQL string literal: invalid escape at line 1 column 3"},
      {"{ a(x: 01) }", "invalid GraphQL number literal: invalid number at line 1 column 2"},
      // The first error wins: the missing variable stands before the bad literal.
      {"{ a(x: $nope, y: 01) }", "missing GraphQL variable: $nope"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_to_text(c.query), "error: " + c.expected);
  }
}

// parse_value alone: the written value, or "error: " + the text; and what is
// left of the text after a successful read.
struct ValueCase {
  std::string text;
  std::string expected;
  // What parse_value must leave unread. Cases that consume their whole text omit it and get the
  // empty string; RefusesBadValues does not look at it.
  std::string rest = "";
};

// Runs parse_value from position 0. The rest is stored just after a successful read, and callers
// that do not need it pass nothing.
std::string value_to_text(std::string_view text, std::string* rest = nullptr) {
  QueryCursor cursor{.text = text, .position = 0, .variables = test_variables()};
  Result<JsonValue> value = parse_value(cursor);
  if (!value) return "error: " + value.error();
  // The cursor stops right behind the value, so the remainder shows where reading ended: "12abc"
  // leaves position 2 and the rest "abc".
  if (rest != nullptr) *rest = std::string(text.substr(cursor.position));
  return write_json(*value);
}

TEST(GraphqlValue, ReadsEveryLiteralKind) {
  // Number cases pin the kind as well as the value. 18446744073709551615 is 2^64-1 and stays an
  // integer, while one more becomes a double and prints as 1.8446744073709552e+19; 7e0 is a double
  // too, hence "7.0". Triple quotes have no meaning of their own: """x""" reads as an empty string
  // and leaves "x"" behind, and inside a list it becomes three strings.
  const ValueCase cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"True", R"("True")"},
      {"NULL", R"("NULL")"},
      {"ACTIVE", R"("ACTIVE")"},
      {"_x9 rest", R"("_x9")", " rest"},
      {"7", "7"},
      {"-7", "-7"},
      {"7.0", "7.0"},
      {"7e0", "7.0"},
      {"2.50E+1", "25.0"},
      {"-0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"12abc", "12", "abc"},
      {"1.5.3", "1.5", ".3"},
      {R"("a\"b")", R"("a\"b")"},
      {R"("\u00e9\/")", R"("é/")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("")", R"("")"},
      {R"("""x""")", R"("")", R"("x""")"},
      {R"(["""x"""])", R"(["","x",""])"},
      {"[1 2]", "[1,2]"},
      {"[1,2]", "[1,2]"},
      {"[1,,2,]", "[1,2]"},
      {"[ # comment ]\n ]", "[]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"{b: 1, a: 2, b: 3}", R"({"a":2,"b":3})"},
      {"{b:[{c:d}]}", R"({"b":[{"c":"d"}]})"},
      {"$limit", "10"},
      {"$ , limit", "10"},
      {"$nested", R"({"a":"x","b":[1,{"c":null}]})"},
      {"[$flag, {v: $limit}]", R"([false,{"v":10}])"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop, so a read that fails leaves it empty instead of holding the text
    // of the case before.
    std::string rest;
    EXPECT_EQ(value_to_text(c.text, &rest), c.expected);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(GraphqlValue, RefusesBadValues) {
  // The scanner finds where a literal ends before its content is judged, so "abc\" is unterminated
  // because the escaped quote does not close it, while "\q" is complete and is then refused for
  // its escape. Bytes above 0x7F appear in messages as two-byte UTF-8, as show_byte writes them.
  const ValueCase cases[] = {
      {"", "unexpected end of GraphQL argument value"},
      {"  # nothing\n", "unexpected end of GraphQL argument value"},
      {"[1", "unexpected end of GraphQL argument value"},
      {"+1", "unexpected character in GraphQL argument value: +"},
      {".5", "unexpected character in GraphQL argument value: ."},
      {"'a'", "unexpected character in GraphQL argument value: '"},
      {"]", "unexpected character in GraphQL argument value: ]"},
      {"}", "unexpected character in GraphQL argument value: }"},
      {"\xC3\xA9", "unexpected character in GraphQL argument value: \xC3\x83"},  // é shows as Ã
      {"\xFF", "unexpected character in GraphQL argument value: \xC3\xBF"},
      {"{\"a\": 1}", "expected GraphQL name, found \""},
      {"{a 1}", "expected :, found 1"},
      {"{a", "expected :, found end of input"},
      {"{a:", "unexpected end of GraphQL argument value"},
      {"{a: 1", "expected GraphQL name, found end of input"},
      {"$missing", "missing GraphQL variable: $missing"},
      {"$", "expected GraphQL name, found end of input"},
      {"\"abc", "unterminated GraphQL string literal"},
      {"\"abc\\\"", "unterminated GraphQL string literal"},
      {R"("\q")", "invalid GraphQL string literal: invalid escape at line 1 column 3"},
      {"01", "invalid GraphQL number literal: invalid number at line 1 column 2"},
      {"-", "invalid GraphQL number literal: EOF while parsing a value at line 1 column 1"},
      {"1e400", "invalid GraphQL number literal: number out of range at line 1 column 5"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_to_text(c.text), "error: " + c.expected);
  }
}

// A refused literal is judged on its own: the position counts within the
// literal, not within the query around it.
TEST(GraphqlValue, LiteralErrorsCountPositionsWithinTheLiteral) {
  EXPECT_EQ(parse_to_text("{ a(x: 1)\n b(x: [1, 2, \"ok\", \"\\q\"]) }"),
            "error: invalid GraphQL string literal: invalid escape at line 1 column 3");
  // Here -1e400 is six bytes long and the range error is placed at its last one, giving column 6.
  EXPECT_EQ(parse_to_text("{ a(x: 1)\n b(x: [1, 2, -1e400]) }"),
            "error: invalid GraphQL number literal: number out of range at line 1 column 6");
  EXPECT_EQ(value_to_text("\"a\tb\""),
            "error: invalid GraphQL string literal: control character (\\u0000-\\u001F) found "
            "while parsing a string at line 1 column 3");
}

TEST(GraphqlValue, NestingIsBounded) {
  // Repeats the opening text, puts a 1 in the middle and repeats the closing text, so depth 2 with
  // square brackets gives [[1]]. A pair such as "[{a:" adds two levels for each repeat.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += '1';
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_FALSE(value_to_text(nested(127, "[", "]")).starts_with("error"));
  EXPECT_FALSE(value_to_text(nested(127, "{a:", "}")).starts_with("error"));
  // 63 pairs make 126 levels, which is within the bound of 127; the 64 pairs tried below make 128
  // and are refused. Lists and objects therefore share one count.
  EXPECT_FALSE(value_to_text(nested(63, "[{a:", "}]")).starts_with("error"));
  EXPECT_EQ(value_to_text(nested(128, "[", "]")), "error: GraphQL argument value nested too deeply");
  EXPECT_EQ(value_to_text(nested(128, "{a:", "}")), "error: GraphQL argument value nested too deeply");
  EXPECT_EQ(value_to_text(nested(64, "[{a:", "}]")), "error: GraphQL argument value nested too deeply");
  // None of these brackets is closed, so the text is also incomplete. Getting the depth error
  // rather than "unexpected end" shows that reading stops at the bound instead of descending
  // 100,000 levels.
  EXPECT_EQ(value_to_text(std::string(100'000, '[')), "error: GraphQL argument value nested too deeply");
  EXPECT_EQ(parse_to_text("{ a(x: " + std::string(100'000, '[') + ") }"),
            "error: GraphQL argument value nested too deeply");
  // A skipped block is only counted, never recursed into.
  EXPECT_EQ(parse_to_text("{ a { " + nested(100'000, "{", "}") + " } }"), "a:a{}");
}

// A variable's value is the variables' own, shared rather than copied,
// until it is changed; the change stays with the argument.
TEST(GraphqlValue, VariablesAreSharedWholeAndCopiedOnChange) {
  Result<JsonObject> variables = parse_variables(R"({"v":{"list":[1,2]},"s":"a long string value"})");
  ASSERT_TRUE(variables);
  const JsonObject original = *variables;
  QueryCursor cursor{.text = "[$v, $s, $s]", .position = 0, .variables = *variables};
  Result<JsonValue> value = parse_value(cursor);
  ASSERT_TRUE(value);
  const JsonArray& items = value->as_array();
  // Compares where the storage lies, not what it holds: a deep copy would have equal contents but
  // a different address. These checks must come before the edit below, after which the first item
  // has storage of its own.
  EXPECT_EQ(items[0].as_object().begin(), variables->find("v")->as_object().begin());
  EXPECT_EQ(items[1].as_string().data(), variables->find("s")->as_string().data());
  EXPECT_EQ(items[2].as_string().data(), variables->find("s")->as_string().data());
  // Goes through edit() at both the list and the object level to reach the inner array, then
  // appends to it. In the argument [1,2] becomes [1,2,true].
  value->as_array().edit(0).as_object().edit("list")->as_array().push_back(JsonValue(true));
  EXPECT_EQ(*variables, original);
  EXPECT_EQ(write_json(*value), R"([{"list":[1,2,true]},"a long string value","a long string value"])");
}

// skip_balanced alone: "ok" and the rest of the text, or the error text.
std::string skip_to_text(std::string_view text, char open, char close) {
  // An empty object is enough to fill the cursor, since no case here needs a variable's value.
  const JsonObject no_variables;
  QueryCursor cursor{.text = text, .position = 0, .variables = no_variables};
  if (Result<void> skipped = skip_balanced(cursor, open, close); !skipped) return skipped.error();
  // The rest follows "ok" without a separator, so any blank in the expected text comes from the
  // input: "okx" means that x stood directly behind the closing bracket.
  return "ok" + std::string(text.substr(cursor.position));
}

TEST(GraphqlScanner, SkipsBalancedBlocks) {
  struct Case {
    std::string text;
    char open;
    char close;
    std::string expected;
  };
  // Only the given pair is counted, so the lone [ in "([)" does not matter. Brackets inside
  // strings and comments are passed over, and a carriage return alone ends a comment, which lets
  // the ) after it close the block. Blanks and commas may stand before the opening bracket.
  const Case cases[] = {
      {"( \")\" ) rest", '(', ')', "ok rest"},
      {"([) rest", '(', ')', "ok rest"},
      {"( ( ) ( ) )x", '(', ')', "okx"},
      {"(# ) \" comment\r) x", '(', ')', "ok x"},
      {"( \"\\\")\" )", '(', ')', "ok"},
      {"( \"\"\")\"\"\" )", '(', ')', "ok"},
      {" ,\n{ a { b } }}", '{', '}', "ok}"},
      {"(", '(', ')', "unterminated GraphQL balanced block: ("},
      {"{ a { b }", '{', '}', "unterminated GraphQL balanced block: {"},
      {"( # )", '(', ')', "unterminated GraphQL balanced block: ("},
      {"( \")", '(', ')', "unterminated GraphQL string literal"},
      {"( \"\\", '(', ')', "unterminated GraphQL string literal"},
      {"x", '(', ')', "expected (, found x"},
      {"  ", '{', '}', "expected {, found end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skip_to_text(c.text, c.open, c.close), c.expected);
  }
}

// Bytes below 0x80 stand for themselves; higher ones become the two-byte UTF-8 form of the code
// point with the same number. For 0xC2 the top two bits give 0xC3 and the low six give 0x82. This
// keeps error texts valid UTF-8 even when a message shows one byte out of a longer character.
TEST(GraphqlScanner, ShowsOneByteAsItsCodePoint) {
  EXPECT_EQ(show_byte('a'), "a");
  // The s suffix matters: it makes a string of length one, whereas a plain literal would end at
  // its zero byte and compare as empty.
  EXPECT_EQ(show_byte('\0'), "\0"s);
  EXPECT_EQ(show_byte('\x7F'), "\x7F");
  EXPECT_EQ(show_byte('\x80'), "\xC2\x80");
  EXPECT_EQ(show_byte('\xC2'), "\xC3\x82");
  EXPECT_EQ(show_byte('\xFF'), "\xC3\xBF");
}

// parse_variables: the written object, or the error text.
std::string variables_to_text(std::optional<std::string_view> text) {
  Result<JsonObject> variables = parse_variables(text);
  if (!variables) return "error: " + variables.error();
  return write_json(JsonValue(*variables));
}

TEST(GraphqlVariables, DecodesAnObjectOrNothing) {
  struct Case {
    std::optional<std::string_view> text;
    std::string expected;
  };
  // Text made up of blanks alone counts as no variables, and there U+3000, U+00A0 and the vertical
  // tab are blanks too. In front of real JSON the stricter JSON rules hold, so a no-break space
  // before {} is refused at column 1. Valid JSON that is not an object, null included, gets a
  // message without a position.
  const Case cases[] = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {" \n\t\r ", "{}"},
      {"\u3000\u00a0\v", "{}"},
      {R"({"n":1,"n":2})", R"({"n":2})"},
      {" {\"b\": [1, 2.50], \"a\": {}} \n", R"({"a":{},"b":[1,2.5]})"},
      {"[]", "error: variables_json must decode to a JSON object"},
      {"null", "error: variables_json must decode to a JSON object"},
      {"\"{}\"", "error: variables_json must decode to a JSON object"},
      {"\u00a0{}", "error: invalid variables JSON: expected value at line 1 column 1"},
      {R"({"a":1} x)", "error: invalid variables JSON: trailing characters at line 1 column 9"},
      {"{\n\"a\": 1,\n}", "error: invalid variables JSON: trailing comma at line 3 column 1"},
      {"{", "error: invalid variables JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(variables_to_text(c.text), c.expected);
  }
}

}  // namespace
}  // namespace zarnic
