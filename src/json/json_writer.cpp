#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "json/json_string_scan.h"

namespace zarnic {
namespace {

void append_escape(char c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(c);
      char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, 6);
    }
  }
}

template <class Integer>
void append_integer(Integer n, std::string& out) {
  char buffer[24];
  auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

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
    append_escape(*run_end, out);
    p = run_end + 1;
  }
  out += '"';
}

// Shortest round-trip digits, laid out by the decimal exponent E of the
// first digit: fixed notation with at least one fraction digit for
// -5 <= E <= 15, else d[.ddd]e±N.
void write_json_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Scientific without a precision is the shortest form: [-]d[.ddd]e±XX.
  char buffer[40];
  auto [sci_end, status] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  if (*p == '-') {
    out += '-';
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
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    out += negative_exponent ? "e-" : "e+";
    append_integer(negative_exponent ? -exponent : exponent, out);
    return;
  }
  if (exponent >= 0) {
    const int int_digits = exponent + 1;
    if (count <= int_digits) {
      out.append(digits, static_cast<std::size_t>(count));
      out.append(static_cast<std::size_t>(int_digits - count), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(int_digits));
      out += '.';
      out.append(digits + int_digits, static_cast<std::size_t>(count - int_digits));
    }
    return;
  }
  out += "0.";
  out.append(static_cast<std::size_t>(-exponent - 1), '0');
  out.append(digits, static_cast<std::size_t>(count));
}

void write_json(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case JsonValue::Kind::Unsigned:
      append_integer(value.as_unsigned(), out);
      return;
    case JsonValue::Kind::Signed:
      append_integer(value.as_signed(), out);
      return;
    case JsonValue::Kind::Double:
      write_json_double(value.as_double(), out);
      return;
    case JsonValue::Kind::String:
      write_json_string(value.as_string(), out);
      return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(element, out);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_json_string(key, out);
        out += ':';
        write_json(member, out);
      }
      out += '}';
      return;
    }
  }
}

std::string write_json(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace zarnic
