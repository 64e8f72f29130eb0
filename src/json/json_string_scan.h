// find_string_special: the block scan shared by the JSON reader and writer.
// Both spend most of their time on string content, and both stop at the same
// bytes: a quotation mark, a backslash or a control character (0x00..0x1F).
//
//   const char* stop = find_string_special(text.data(), text.data() + text.size());
//   // [text.data(), stop) is plain; stop == end when there is nothing special
//
// Looks at 16 bytes per step with SSE2, else 8 with word arithmetic, and never
// reads outside [p, end). Any thread; no state.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarnic {

inline bool is_string_special(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // min(chunk, 0x1F) == chunk exactly for the bytes 0x00..0x1F, unsigned.
    __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
        _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk));
    if (int mask = _mm_movemask_epi8(hits); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // Each term flags its bytes exactly up to its first hit; borrows can only
      // add flags above that, so the lowest flag of the union is exact.
      std::uint64_t quotes = word ^ (kOnes * '"');
      std::uint64_t backslashes = word ^ (kOnes * '\\');
      std::uint64_t hits = ((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes) |
                           ((word - kOnes * 0x20) & ~word);
      hits &= kHighs;
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p < end && !is_string_special(*p)) ++p;
  return p;
}

}  // namespace zarnic
