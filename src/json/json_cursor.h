// JsonCursor: the JSON grammar (RFC 8259) as a cursor that its reader pulls
// through one text, a piece at a time. read_json builds a tree with it; the
// catalogue scanner builds catalogue records with it and no tree. Both thus
// accept exactly the same texts and fail on the same byte with the same
// error text, and a rule changed here changes both.
//
//   JsonDecodeBuffer buffer;
//   JsonCursor cursor(R"({"tools":[1,"a\n"]})", buffer);
//   const bool ok = cursor.begin_text() &&
//                   cursor.for_each_member([&](std::string_view key) {  // at the '{'
//                     return cursor.for_each_element([&] {             // at the '['
//                       return cursor.peek() == '"' ? cursor.read_string().ok()
//                                                   : cursor.skip_value();
//                     });
//                   }) &&
//                   cursor.end_text();
//   if (!ok) return fail(cursor.error());
//
// What it reads: white space is space, tab, line feed and carriage return
// only; containers nest at most kMaxJsonDepth levels; strings are decoded
// (escapes, surrogate pairs to UTF-8) and must not hold raw control
// characters; integers without fraction or exponent are unsigned (signed
// when negative) when they fit, every other number is a correctly rounded
// finite double. Every failure records the first error met; nothing is read
// after it. error() is a fixed description, then " at line L column C": the
// line is 1 + the line feeds before the error byte, the column the bytes of
// that line up to and including it (at the end of the text, the bytes of the
// last line).
//
// Positions: every reading function expects the cursor at the first byte of
// its piece (never white space, never the end) and leaves it just after the
// piece. One cursor per read; the text and the buffer must outlive it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "json/json_string_scan.h"
#include "json/json_value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarnic {

inline constexpr int kMaxJsonDepth = 127;

// Where strings with escapes are decoded. Keep one across reads to start on
// warm memory; trim() lets go of what one very large string needed.
struct JsonDecodeBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  // Room for `more` bytes after the first `used`, which are kept.
  char* reserve(std::size_t used, std::size_t more);
  void trim(std::size_t kept_bytes);
};

// A string's content as read: a view of the text when it has no escapes,
// else of the decode buffer, which the next string read may overwrite.
struct JsonString {
  const char* data = nullptr;  // nullptr when the read failed
  std::size_t size = 0;
  // Bytes up to here may be read, past the string's end too, so that a
  // short string can be loaded in whole words.
  const char* readable_end = nullptr;

  [[nodiscard]] bool ok() const { return data != nullptr; }
  [[nodiscard]] std::string_view view() const { return {data, size}; }
};

// A literal or a number: its kind and its 64 bits (as JsonValue keeps them).
struct JsonScalar {
  // The kind of a failed read.
  static constexpr auto kFailed = static_cast<JsonKind>(0xFF);

  JsonKind kind;
  std::uint64_t bits;

  [[nodiscard]] bool ok() const { return kind != kFailed; }
};

class JsonCursor {
 public:
  // What a container gives after its opening bracket or after an entry.
  enum class Step : std::uint8_t {
    Next,    // at the next entry: an element's first byte, a key's quote
    Close,   // the closing bracket was read
    Failed,  // the error is recorded
  };

