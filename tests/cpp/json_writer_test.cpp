// write_json and friends: the escape set, integers, the double layout, key
// order, declared-order records, and round trips through read_json.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic {
namespace {

// Starting from an empty string means the result holds only what this one call wrote, quotes
// included.
std::string written_string(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

std::string written_double(double value) {
  std::string out;
  write_json_double(value, out);
  return out;
}

TEST(WriteJson, EscapesExactlyQuoteBackslashAndControlCharacters) {
  EXPECT_EQ(written_string(""), R"("")");
  EXPECT_EQ(written_string("\"\\\b\t\n\f\r"), R"("\"\\\b\t\n\f\r")");
  // The explicit length of 5 is needed because the literal begins with a zero byte; built from the
  // pointer alone, the string would be empty.
  EXPECT_EQ(written_string(std::string("\0\x01\x0b\x1b\x1f", 5)),
            R"("\u0000\u0001\u000b\u001b\u001f")");
  // Solidus, DEL and non-ASCII stay raw.
  EXPECT_EQ(written_string("/\x7f é\xF0\x9D\x84\x9E"), "\"/\x7f é\xF0\x9D\x84\x9E\"");
  // The block scan must catch an escape at every offset of a long string.
  for (std::size_t before = 0; before < 24; ++before) {
    // The closing quote character puts a second escape 21 bytes after the first, so the scan must
    // also resume correctly. With before at 7, the escapes sit at offsets 7 and 28.
    std::string text = std::string(before, 'a') + '\x1f' + std::string(20, 'b') + '"';
    EXPECT_EQ(written_string(text),
              "\"" + std::string(before, 'a') + "\\u001f" + std::string(20, 'b') + "\\\"\"");
  }
}

TEST(WriteJson, WritesEveryControlCharacterByTheSameRule) {
  for (int c = 0; c < 0x20; ++c) {
    // The count-and-character constructor gives a one-byte string even for c = 0.
    std::string out = written_string(std::string(1, static_cast<char>(c)));
    Result<JsonValue> back = read_json(out);
    ASSERT_TRUE(back.has_value()) << out;
    EXPECT_EQ(back->as_string(), std::string(1, static_cast<char>(c)));
    bool short_form = c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    EXPECT_EQ(out.size(), short_form ? 4u : 8u) << out;
  }
}

// The cases pin both edges of plain notation: 1e15 is written out but 1e16 takes an exponent, and
// 1e-5 is written out but 1e-6 is not. Whole values keep a trailing .0, negative zero keeps its
// sign, and infinities and NaN become null because JSON has no number for them.
TEST(WriteJson, WritesDoublesInTheirLayout) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-12.34, "-12.34"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1e-5, "0.00001"},
      {0.001234, "0.001234"},
      {1.234e-7, "1.234e-7"},
      {1e-6, "1e-6"},
      {-1e-6, "-1e-6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(written_double(c.value), c.text) << c.text;
}

// Any finite double reads back exactly from its text, and the text is a
// fixed point of reading and writing.
TEST(WriteJson, DoublesRoundTripExactly) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns reach every exponent, subnormals included, which a uniform range of
    // values would hardly touch.
    double value = std::bit_cast<double>(random());
    // Infinities and NaN are written as null, so they cannot read back as doubles.
    if (!std::isfinite(value)) continue;
    std::string text = written_double(value);
    Result<JsonValue> back = read_json(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    // Text without a fraction or exponent could read back as an integer, so the kind is checked
    // before the value.
    ASSERT_TRUE(back->kind() == JsonValue::Kind::Double) << text;
    // Comparing bits tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_double()), std::bit_cast<std::uint64_t>(value))
        << text;
    ASSERT_EQ(write_json(*back), text);
  }
}

TEST(WriteJson, WritesIntegersPlainly) {
  EXPECT_EQ(write_json(JsonValue(std::uint64_t{0})), "0");
  EXPECT_EQ(write_json(JsonValue(UINT64_MAX)), "18446744073709551615");
  // The magnitude here is one more than INT64_MAX, so negating the value as a signed integer would
  // overflow.
  EXPECT_EQ(write_json(JsonValue(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(write_json(JsonValue(std::int64_t{-7})), "-7");
}

TEST(WriteJson, WritesCompactlyWithMembersInKeyOrder) {
  // Keys go in out of order on purpose: uppercase T (0x54) sorts before lowercase t (0x74), and
  // tool before the longer toolCount it prefixes.
  JsonObject inner;
  inner.insert("toolCount", JsonValue(std::uint64_t{2}));
  inner.insert("tool", JsonValue("x"));
  inner.insert("Tool", JsonValue(nullptr));
  JsonObject outer;
  outer.insert("b", JsonValue(JsonValue::Array{JsonValue(true), JsonValue(false), JsonValue()}));
  outer.insert("a", JsonValue(std::move(inner)));
  outer.insert("b", JsonValue(JsonValue::Array{}));  // replaces
  EXPECT_EQ(write_json(JsonValue(std::move(outer))),
            R"({"a":{"Tool":null,"tool":"x","toolCount":2},"b":[]})");
}

TEST(WriteJson, RecordsKeepTheirDeclaredOrder) {
  std::string out;
  // Here z stays ahead of a, unlike in a JsonObject. The string member is escaped, while the raw
  // member's text appears exactly as given.
  JsonRecordWriter(out)
      .member("z", JsonValue(1.0))
      .member("a", "line\nbreak")
      .raw_member("m", R"({"k":[]})")
      .finish();
  EXPECT_EQ(out, R"({"z":1.0,"a":"line\nbreak","m":{"k":[]}})");
}

// Number kinds decide the output: 1e2 stays a double and gains .0, -0 becomes a double because
// integers have no negative zero, and 18446744073709551616 is one past UINT64_MAX, so it becomes a
// double too. In the last case the second a replaces the first.
TEST(WriteJson, ReadingAndWritingGiveTheWrittenForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10", "10"},
      {"1.0", "1.0"},
      {"2.50", "2.5"},
      {"1e2", "100.0"},
      {"-0", "-0.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {R"("\/\u00e9\n")", "\"/\xC3\xA9\\n\""},
      {R"( { "b" : 1 , "a" : [ 1 , 2 ] , "a" : { } } )", R"({"a":{},"b":1})"},
  };
  for (const Case& c : cases) {
    Result<JsonValue> value = read_json(c.in);
    ASSERT_TRUE(value.has_value()) << c.in << ": " << value.error();
    EXPECT_EQ(write_json(*value), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zarnic
