// read_json: error texts and positions, number kinds, strings, nesting, and
// the public JSON conformance files (round trip, refusals, truncation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic {
namespace {

// Text that is accepted by mistake comes back as "accepted: " plus the value read, so the
// comparison fails and shows what the reader made of it.
std::string error_of(std::string_view text) {
  Result<JsonValue> value = read_json(text);
  if (value) return "accepted: " + write_json(*value);
  return value.error();
}

struct ErrorCase {
  std::string text;
  std::string error;
};

class ReadErrorTest : public testing::TestWithParam<ErrorCase> {};

// The input is added to the failure message because the parameterised cases are told apart by an
// index, not by a name.
TEST_P(ReadErrorTest, ReportsDescriptionAndPosition) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().error) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadErrorTest,
    testing::Values(
        ErrorCase{"x", "expected value at line 1 column 1"},
        ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
        ErrorCase{"[] x", "trailing characters at line 1 column 4"},
        ErrorCase{std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        ErrorCase{"01", "invalid number at line 1 column 2"},
        ErrorCase{"1e400", "number out of range at line 1 column 5"},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{R"("\q")", "invalid escape at line 1 column 3"},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
        ErrorCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        // Only the bytes of the error's own line count towards the column.
        ErrorCase{"[\n1,\n  2 x]", "expected `,` or `]` at line 3 column 5"},
        ErrorCase{"{\"a\":1\n\"b\"", "expected `,` or `}` at line 2 column 1"},
        // A raw line feed in a string is found on the line it ends.
        ErrorCase{"[\"ab\ncd\"]",
                  "control character (\\u0000-\\u001F) found while parsing a string "
                  "at line 1 column 5"},
        // Where a value must follow, running out is "EOF while parsing a value".
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        ErrorCase{R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        ErrorCase{"[tru]", "expected ident at line 1 column 5"},
        ErrorCase{"nul", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"1.e5", "invalid number at line 1 column 3"},
        ErrorCase{"1.5e", "EOF while parsing a value at line 1 column 4"},
        ErrorCase{R"("\u12g4")", "invalid escape at line 1 column 6"},
        // A leading surrogate must be followed by an escaped trailing one; a
        // trailing one alone has lost its partner too.
        ErrorCase{R"("\uD834")", "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{R"("\uD834\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{R"("\uDD1E")", "lone leading surrogate in hex escape at line 1 column 7"}));

TEST(ReadJson, NestsExactlyToTheLimit) {
  // Alternates lists and objects, starting with a list, so both kinds count towards the limit.
  // Three levels give [{"k":[0]}].
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += (i % 2 == 0) ? "[" : "{\"k\":";
    text += "0";
    // Runs from the innermost level outwards, using the same even and odd test as the opening
    // loop; otherwise brackets and braces would close in the wrong order.
    for (int i = levels - 1; i >= 0; --i) text += (i % 2 == 0) ? "]" : "}";
    return text;
  };
  ASSERT_TRUE(read_json(nested(kMaxJsonDepth)).has_value());
  // Depth comes back after each closing bracket: siblings never add up.
  std::string siblings = "[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]";
  // With the outer list, each sibling reaches the limit exactly. A depth count that was not
  // lowered on closing would go over it inside the second one.
  EXPECT_TRUE(read_json(siblings).has_value());
  // One level beyond the limit. The 127 levels before it are 64 lists of 1 byte and 63 objects of
  // 5 bytes, 379 bytes in all, so the error falls on byte 380.
  std::string too_deep = nested(kMaxJsonDepth + 1);
  // Levels 1..127 take 1 or 5 bytes each; the 128th opens with a bracket.
  EXPECT_EQ(error_of(too_deep),
            "recursion limit exceeded at line 1 column " + std::to_string(64 * 1 + 63 * 5 + 1));
}

TEST(ReadJson, ChoosesTheNumberKind) {
  using Kind = JsonValue::Kind;
  // Integers without a minus sign are Unsigned up to 2^64-1, negative ones are Signed down to
  // -2^63, and anything beyond either end becomes a Double. So does a number with a fraction or
  // exponent, even if its value is whole, and -0, whose sign an integer could not hold.
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"0", Kind::Unsigned},
      {"18446744073709551615", Kind::Unsigned},
      {"18446744073709551616", Kind::Double},
      {"99999999999999999999", Kind::Double},
      {"-1", Kind::Signed},
      {"-9223372036854775808", Kind::Signed},
      {"-9223372036854775809", Kind::Double},
      {"-0", Kind::Double},
      {"1.0", Kind::Double},
      {"1e2", Kind::Double},
  };
  for (const Case& c : cases) {
    Result<JsonValue> value = read_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(read_json("18446744073709551615")->as_unsigned(), UINT64_MAX);
  // The magnitude 2^63 is one more than INT64_MAX, so this fails if the digits are read into a
  // signed integer first and negated afterwards.
  EXPECT_EQ(read_json("-9223372036854775808")->as_signed(), INT64_MIN);
  EXPECT_EQ(read_json("18446744073709551616")->as_double(), 18446744073709551616.0);
  // -0.0 == 0.0 is true, so the sign has to be checked by itself.
  EXPECT_TRUE(std::signbit(read_json("-0")->as_double()));
  EXPECT_EQ(read_json("1e2")->as_double(), 100.0);
}

TEST(ReadJson, ConvertsDoublesWithCorrectRounding) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"9007199254740993.0", 9007199254740992.0},  // a tie, to even
      // Exactly half-way between 1 and the next double, then just above it:
      // only the digits past the 17th decide.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // Underflow gives a zero of the number's sign, however it is written.
      {"1e-400", 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
      {"0e99999999999999999999", 0.0},
  };
  for (const Case& c : cases) {
    Result<JsonValue> value = read_json(c.text);
    // The message behind << is evaluated just when the assertion fails, so error() is not called
    // on a value that was read successfully.
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
    ASSERT_TRUE(value->kind() == JsonValue::Kind::Double) << c.text;
    EXPECT_EQ(value->as_double(), c.expected) << c.text;
    // The table holds no negative number, so even the cases that underflow must give a plain zero;
    // the negative underflow is checked after the loop.
    EXPECT_FALSE(std::signbit(value->as_double())) << c.text;
  }
  Result<JsonValue> negative_underflow = read_json("-1e-400");
  ASSERT_TRUE(negative_underflow.has_value());
  EXPECT_TRUE(std::signbit(negative_underflow->as_double()));
  EXPECT_EQ(negative_underflow->as_double(), 0.0);

  // A 1 with 400 zeros is 401 digits without an exponent, so overflow has to be noticed from the
  // digit count alone. The error is placed on the last digit.
  std::string huge = "1" + std::string(400, '0');
  EXPECT_EQ(error_of(huge), "number out of range at line 1 column 401");
  EXPECT_EQ(error_of("[1.8e308]"), "number out of range at line 1 column 8");
}

TEST(ReadJson, DecodesEscapesAndCopiesOtherBytes) {
  // The first part is a raw literal, so its backslashes reach the reader as JSON escapes. The
  // second is an ordinary literal, because 0x7F has to arrive as a real byte.
  Result<JsonValue> value =
      read_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\uD834\uDD1E\u0000", )"
                "\"é€ \x7f\"]");
  ASSERT_TRUE(value.has_value()) << value.error();
  const JsonValue::Array& items = value->as_array();
  EXPECT_EQ(items[0].as_string(), "\"\\/\b\f\n\r\t");
  // The length is given because the expected text ends in a zero byte, at which a plain literal
  // would be cut. It adds up to 10: two bytes for U+00E9, three for U+20AC, four for U+1D11E from
  // the surrogate pair, and one for the zero.
  EXPECT_EQ(items[1].as_string(), std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\0", 10));
  EXPECT_EQ(items[2].as_string(), "é€ \x7f");
  // Bytes that are not UTF-8 are not the reader's concern: copied as they are.
  EXPECT_EQ(read_json("\"\xFF\xC3\"")->as_string(), "\xFF\xC3");
}

// Strings are scanned in blocks; a byte that ends a run must be found at
// every offset, and bytes that only look special must not stop it.
TEST(ReadJson, FindsStringStopsAtEveryOffset) {
  // Moves the stopping byte through 40 positions, with a long tail behind it where the case
  // allows, so that it falls at varying places within a block as well as near its edges.
  for (std::size_t before = 0; before < 40; ++before) {
    std::string prefix = "\"" + std::string(before, 'a');
    std::string tail = std::string(40, 'b') + "\"";
    Result<JsonValue> escaped = read_json(prefix + "\\n" + tail);
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->as_string(), std::string(before, 'a') + "\n" + std::string(40, 'b'));

    // 0x7F, 0x80, 0xFF and 0x21 are ordinary string bytes; 0x1F is the highest control character
    // and must stop the scan. It comes after the opening quote, the run of a's and those four
    // bytes, so its column is before + 6.
    Result<JsonValue> plain = read_json(prefix + "\x7f\x80\xff\x21\x1f" + tail);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(before + 6));

    // More JSON follows the closing quote, so a scan that ran past the quote would spoil the
    // string or the list around it.
    Result<JsonValue> quoted = read_json("[" + prefix + "\",1]");
    ASSERT_TRUE(quoted.has_value());
    EXPECT_EQ(quoted->as_array()[0].as_string(), std::string(before, 'a'));
  }
}