  JsonCursor(std::string_view text, JsonDecodeBuffer& buffer)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), buffer_(buffer) {}
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  // The whole text is white space, one value, white space: begin_text
  // leaves the cursor at the value, end_text checks that nothing follows it.
  [[nodiscard]] bool begin_text() {
    skip_white_space();
    return p_ != end_ || error(kEofValue, end_);
  }
  [[nodiscard]] bool end_text() {
    skip_white_space();
    return p_ == end_ || error(kTrailingCharacters, p_);
  }

  // The first byte of the value at the cursor.
  [[nodiscard]] char peek() const { return *p_; }
  // How many containers are open around the cursor.
  [[nodiscard]] int depth() const { return depth_; }

  // Arrays, at the '['.
  [[nodiscard]] Step open_array() {
    if (!enter()) return Step::Failed;
    skip_white_space();
    if (p_ == end_) return fail_step(kEofList, end_);
    if (*p_ == ']') return close();
    return Step::Next;
  }
  // After an element.
  [[nodiscard]] Step next_element() {
    skip_white_space();
    if (p_ == end_) return fail_step(kEofList, end_);
    if (*p_ == ',') {
      ++p_;
      skip_white_space();
      if (p_ == end_) return fail_step(kEofValue, end_);
      if (*p_ == ']') return fail_step(kTrailingComma, p_);
      return Step::Next;
    }
    if (*p_ == ']') return close();
    return fail_step(kExpectedListCommaOrEnd, p_);
  }

  // Objects, at the '{'. Next leaves the cursor at a key's quote.
  [[nodiscard]] Step open_object() {
    if (!enter()) return Step::Failed;
    skip_white_space();
    if (p_ == end_) return fail_step(kEofObject, end_);
    if (*p_ == '}') return close();
    return at_key();
  }
  // After a member's value.
  [[nodiscard]] Step next_member() {
    skip_white_space();
    if (p_ == end_) return fail_step(kEofObject, end_);
    if (*p_ == ',') {
      ++p_;
      skip_white_space();
      if (p_ == end_) return fail_step(kEofValue, end_);
      if (*p_ == '}') return fail_step(kTrailingComma, p_);
      return at_key();
    }
    if (*p_ == '}') return close();
    return fail_step(kExpectedObjectCommaOrEnd, p_);
  }
  // At a key's quote: the key, then its colon; leaves the cursor at the
  // member's value.
  [[nodiscard]] JsonString read_key() {
    const JsonString key = read_string();
    if (!key.ok()) return key;
    skip_white_space();
    if (p_ == end_) return fail_string(kEofObject, end_);
    if (*p_ != ':') return fail_string(kExpectedColon, p_);
    ++p_;
    skip_white_space();
    if (p_ == end_) return fail_string(kEofValue, end_);
    return key;
  }

  // Each entry through a callback that reads it and says whether it could:
  // on_member(key) with the cursor at the member's value (the key's view is
  // valid until the next string read), on_element() at the element.
  template <class OnMember>
  [[nodiscard]] bool for_each_member(OnMember&& on_member) {
    Step step = open_object();
    while (step == Step::Next) {
      const JsonString key = read_key();
      if (!key.ok() || !on_member(key.view())) return false;
      step = next_member();
    }
    return step == Step::Close;
  }
  template <class OnElement>
  [[nodiscard]] bool for_each_element(OnElement&& on_element) {
    Step step = open_array();
    while (step == Step::Next) {
      if (!on_element()) return false;
      step = next_element();
    }
    return step == Step::Close;
  }

  // At the opening quote.
  [[nodiscard]] JsonString read_string() {
    const char* run = ++p_;
    p_ = find_string_special(p_, end_);
    if (p_ == end_) return fail_string(kEofString, end_);
    if (*p_ == '"') {
      const char* quote = p_++;
      return {run, static_cast<std::size_t>(quote - run), end_};
    }
    return read_escaped_string(run);
  }

  // At anything but a container or a string: a literal or a number, or
  // else the error that no value starts here.
  [[nodiscard]] JsonScalar read_scalar() {
    switch (*p_) {
      case 't': return read_literal("true", JsonKind::Bool, 1);
      case 'f': return read_literal("false", JsonKind::Bool, 0);
      case 'n': return read_literal("null", JsonKind::Null, 0);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return read_number();
      default: return fail_scalar(kExpectedValue, p_);
    }
  }

  // Any value, checked and passed over: the same steps as for_each_member
  // and for_each_element would take, in a loop rather than by recursion,
  // with one bit per open level for whether it is an object.
  [[nodiscard]] bool skip_value() {
    static_assert(kMaxJsonDepth <= 128, "one bit per level in two words");
    const int base = depth_;
    std::uint64_t objects[2] = {0, 0};  // bit (level - 1) of the levels above base
    auto is_object = [&objects](int level) {
      return ((objects[(level - 1) >> 6] >> ((level - 1) & 63)) & 1) != 0;
    };
    for (;;) {
      // At a value.
      const char c = *p_;
      if (c == '{') {
        const Step step = open_object();
        if (step == Step::Failed) return false;
        if (step == Step::Next) {
          const int level = depth_ - base;
          objects[(level - 1) >> 6] |= std::uint64_t{1} << ((level - 1) & 63);
          if (!read_key().ok()) return false;
          continue;
        }
      } else if (c == '[') {
        const Step step = open_array();
        if (step == Step::Failed) return false;
        if (step == Step::Next) {
          const int level = depth_ - base;
          objects[(level - 1) >> 6] &= ~(std::uint64_t{1} << ((level - 1) & 63));
          continue;
        }
      } else if (c == '"') {
        if (!read_string().ok()) return false;
      } else if (!read_scalar().ok()) {
        return false;
      }
      // After a value: on to the next entry, closing the levels it ends.
      for (;;) {
        if (depth_ == base) return true;
        const bool object = is_object(depth_ - base);
        const Step step = object ? next_member() : next_element();
        if (step == Step::Failed) return false;
        if (step == Step::Next) {
          if (object && !read_key().ok()) return false;
          break;
        }
      }
    }
  }

  // The first error met, with its position; only after a failure.
  [[nodiscard]] std::string error() const;

  // Whether a string's bytes are a view of the text (not decoded): such
  // views live as long as the text.
  [[nodiscard]] bool in_text(const JsonString& s) const { return s.readable_end == end_; }

 private:
  static constexpr std::string_view kEofList = "EOF while parsing a list";
  static constexpr std::string_view kEofObject = "EOF while parsing an object";
  static constexpr std::string_view kEofString = "EOF while parsing a string";
  static constexpr std::string_view kEofValue = "EOF while parsing a value";
  static constexpr std::string_view kExpectedColon = "expected `:`";
  static constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
  static constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
  static constexpr std::string_view kExpectedIdent = "expected ident";
  static constexpr std::string_view kExpectedValue = "expected value";
  static constexpr std::string_view kInvalidEscape = "invalid escape";
  static constexpr std::string_view kInvalidNumber = "invalid number";
  static constexpr std::string_view kNumberOutOfRange = "number out of range";
  static constexpr std::string_view kControlCharacter =
      "control character (\\u0000-\\u001F) found while parsing a string";
  static constexpr std::string_view kKeyMustBeString = "key must be a string";
  static constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
  static constexpr std::string_view kTrailingComma = "trailing comma";
  static constexpr std::string_view kTrailingCharacters = "trailing characters";
  static constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
  static constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

  static bool is_white_space(char c) {
    constexpr std::uint64_t kWhiteSpace =
        (1ULL << ' ') | (1ULL << '\n') | (1ULL << '\r') | (1ULL << '\t');
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && ((kWhiteSpace >> byte) & 1) != 0;
  }
  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

  // `at` is the byte at which the error was found, or end_ when the text
  // ran out. The failing forms give what their caller returns.
  bool error(std::string_view description, const char* at) {
    error_ = description;
    error_at_ = at;
    return false;
  }
  Step fail_step(std::string_view description, const char* at) {
    error(description, at);
    return Step::Failed;
  }
  JsonString fail_string(std::string_view description, const char* at) {
    error(description, at);
    return {};
  }
  JsonScalar fail_scalar(std::string_view description, const char* at) {
    error(description, at);
    return {JsonScalar::kFailed, 0};
  }

  // Compact text has no white space between tokens; indented text has runs
  // of it after each line feed, skipped a block at a time.
  void skip_white_space() {
    if (p_ == end_ || !is_white_space(*p_)) return;
    ++p_;
    // One blank alone, as after a colon, needs no block.
    if (p_ == end_ || !is_white_space(*p_)) return;
    ++p_;
#if defined(__SSE2__)
    while (end_ - p_ >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      auto is = [chunk](char c) { return _mm_cmpeq_epi8(chunk, _mm_set1_epi8(c)); };
      const __m128i blank =
          _mm_or_si128(_mm_or_si128(is(' '), is('\n')), _mm_or_si128(is('\r'), is('\t')));
      const auto other = static_cast<unsigned>(~_mm_movemask_epi8(blank)) & 0xFFFFu;
      if (other != 0) {
        p_ += std::countr_zero(other);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_ && is_white_space(*p_)) ++p_;
  }

  // At an opening bracket: one more level, if the limit allows it.
  bool enter() {
    if (depth_ == kMaxJsonDepth) return error(kRecursionLimit, p_);
    ++depth_;
    ++p_;
    return true;
  }
  // At the closing bracket.
  Step close() {
    ++p_;
    --depth_;
    return Step::Close;
  }
  Step at_key() { return *p_ == '"' ? Step::Next : fail_step(kKeyMustBeString, p_); }

  // At the first letter, which matched.
  JsonScalar read_literal(std::string_view word, JsonKind kind, std::uint64_t bits) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return {kind, bits};
    }
    return literal_mismatch(word);
  }
  JsonScalar literal_mismatch(std::string_view word);

  // The slow path of read_string, from the first escape (or control
  // character) on.
  JsonString read_escaped_string(const char* run);
  bool read_unicode_escape(std::uint32_t& code_point);
  bool read_hex4(std::uint32_t& unit);

  // Checks the number grammar in one pass, then picks the kind: an integer
  // when there is no fraction or exponent and it fits, else a correctly
  // rounded double.
  JsonScalar read_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return fail_scalar(kEofValue, end_);
    }
    const char* int_digits = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail_scalar(kInvalidNumber, p_);
    } else if (is_digit(*p_)) {
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
    } else {
      return fail_scalar(kInvalidNumber, p_);
    }
    const char* int_end = p_;
    bool integral = true;
    const char* fraction = int_end;  // its digits: [fraction, fraction_end)
    const char* fraction_end = int_end;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) return fail_scalar(kEofValue, end_);
      if (!is_digit(*p_)) return fail_scalar(kInvalidNumber, p_);
      fraction = p_;
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
      fraction_end = p_;
    }
    bool negative_exponent = false;
    const char* exponent = p_;  // its digits: [exponent, p_)
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ == end_) return fail_scalar(kEofValue, end_);
      if (*p_ == '+' || *p_ == '-') {
        negative_exponent = *p_ == '-';
        ++p_;
        if (p_ == end_) return fail_scalar(kEofValue, end_);
      }
      if (!is_digit(*p_)) return fail_scalar(kInvalidNumber, p_);
      exponent = p_;
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
    }

    if (integral) {
      const auto count = static_cast<std::size_t>(int_end - int_digits);
      // 19 digits always fit 64 bits; a 20th may.
      std::uint64_t magnitude = 0;
      bool fits = count <= 20;
      if (fits) {
        const char* d = int_digits;
        const char* plain_end = int_digits + (count < 19 ? count : 19);
        for (; d != plain_end; ++d) {
          magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
        }
        if (d != int_end) {
          auto last = static_cast<std::uint64_t>(*d - '0');
          fits = !__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) &&
                 !__builtin_add_overflow(magnitude, last, &magnitude);
        }
      }
      // -0 is a double; -2^63 still fits.
      if (fits && (!negative || (magnitude != 0 && magnitude <= std::uint64_t{1} << 63))) {
        return negative ? JsonScalar{JsonKind::Signed, 0 - magnitude}
                        : JsonScalar{JsonKind::Unsigned, magnitude};
      }
    }

    double value = 0;
    if (exact_double(int_digits, int_end, fraction, fraction_end, exponent, negative_exponent,
                     value)) {
      return {JsonKind::Double, std::bit_cast<std::uint64_t>(negative ? -value : value)};
    }
    return converted_double(start, int_digits, int_end);
  }

  // The common case of a decimal with few digits and a small exponent: its
  // digits make an integer below 2^53 and its power of ten is at most 22,
  // both exact doubles, so one multiplication or division gives the
  // correctly rounded value, as std::from_chars would. False for any other
  // number. The digits are known to be digits; `exponent` == p_ when there
  // is none.
  bool exact_double(const char* int_digits, const char* int_end, const char* fraction,
                    const char* fraction_end, const char* exponent, bool negative_exponent,
                    double& value) const {
    constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const auto fraction_digits = fraction_end - fraction;
    if ((int_end - int_digits) + fraction_digits > 19 || p_ - exponent > 3) return false;
    std::uint64_t digits = 0;
    for (const char* d = int_digits; d != int_end; ++d) {
      digits = digits * 10 + static_cast<std::uint64_t>(*d - '0');
    }
    for (const char* d = fraction; d != fraction_end; ++d) {
      digits = digits * 10 + static_cast<std::uint64_t>(*d - '0');
    }
    if (digits > std::uint64_t{1} << 53) return false;
    std::int64_t power = 0;
    for (const char* d = exponent; d != p_; ++d) power = power * 10 + (*d - '0');
    power = (negative_exponent ? -power : power) - fraction_digits;
    if (power < -22 || power > 22) return false;
    value = static_cast<double>(digits);
    value = power < 0 ? value / kPowersOfTen[-power] : value * kPowersOfTen[power];
    return true;
  }

  // Every other number, [start, p_), whose grammar was checked.
  JsonScalar converted_double(const char* start, const char* int_digits, const char* int_end);
  bool overflows(const char* int_digits, const char* int_end) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  JsonDecodeBuffer& buffer_;
  std::string_view error_;
  const char* error_at_ = nullptr;
};

}  // namespace zarnic
