#include "json/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json_string_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarnic {
namespace {

// Reading error descriptions. Every error text is one of these, then
// kErrorPosition filled with the line and column.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kErrorPosition = "{} at line {} column {}";

inline bool is_white_space(char c) {
  constexpr std::uint64_t kWhiteSpace =
      (1ULL << ' ') | (1ULL << '\n') | (1ULL << '\r') | (1ULL << '\t');
  auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((kWhiteSpace >> byte) & 1) != 0;
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Value of a hexadecimal digit, or -1.
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  unsigned char lower = static_cast<unsigned char>(c) | 0x20;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// What each one-letter escape stands for; 0 where the letter is no escape.
constexpr auto kSimpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// Writes `cp` as UTF-8 at `out`; returns the end.
char* put_utf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A number as read: an integer magnitude (negated for Signed) or a double.
struct Number {
  JsonValue::Kind kind = JsonValue::Kind::Double;
  std::uint64_t magnitude = 0;
  double value = 0;
};

// One read of one text. Parsing functions return false after recording the
// first error met; nothing is read after it.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<JsonValue> run() {
    JsonValue root;
    skip_white_space();
    if (p_ == end_) return fail(describe(kEofValue, end_));
    auto keep = [&root](auto&& value) -> JsonValue& {
      return root = JsonValue(std::forward<decltype(value)>(value));
    };
    if (!parse_value(keep)) return fail(describe(error_, error_at_));
    skip_white_space();
    if (p_ != end_) return fail(describe(kTrailingCharacters, p_));
    return root;
  }

 private:
  // `at` is the byte at which the error was found, or end_ when the text
  // ran out.
  bool error(std::string_view description, const char* at) {
    error_ = description;
    error_at_ = at;
    return false;
  }