TEST(ReadJson, OrdersMembersAndKeepsTheLastOfEqualKeys) {
  Result<JsonValue> value = read_json(R"({"b":1,"a":2,"a":3,"B":4,"":5})");
  ASSERT_TRUE(value.has_value());
  // Keys are ordered by byte value, so the empty key comes first and the capital B (0x42) comes
  // before a (0x61).
  EXPECT_EQ(write_json(*value), R"({"":5,"B":4,"a":3,"b":1})");
}

// The public conformance files: y_ must be accepted, n_ refused, i_ either.
std::filesystem::path conformance_dir() {
  // The environment variable takes precedence; without it the folder is found relative to this
  // source file, using the path the compiler was given.
  if (const char* dir = std::getenv("ZARNIC_JSON_TEST_SUITE")) return dir;
  std::filesystem::path here = __FILE__;
  return here.parent_path() / "../../../shared/testdata/json-test-suite/test_parsing";
}

std::vector<std::pair<std::string, std::string>> conformance_files(char prefix) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ignored;
  // With an error code passed in, a missing folder gives an empty range instead of an exception.
  // The result is then an empty list, which the tests turn into a skip.
  for (const auto& entry : std::filesystem::directory_iterator(conformance_dir(), ignored)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] != prefix) continue;
    // Binary mode keeps line endings as they are in the file, which matters because the tests
    // compare byte positions.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files.emplace_back(name, text.str());
  }
  return files;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function the test itself would carry on.
