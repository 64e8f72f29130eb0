#include "json/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/kept_memory.h"
#include "json/json_rep.h"
#include "json/json_string_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarnic {
namespace {

using detail::Rep;
using detail::RepAccess;
using detail::Storage;

// Longest text of one double: a sign, 17 digits, "0." and four zeros of a
// small fixed number, or a point and "e-324".
constexpr std::size_t kMaxDoubleChars = 32;

// Writes the escape of one special byte at `out`; returns the end.
char* put_escape(char* out, char c) {
  switch (c) {
    case '"': std::memcpy(out, "\\\"", 2); return out + 2;
    case '\\': std::memcpy(out, "\\\\", 2); return out + 2;
    case '\b': std::memcpy(out, "\\b", 2); return out + 2;
    case '\t': std::memcpy(out, "\\t", 2); return out + 2;
    case '\n': std::memcpy(out, "\\n", 2); return out + 2;
    case '\f': std::memcpy(out, "\\f", 2); return out + 2;
    case '\r': std::memcpy(out, "\\r", 2); return out + 2;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(c);
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      std::memcpy(out, escape, 6);
      return out + 6;
    }
  }
}

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Writes the decimal digits of `n` at `out`; returns the end.
char* put_digits(char* out, std::uint64_t n) { return std::to_chars(out, out + 20, n).ptr; }

// The common case of a double with few digits, such as 12.34, without the
// general shortest-digits search. For d = 0, 1, 2, ... fraction digits the
// candidate is N = value * 10^d rounded to an integer; "N with d fraction
// digits" reads back as `value` exactly when N / 10^d == value, since N
// and 10^d are exact doubles and one division rounds correctly. While
// N < 2^52, `value` * 10^d has a rounding interval narrower than 1, so at
// most one integer reads back for each d, and it lies within 0.75 of the
// computed product: N or its neighbour on the product's side. The first d
// that reads back is then the shortest form, the one the general search
// gives. Returns nullptr (having written nothing) when the value is not
// positive, needs more digits, or falls outside fixed notation.
char* put_short_double(char* out, double value) {
  constexpr double kLimit = 4503599627370496.0;  // 2^52
  if (!(value >= 1e-5 && value < 1e15)) return nullptr;
  for (int d = 0; d < 16; ++d) {
    const double scaled = value * kPowersOfTen[d];
    if (scaled >= kLimit) return nullptr;
    const double nearest = std::nearbyint(scaled);
    double candidate = nearest;
    if (candidate / kPowersOfTen[d] != value) {
      candidate = nearest + (scaled > nearest ? 1.0 : -1.0);
      if (candidate / kPowersOfTen[d] != value) continue;
    }
    char digits[20];
    const auto n = static_cast<std::uint64_t>(candidate);
    const int count = static_cast<int>(put_digits(digits, n) - digits);
    const int exponent = count - 1 - d;
    if (exponent < -5 || exponent > 15) return nullptr;
    if (d == 0) {
      std::memcpy(out, digits, static_cast<std::size_t>(count));
      out += count;
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
    if (count > d) {
      std::memcpy(out, digits, static_cast<std::size_t>(count - d));
      out += count - d;
      *out++ = '.';
      std::memcpy(out, digits + (count - d), static_cast<std::size_t>(d));
      return out + d;
    }
    std::memcpy(out, "0.", 2);
    out += 2;
    std::memset(out, '0', static_cast<std::size_t>(d - count));
    out += d - count;
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
  }
  return nullptr;
}

// Shortest round-trip digits at `out`, laid out by the decimal exponent E of
// the first digit: fixed notation with at least one fraction digit for
// -5 <= E <= 15, else d[.ddd]e±N. Writes at most kMaxDoubleChars.
char* put_double(char* out, double value) {
  if (value < 0) {
    if (char* end = put_short_double(out + 1, -value)) {
      *out = '-';
      return end;
    }
  } else if (char* end = put_short_double(out, value)) {
    return end;
  }
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Scientific without a precision is the shortest form: [-]d[.ddd]e±XX.
  char buffer[40];
  auto [sci_end, status] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p != sci_end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent > 15 || exponent < -5) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
      out += count - 1;
    }
    *out++ = 'e';
    *out++ = negative_exponent ? '-' : '+';
    return std::to_chars(out, out + 4, negative_exponent ? -exponent : exponent).ptr;
  }
  if (exponent >= 0) {
    const int int_digits = exponent + 1;
    if (count <= int_digits) {
      std::memcpy(out, digits, static_cast<std::size_t>(count));
      out += count;
      std::memset(out, '0', static_cast<std::size_t>(int_digits - count));
      out += int_digits - count;
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
    std::memcpy(out, digits, static_cast<std::size_t>(int_digits));
    out += int_digits;
    *out++ = '.';
    std::memcpy(out, digits + int_digits, static_cast<std::size_t>(count - int_digits));
    return out + (count - int_digits);
  }
  std::memcpy(out, "0.", 2);
  out += 2;
  std::memset(out, '0', static_cast<std::size_t>(-exponent - 1));
  out += -exponent - 1;
  std::memcpy(out, digits, static_cast<std::size_t>(count));
  return out + count;
}

// Whether a short string, which sits in its Rep, needs no escape: the test
// looks at all 16 bytes of the Rep at once and keeps the string's own.
bool short_string_is_plain(const Rep& rep, std::size_t size) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&rep));
  const __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) >> detail::kShortStringOffset;
  return (mask & ((1u << size) - 1)) == 0;