  // Line: 1 + line feeds before the error byte. Column: bytes of that line
  // up to and including the error byte; at the end, the bytes of the last
  // line. Only failures pay for the count.
  std::string describe(std::string_view description, const char* at) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    std::size_t column = static_cast<std::size_t>(at - line_start) + (at == end_ ? 0 : 1);
    return fill(kErrorPosition, description, line, column);
  }

  // Compact text has no white space between tokens; indented text has runs
  // of it after each line feed, skipped a block at a time.
  void skip_white_space() {
    if (p_ == end_ || !is_white_space(*p_)) return;
    ++p_;
#if defined(__SSE2__)
    while (end_ - p_ >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      auto is = [chunk](char c) { return _mm_cmpeq_epi8(chunk, _mm_set1_epi8(c)); };
      __m128i blank =
          _mm_or_si128(_mm_or_si128(is(' '), is('\n')), _mm_or_si128(is('\r'), is('\t')));
      auto other = static_cast<unsigned>(~_mm_movemask_epi8(blank)) & 0xFFFFu;
      if (other != 0) {
        p_ += std::countr_zero(other);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_ && is_white_space(*p_)) ++p_;
  }

  // p_ is at the first byte of a value (not white space, not the end). The
  // value is handed to `emit` as the argument of a JsonValue constructor, so
  // it is built where it is kept; `emit` returns that value, and a string is
  // read straight into it.
  template <class Emit>
  bool parse_value(Emit&& emit) {
    switch (*p_) {
      case '{': {
        JsonObject object;
        if (!parse_object(object)) return false;
        emit(std::move(object));
        return true;
      }
      case '[': {
        JsonValue::Array array;
        if (!parse_array(array)) return false;
        emit(std::move(array));
        return true;
      }
      case '"':
        ++p_;
        return parse_string(emit(std::string()).as_string());
      case 't':
        if (!parse_literal("true")) return false;
        emit(true);
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        emit(false);
        return true;
      case 'n':
        if (!parse_literal("null")) return false;
        emit(nullptr);
        return true;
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
      case '9': {
        Number number;
        if (!parse_number(number)) return false;
        switch (number.kind) {
          case JsonValue::Kind::Unsigned: emit(number.magnitude); break;
          case JsonValue::Kind::Signed:
            emit(static_cast<std::int64_t>(0 - number.magnitude));
            break;
          default: emit(number.value); break;
        }
        return true;
      }
      default:
        return error(kExpectedValue, p_);
    }
  }

  // p_ is at the first letter, which matched.
  bool parse_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      ++p_;
      if (p_ == end_) return error(kEofValue, end_);
      if (*p_ != word[i]) return error(kExpectedIdent, p_);
    }
    return true;  // not reached: the whole word would have matched above
  }

  bool enter_nesting() {
    if (--depth_budget_ == 0) return error(kRecursionLimit, p_);
    ++p_;
    return true;
  }

  // Elements gather on values_ above the entry height and move into an
  // exactly sized array at the end: one allocation per array.
  bool parse_array(JsonValue::Array& array) {
    if (!enter_nesting()) return false;
    const std::size_t base = values_.size();
    skip_white_space();
    if (p_ == end_) return error(kEofList, end_);
    if (*p_ != ']') {
      auto push = [this](auto&& element) -> JsonValue& {
        return values_.emplace_back(std::forward<decltype(element)>(element));
      };
      for (;;) {
        if (!parse_value(push)) return false;
        skip_white_space();
        if (p_ == end_) return error(kEofList, end_);
        if (*p_ == ',') {
          ++p_;
          skip_white_space();
          if (p_ == end_) return error(kEofValue, end_);
          if (*p_ == ']') return error(kTrailingComma, p_);
          continue;
        }
        if (*p_ == ']') break;
        return error(kExpectedListCommaOrEnd, p_);
      }
    }
    ++p_;
    ++depth_budget_;
    auto first = values_.begin() + static_cast<std::ptrdiff_t>(base);
    array.assign(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    return true;
  }

  // Members gather on members_ and are ordered once at the end.
  bool parse_object(JsonObject& object) {
    if (!enter_nesting()) return false;
    const std::size_t base = members_.size();
    skip_white_space();
    if (p_ == end_) return error(kEofObject, end_);
    if (*p_ != '}') {
      // The key is read straight into a new member; the value goes in once
      // it is read (by position: a nested value may move the members).
      std::size_t slot = 0;
      auto put = [this, &slot](auto&& value) -> JsonValue& {
        return members_[slot].second = JsonValue(std::forward<decltype(value)>(value));
      };
      for (;;) {
        if (*p_ != '"') return error(kKeyMustBeString, p_);
        ++p_;
        slot = members_.size();
        if (!parse_string(members_.emplace_back().first)) return false;
        skip_white_space();
        if (p_ == end_) return error(kEofObject, end_);
        if (*p_ != ':') return error(kExpectedColon, p_);
        ++p_;
        skip_white_space();
        if (p_ == end_) return error(kEofValue, end_);
        if (!parse_value(put)) return false;
        skip_white_space();
        if (p_ == end_) return error(kEofObject, end_);
        if (*p_ == ',') {
          ++p_;
          skip_white_space();
          if (p_ == end_) return error(kEofValue, end_);
          if (*p_ == '}') return error(kTrailingComma, p_);
          continue;
        }
        if (*p_ == '}') break;
        return error(kExpectedObjectCommaOrEnd, p_);
      }
    }
    ++p_;
    ++depth_budget_;
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    object = JsonObject::from_unsorted_range(std::span(first, members_.end()));
    members_.erase(first, members_.end());
    return true;
  }

  // p_ is just after the opening quote; on success it is just after the
  // closing one. Plain runs are appended whole.
  bool parse_string(std::string& out) {
    const char* run = p_;
    p_ = find_string_special(p_, end_);
    if (p_ == end_) return error(kEofString, end_);
    out.clear();
    if (*p_ == '"') {
      out.append(run, p_);
      ++p_;
      return true;
    }
    return parse_escaped_string(run, out);
  }

  // The slow path, from the first escape (or control character) on: the
  // decoded length is unknown until the closing quote, so the text is decoded
  // by pointer into a scratch buffer kept for the whole read, then copied to
  // `out` in one piece.
  bool parse_escaped_string(const char* run, std::string& out) {
    std::size_t used = 0;
    for (;;) {
      // The plain run [run, p_), then room for the widest escape result.
      const auto plain = static_cast<std::size_t>(p_ - run);
      char* write = reserve_scratch(used, plain + 4);
      std::memcpy(write, run, plain);
      write += plain;
      if (*p_ == '"') {
        ++p_;
        out.assign(scratch_.get(), used + plain);
        return true;
      }
      if (*p_ != '\\') return error(kControlCharacter, p_);
      ++p_;
      if (p_ == end_) return error(kEofString, end_);
      if (*p_ == 'u') {
        std::uint32_t code_point;
        if (!parse_unicode_escape(code_point)) return false;
        write = put_utf8(write, code_point);
      } else {
        char decoded = kSimpleEscapes[static_cast<unsigned char>(*p_)];
        if (decoded == 0) return error(kInvalidEscape, p_);
        *write++ = decoded;
        ++p_;
      }
      used = static_cast<std::size_t>(write - scratch_.get());
      run = p_;
      p_ = find_string_special(p_, end_);
      if (p_ == end_) return error(kEofString, end_);
    }
  }

  // Room for `more` bytes after the first `used` of the scratch buffer.
  char* reserve_scratch(std::size_t used, std::size_t more) {
    if (scratch_size_ - used < more) {
      std::size_t size = std::max<std::size_t>({256, scratch_size_ * 2, used + more});
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (used != 0) std::memcpy(grown.get(), scratch_.get(), used);
      scratch_ = std::move(grown);
      scratch_size_ = size;
    }
    return scratch_.get() + used;
  }

  // p_ is at the 'u'; reads the four digits after it and leaves p_ after
  // them.
  bool parse_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      ++p_;
      if (p_ == end_) return error(kEofString, end_);
      int digit = hex_value(*p_);
      if (digit < 0) return error(kInvalidEscape, p_);
      unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    ++p_;
    return true;
  }

  // p_ is at the 'u' of an escape; on success it is after the escape. A
  // leading (high) surrogate must be followed at once by an escaped trailing
  // (low) one; together they give one character. A trailing surrogate on
  // its own has lost its leading partner.
  bool parse_unicode_escape(std::uint32_t& code_point) {
    std::uint32_t unit;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error(kLoneLeadingSurrogate, p_ - 1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ == end_) return error(kEofString, end_);
      if (*p_ != '\\') return error(kUnexpectedEndOfHexEscape, p_);
      ++p_;
      if (p_ == end_) return error(kEofString, end_);
      if (*p_ != 'u') return error(kUnexpectedEndOfHexEscape, p_);
      std::uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error(kLoneLeadingSurrogate, p_ - 1);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    code_point = unit;
    return true;
  }

  // Checks the number grammar in one pass, then picks the kind: an integer
  // when there is no fraction or exponent and it fits, else a correctly
  // rounded double.
  bool parse_number(Number& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return error(kEofValue, end_);
    }
    const char* int_digits = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return error(kInvalidNumber, p_);
    } else if (is_digit(*p_)) {
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
    } else {
      return error(kInvalidNumber, p_);
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) return error(kEofValue, end_);
      if (!is_digit(*p_)) return error(kInvalidNumber, p_);
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ == end_) return error(kEofValue, end_);
      if (*p_ == '+' || *p_ == '-') {
        ++p_;
        if (p_ == end_) return error(kEofValue, end_);
      }
      if (!is_digit(*p_)) return error(kInvalidNumber, p_);
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
    }

    if (integral) {
      const std::size_t count = static_cast<std::size_t>(int_end - int_digits);
      // 19 digits always fit 64 bits; a 20th may.
      std::uint64_t magnitude = 0;
      bool fits = count <= 20;
      if (fits) {
        const char* d = int_digits;
        const char* plain_end = int_digits + std::min<std::size_t>(count, 19);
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
        out.kind = negative ? JsonValue::Kind::Signed : JsonValue::Kind::Unsigned;
        out.magnitude = magnitude;
        return true;
      }
    }

    double value = 0;
    auto [end, status] = std::from_chars(start, p_, value);
    if (status == std::errc::result_out_of_range) {
      if (overflows(int_digits, int_end)) return error(kNumberOutOfRange, p_ - 1);
      value = negative ? -0.0 : 0.0;
    } else if (status != std::errc{} || end != p_) {
      return error(kInvalidNumber, p_ - 1);  // not reached: the grammar was checked
    }
    if (std::isinf(value)) return error(kNumberOutOfRange, p_ - 1);
    out.kind = JsonValue::Kind::Double;
    out.value = value;
    return true;
  }

  // For a number that no double holds: whether it is too large rather than
  // too small, by the decimal exponent of its first non-zero digit. p_ is
  // just after the number.
  bool overflows(const char* int_digits, const char* int_end) const {
    std::int64_t exponent = 0;
    const char* p = int_digits;
    bool found = false;
    for (; p != int_end; ++p) {
      if (*p != '0') {
        exponent = int_end - p - 1;
        found = true;
        break;
      }
    }
    p = int_end;
    if (!found && p != p_ && *p == '.') {
      for (++p; p != p_ && is_digit(*p); ++p) {
        if (*p != '0') {
          exponent = -(p - int_end);
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
    while (p != p_ && *p != 'e' && *p != 'E') ++p;
    if (p != p_) {
      ++p;
      bool negative_exponent = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      std::int64_t written = 0;
      for (; p != p_; ++p) {
        written = std::min<std::int64_t>(written * 10 + (*p - '0'), 1'000'000);
      }
      exponent += negative_exponent ? -written : written;
    }
    return exponent >= 0;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // Opening a level spends one; the bracket that spends the last fails.
  int depth_budget_ = kMaxJsonDepth + 1;
  std::vector<JsonValue> values_;
  std::vector<JsonObject::Member> members_;
  // Decoding buffer for strings with escapes, grown as needed and kept for
  // the whole read.
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
  std::string_view error_;
  const char* error_at_ = nullptr;
};

}  // namespace

Result<JsonValue> read_json(std::string_view text) { return Reader(text).run(); }

}  // namespace zarnic