#define SKIP_WITHOUT_CONFORMANCE_FILES(files) \
  if ((files).empty()) GTEST_SKIP() << "no conformance files in " << conformance_dir()

TEST(ReadJsonConformance, AcceptedFilesRoundTrip) {
  auto files = conformance_files('y');
  SKIP_WITHOUT_CONFORMANCE_FILES(files);
  for (const auto& [name, text] : files) {
    Result<JsonValue> first = read_json(text);
    ASSERT_TRUE(first.has_value()) << name << ": " << first.error();
    std::string written = write_json(*first);
    // Reading the written text back checks reader and writer against each other. Comparing the
    // second writing with the first as well shows that the written form no longer changes.
    Result<JsonValue> second = read_json(written);
    ASSERT_TRUE(second.has_value()) << name << ": " << second.error();
    EXPECT_EQ(*second, *first) << name;
    EXPECT_EQ(write_json(*second), written) << name;
  }
}

TEST(ReadJsonConformance, RefusedFilesFail) {
  auto files = conformance_files('n');
  SKIP_WITHOUT_CONFORMANCE_FILES(files);
  for (const auto& [name, text] : files) {
    EXPECT_FALSE(read_json(text).has_value()) << name;
  }
}

TEST(ReadJsonConformance, ImplementationDefinedFilesNeverCrash) {
  auto files = conformance_files('i');
  SKIP_WITHOUT_CONFORMANCE_FILES(files);
  for (const auto& [name, text] : files) {
    Result<JsonValue> value = read_json(text);
    if (value) {
      // Compares whole results, so a second read that is refused counts as a failure just like one
      // that gives a different value.
      EXPECT_EQ(read_json(write_json(*value)), value) << name;
    } else {
      EXPECT_NE(value.error().find(" at line "), std::string::npos) << name;
    }
  }
}

// Every proper prefix of a valid document ends too early, so it fails with
// an EOF error placed at its end; only a lone number can stop early and
// still be whole.
TEST(ReadJsonConformance, EveryCutOfAnAcceptedFileFailsAtItsEnd) {
  auto files = conformance_files('y');
  SKIP_WITHOUT_CONFORMANCE_FILES(files);
  for (const auto& [name, text] : files) {
    // The end leaves out trailing blanks, since a cut among them would still hold the whole
    // document. Adding 1 turns the index of the last content byte into a length.
    std::size_t content_end = text.find_last_not_of(" \t\r\n") + 1;
    std::size_t content_start = text.find_first_not_of(" \t\r\n");
    char first = text[content_start];
    // A number such as 123 is still valid when cut to 12, so a successful read is allowed for
    // these files and for no others.
    bool lone_number = first == '-' || (first >= '0' && first <= '9');
    for (std::size_t cut = 0; cut < content_end; ++cut) {
      std::string_view prefix(text.data(), cut);
      Result<JsonValue> value = read_json(prefix);
      if (value) {
        EXPECT_TRUE(lone_number) << name << " cut at " << cut;
        continue;
      }
      std::size_t line_start = prefix.rfind('\n');
      line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
      auto lines = 1 + std::count(prefix.begin(), prefix.end(), '\n');
      std::string position =
          " at line " + std::to_string(lines) + " column " + std::to_string(cut - line_start);
      const std::string& error = value.error();
      EXPECT_TRUE(error.starts_with("EOF while parsing") && error.ends_with(position))
          << name << " cut at " << cut << ": " << error;
    }
  }
}

}  // namespace
}  // namespace zarnic
