#include "common/text_trim.h"

#include <cstdint>

namespace zarnic {
namespace {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length in bytes of the white-space character that starts at `p`, or 0.
std::size_t white_space_at_front(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return 0;
  std::uint8_t lead = b(0);
  if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
  if (lead == 0xC2 && s.size() >= 2) {
    return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  }
  if ((lead == 0xE1 || lead == 0xE2 || lead == 0xE3) && s.size() >= 3) {
    if ((b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    char32_t c = (char32_t(lead & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | char32_t(b(2) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length in bytes of the white-space character that ends the text, or 0.
std::size_t white_space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  auto last = static_cast<std::uint8_t>(s.back());
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && white_space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace zarnic