#else
  const char* chars = detail::short_chars(rep);
  return find_string_special(chars, chars + size) == chars + size;
#endif
}

// The writer's buffer, kept per thread: a value is written into it by
// pointer, then appended to the caller's string in one piece. Writing into
// the string itself would mean growing it (and copying) as it goes, on
// memory that is fresh every time.
struct WriteBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  // What one very large text needed is not kept for ever.
  void trim() {
    if (size > kKeptWriteBufferBytes) {
      data.reset();
      size = 0;
    }
  }
};

thread_local WriteBuffer t_buffer;

class Writer {
 public:
  explicit Writer(WriteBuffer& buffer)
      : buffer_(buffer), p_(buffer.data.get()), end_(buffer.data.get() + buffer.size) {}

  void append_to(std::string& out) const {
    out.append(buffer_.data.get(), static_cast<std::size_t>(p_ - buffer_.data.get()));
  }

  void value(const JsonValue& value) {
    const Rep& rep = RepAccess::rep(value);
    switch (rep.kind) {
      case JsonKind::Null: put("null", 4); return;
      case JsonKind::Bool:
        if (rep.bits != 0) {
          put("true", 4);
        } else {
          put("false", 5);
        }
        return;
      case JsonKind::Unsigned:
        room(24);
        p_ = std::to_chars(p_, p_ + 24, rep.bits).ptr;
        return;
      case JsonKind::Signed:
        room(24);
        p_ = std::to_chars(p_, p_ + 24, static_cast<std::int64_t>(rep.bits)).ptr;
        return;
      case JsonKind::Double:
        room(kMaxDoubleChars);
        p_ = put_double(p_, value.as_double());
        return;
      case JsonKind::String: string(rep); return;
      case JsonKind::Array: {
        const JsonArray& array = value.as_array();
        room(2);
        *p_++ = '[';
        for (const JsonValue* element = array.begin(); element != array.end(); ++element) {
          if (element != array.begin()) {
            room(1);
            *p_++ = ',';
          }
          this->value(*element);
        }
        room(1);
        *p_++ = ']';
        return;
      }
      case JsonKind::Object: {
        const JsonObject& object = value.as_object();
        room(2);
        *p_++ = '{';
        for (const JsonMember* member = object.begin(); member != object.end(); ++member) {
          if (member != object.begin()) {
            room(1);
            *p_++ = ',';
          }
          string(RepAccess::key_rep(*member));
          room(1);
          *p_++ = ':';
          this->value(member->value());
        }
        room(1);
        *p_++ = '}';
        return;
      }
    }
  }

  void string(const Rep& rep) {
    if (rep.storage == Storage::Inline) {
      const std::size_t size = detail::short_size(rep);
      if (short_string_is_plain(rep, size)) {
        // Copies all the bytes a short string may have, whatever its size.
        room(detail::kShortStringCapacity + 2);
        *p_++ = '"';
        std::memcpy(p_, detail::short_chars(rep), detail::kShortStringCapacity);
        p_ += size;
        *p_++ = '"';
        return;
      }
    }
    string(detail::string_view_of(rep));
  }

  void string(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    room(text.size() + 2);
    *p_++ = '"';
    for (;;) {
      const char* run_end = find_string_special(p, end);
      const auto run = static_cast<std::size_t>(run_end - p);
      std::memcpy(p_, p, run);
      p_ += run;
      if (run_end == end) break;
      // The escape may take six bytes where the text had one; the rest of
      // the text and the closing quote still need theirs.
      room(6 + static_cast<std::size_t>(end - run_end));
      p_ = put_escape(p_, *run_end);
      p = run_end + 1;
    }
    *p_++ = '"';
  }

 private:
  void put(const char* text, std::size_t size) {
    room(size);
    std::memcpy(p_, text, size);
    p_ += size;
  }

  void room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - p_) < bytes) grow(bytes);
  }

  void grow(std::size_t bytes) {
    const auto used = static_cast<std::size_t>(p_ - buffer_.data.get());
    const std::size_t size = std::max({std::size_t{4096}, buffer_.size * 2, used + bytes});
    auto grown = std::make_unique_for_overwrite<char[]>(size);
    if (used != 0) std::memcpy(grown.get(), buffer_.data.get(), used);
    buffer_.data = std::move(grown);
    buffer_.size = size;
    p_ = buffer_.data.get() + used;
    end_ = buffer_.data.get() + size;
  }

  WriteBuffer& buffer_;
  char* p_;
  char* end_;
};

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* run_end = find_string_special(p, end);
    out.append(p, run_end);
    if (run_end == end) break;
    char escape[6];
    out.append(escape, static_cast<std::size_t>(put_escape(escape, *run_end) - escape));
    p = run_end + 1;
  }
  out += '"';
}

void write_json_double(double value, std::string& out) {
  char buffer[kMaxDoubleChars];
  out.append(buffer, static_cast<std::size_t>(put_double(buffer, value) - buffer));
}

void write_json(const JsonValue& value, std::string& out) {
  WriteBuffer& buffer = t_buffer;
  Writer writer(buffer);
  writer.value(value);
  writer.append_to(out);
  buffer.trim();
}

std::string write_json(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace zarnic
