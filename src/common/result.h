// Result<T>: a value or an error text. Errors inside the engine are values;
// nothing below the Python boundary throws for bad input.
//
//   [[nodiscard]] Result<JsonValue> read_json(std::string_view text);
//   if (auto value = read_json(text); !value) report(value.error());
//
// Also `fill`, which puts values into a message template's "{}" holes, so
// each subsystem can keep its messages together as constexpr string_views.
//
//   fill(kUnknownField, name)  ->  "unknown GraphQL field: hello"
//
// Any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace zarnic {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

namespace detail {
inline void append_piece(std::string& out, std::string_view s) { out += s; }
inline void append_piece(std::string& out, const std::string& s) { out += s; }
inline void append_piece(std::string& out, const char* s) { out += s; }
inline void append_piece(std::string& out, char c) { out += c; }
template <class N>
  requires std::is_integral_v<N>
void append_piece(std::string& out, N n) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}
}  // namespace detail

// Replaces each "{}" of `pattern` in turn with the next argument. Extra
// holes stay as they are; extra arguments are ignored.
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16);
  auto next = [&](const auto& arg) {
    auto hole = pattern.find("{}");
    if (hole == std::string_view::npos) return;
    out.append(pattern.substr(0, hole));
    detail::append_piece(out, arg);
    pattern.remove_prefix(hole + 2);
  };
  (next(args), ...);
  out.append(pattern);
  return out;
}

}  // namespace zarnic
