#include "json/json_cursor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/result.h"

namespace zarnic {
namespace {

constexpr std::string_view kErrorPosition = "{} at line {} column {}";

// Value of a hexadecimal digit, or -1.
int hex_value(char c) {
  if (static_cast<unsigned char>(c - '0') < 10) return c - '0';
  const unsigned char lower = static_cast<unsigned char>(c) | 0x20;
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

}  // namespace

char* JsonDecodeBuffer::reserve(std::size_t used, std::size_t more) {
  if (size - used < more) {
    const std::size_t grown_size = std::max<std::size_t>({256, size * 2, used + more});
    auto grown = std::make_unique_for_overwrite<char[]>(grown_size);
    if (used != 0) std::memcpy(grown.get(), bytes.get(), used);
    bytes = std::move(grown);
    size = grown_size;
  }
  return bytes.get() + used;
}

void JsonDecodeBuffer::trim(std::size_t kept_bytes) {
  if (size > kept_bytes) {
    bytes.reset();
    size = 0;
  }
}

// Only failures pay for counting lines.
std::string JsonCursor::error() const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < error_at_; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  const std::size_t column =
      static_cast<std::size_t>(error_at_ - line_start) + (error_at_ == end_ ? 0 : 1);
  return fill(kErrorPosition, error_, line, column);
}

// The first byte matched, the word as a whole did not: the error is at the
// first byte that differs, or at the end.
JsonScalar JsonCursor::literal_mismatch(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    ++p_;
    if (p_ == end_) return fail_scalar(kEofValue, end_);
    if (*p_ != word[i]) return fail_scalar(kExpectedIdent, p_);
  }
  return fail_scalar(kExpectedIdent, p_);  // not reached: the whole word would have matched
}

// The decoded length is unknown until the closing quote, so the text is
// decoded by pointer into the buffer, plain runs in one piece.
JsonString JsonCursor::read_escaped_string(const char* run) {
  std::size_t used = 0;
  for (;;) {
    // The plain run [run, p_), then room for the widest escape result.
    const auto plain = static_cast<std::size_t>(p_ - run);
    char* write = buffer_.reserve(used, plain + 4);
    std::memcpy(write, run, plain);
    write += plain;
    if (*p_ == '"') {
      ++p_;
      return {buffer_.bytes.get(), used + plain, buffer_.bytes.get() + buffer_.size};
    }
    if (*p_ != '\\') return fail_string(kControlCharacter, p_);
    ++p_;
    if (p_ == end_) return fail_string(kEofString, end_);
    if (*p_ == 'u') {
      std::uint32_t code_point;
      if (!read_unicode_escape(code_point)) return {};
      write = put_utf8(write, code_point);
    } else {
      const char decoded = kSimpleEscapes[static_cast<unsigned char>(*p_)];
      if (decoded == 0) return fail_string(kInvalidEscape, p_);
      *write++ = decoded;
      ++p_;
    }
    used = static_cast<std::size_t>(write - buffer_.bytes.get());
    run = p_;
    p_ = find_string_special(p_, end_);
    if (p_ == end_) return fail_string(kEofString, end_);
  }
}

// At the 'u'; reads the four digits after it and leaves the cursor after
// them.
bool JsonCursor::read_hex4(std::uint32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    ++p_;
    if (p_ == end_) return error(kEofString, end_);
    const int digit = hex_value(*p_);
    if (digit < 0) return error(kInvalidEscape, p_);
    unit = (unit << 4) | static_cast<std::uint32_t>(digit);
  }
  ++p_;
  return true;
}

// At the 'u' of an escape. A leading (high) surrogate must be followed at
// once by an escaped trailing (low) one; together they give one character.
// A trailing surrogate on its own has lost its leading partner.
bool JsonCursor::read_unicode_escape(std::uint32_t& code_point) {
  std::uint32_t unit;
  if (!read_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return error(kLoneLeadingSurrogate, p_ - 1);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (p_ == end_) return error(kEofString, end_);
    if (*p_ != '\\') return error(kUnexpectedEndOfHexEscape, p_);
    ++p_;
    if (p_ == end_) return error(kEofString, end_);
    if (*p_ != 'u') return error(kUnexpectedEndOfHexEscape, p_);
    std::uint32_t low;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return error(kLoneLeadingSurrogate, p_ - 1);
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  code_point = unit;
  return true;
}

JsonScalar JsonCursor::converted_double(const char* start, const char* int_digits,
                                        const char* int_end) {
  double value = 0;
  const bool negative = *start == '-';
  auto [end, status] = std::from_chars(start, p_, value);
  if (status == std::errc::result_out_of_range) {
    if (overflows(int_digits, int_end)) return fail_scalar(kNumberOutOfRange, p_ - 1);
    value = negative ? -0.0 : 0.0;
  } else if (status != std::errc{} || end != p_) {
    return fail_scalar(kInvalidNumber, p_ - 1);  // not reached: the grammar was checked
  }
  if (std::isinf(value)) return fail_scalar(kNumberOutOfRange, p_ - 1);
  return {JsonKind::Double, std::bit_cast<std::uint64_t>(value)};
}

// For a number that no double holds: whether it is too large rather than
// too small, by the decimal exponent of its first non-zero digit. The
// cursor is just after the number.
bool JsonCursor::overflows(const char* int_digits, const char* int_end) const {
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
    const bool negative_exponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::int64_t written = 0;
    for (; p != p_; ++p) {
      written = std::min<std::int64_t>(written * 10 + (*p - '0'), 1'000'000);
    }
    exponent += negative_exponent ? -written : written;
  }
  return exponent >= 0;
}

}  // namespace zarnic
