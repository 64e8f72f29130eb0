#include "json/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/kept_memory.h"
#include "json/json_arena.h"
#include "json/json_string_scan.h"
#include "json/sort_keeping_last.h"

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

using detail::Rep;
using detail::RepAccess;
using detail::Storage;

// Members as read, before they are ordered.
struct MemberRep {
  Rep key;
  Rep value;
};

// The reader's stacks and decoding buffer, kept per thread from one read to
// the next so that a read starts on warm memory. Elements of open arrays and
// members of open objects gather here and move into the arena, exactly
// sized, when their bracket closes.
struct ReadScratch {
  std::vector<Rep> values;
  std::vector<MemberRep> members;
  // Decoding buffer for strings with escapes.
  std::unique_ptr<char[]> decoded;
  std::size_t decoded_size = 0;

  // What one very large text needed is not kept for ever.
  void trim() {
    constexpr std::size_t kKeptBytes = kKeptReadStackBytes;
    if (values.capacity() * sizeof(Rep) > kKeptBytes) std::vector<Rep>().swap(values);
    if (members.capacity() * sizeof(MemberRep) > kKeptBytes) {
      std::vector<MemberRep>().swap(members);
    }
    if (decoded_size > kKeptBytes) {
      decoded.reset();
      decoded_size = 0;
    }
  }
};

thread_local ReadScratch t_scratch;

// What a text's tree takes in the arena, about: compact catalogue and answer
// texts need twice their size, indented ones less.
std::size_t expected_tree_bytes(std::size_t text_size) { return text_size * 2 + 64; }

// Up to kInsertionSortLimit members, an object is ordered by one-byte
// positions, against its keys' prefixes kept on the side, so that sorting
// moves single bytes rather than members. Returns the count kept.
static_assert(kInsertionSortLimit <= 256);
std::size_t order_positions(const MemberRep* members, std::size_t n, std::uint8_t* order) {
  std::uint64_t prefixes[kInsertionSortLimit];
  for (std::size_t i = 0; i < n; ++i) {
    prefixes[i] = detail::key_prefix(members[i].key);
    order[i] = static_cast<std::uint8_t>(i);
  }
  return sort_keeping_last(std::span(order, n), [&](std::size_t a, std::size_t b) {
    if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b] ? -1 : 1;
    const Rep& a_key = members[a].key;
    const Rep& b_key = members[b].key;
    return detail::compare_key_tails(detail::string_data(a_key), detail::string_size(a_key),
                                     detail::string_data(b_key), detail::string_size(b_key));
  });
}

// Larger objects: members[0, n) sorted in place. Returns the count kept, at
// the front.
std::size_t sort_members(MemberRep* members, std::size_t n) {
  return sort_keeping_last(std::span(members, n), [](const MemberRep& a, const MemberRep& b) {
    return detail::compare_keys(a.key, b.key);
  });
}

// One read of one text.
class Reader {
 public:
  Reader(std::string_view text, ReadScratch& scratch)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        arena_(expected_tree_bytes(text.size())),
        values_(scratch.values),
        members_(scratch.members),
        scratch_(scratch) {
    values_.clear();
    members_.clear();
  }

  Result<JsonValue> run() {
    skip_white_space();
    if (p_ == end_) return fail(describe(kEofValue, end_));
    const Rep root = parse_value();
    if (failed(root)) return fail(describe(error_, error_at_));
    skip_white_space();
    if (p_ != end_) return fail(describe(kTrailingCharacters, p_));
    if (root.storage == Storage::Shared) {
      // A container: its arena now holds one reference, the root's.
      arena_.finish();
      return RepAccess::adopt(root);
    }
    // A scalar, or a string, which gets a block of its own rather than keep
    // a whole arena alive; the builder then gives the chunks back.
    if (root.storage == Storage::Borrowed) return JsonValue(detail::string_view_of(root));
    return RepAccess::adopt(root);
  }

 private:
  static constexpr std::size_t kArenaPrefixBytes = detail::kBlockPrefixBytes;

  // Parsing functions return their value's Rep, or this mark after
  // recording the first error met; nothing is read after it. Reps travel
  // in registers this way, not through memory.
  static constexpr auto kFailed = static_cast<JsonKind>(0xFF);
  static Rep failure() { return detail::make_rep(static_cast<std::uint64_t>(kFailed), 0); }
  static bool failed(const Rep& rep) { return rep.kind == kFailed; }

  // `at` is the byte at which the error was found, or end_ when the text
  // ran out.
  bool error(std::string_view description, const char* at) {
    error_ = description;
    error_at_ = at;
    return false;
  }
  Rep fail_at(std::string_view description, const char* at) {
    error(description, at);
    return failure();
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
    // One blank alone, as after a colon, needs no block.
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

  // p_ is at the first byte of a value (not white space, not the end).
  Rep parse_value() {
    switch (*p_) {
      case '{': return parse_object();
      case '[': return parse_array();
      case '"': ++p_; return parse_string();
      case 't':
        if (!parse_literal("true")) return failure();
        return detail::scalar_rep(JsonKind::Bool, 1);
      case 'f':
        if (!parse_literal("false")) return failure();
        return detail::scalar_rep(JsonKind::Bool, 0);
      case 'n':
        if (!parse_literal("null")) return failure();
        return detail::scalar_rep(JsonKind::Null, 0);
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
      case '9': return parse_number();
      default: return fail_at(kExpectedValue, p_);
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

  // Called after the closing bracket: whether it closed the outermost level.
  bool leave_nesting() { return ++depth_budget_ == kMaxJsonDepth + 1; }

  // Whether the value being read sits directly inside the root, whose
  // copies may share the tree (JsonObject::share); the root itself is
  // read at depth 0 and its content at depth 1.
  [[nodiscard]] bool at_depth_one() const { return depth_budget_ == kMaxJsonDepth; }

  // A block for a value's content. The blocks that a copy may share start
  // with the arena's address: the root's, and those of the values directly
  // inside it.
  void* allocate_block(std::size_t bytes, bool named) {
    if (!named) return arena_.allocate(bytes);
    char* block = static_cast<char*>(arena_.allocate(bytes + kArenaPrefixBytes));
    detail::Arena* arena = arena_.arena();
    std::memcpy(block, &arena, sizeof arena);
    return block + kArenaPrefixBytes;
  }

  // Elements gather on values_ above the entry height and move into an
  // exactly sized block at the end.
  Rep parse_array() {
    if (!enter_nesting()) return failure();
    const std::size_t base = values_.size();
    skip_white_space();
    if (p_ == end_) return fail_at(kEofList, end_);
    if (*p_ != ']') {
      for (;;) {
        const Rep element = parse_value();
        if (failed(element)) return element;
        values_.push_back(element);
        skip_white_space();
        if (p_ == end_) return fail_at(kEofList, end_);
        if (*p_ == ',') {
          ++p_;
          skip_white_space();
          if (p_ == end_) return fail_at(kEofValue, end_);
          if (*p_ == ']') return fail_at(kTrailingComma, p_);
          continue;
        }
        if (*p_ == ']') break;
        return fail_at(kExpectedListCommaOrEnd, p_);
      }
    }
    ++p_;
    const bool root = leave_nesting();
    const bool named = root || at_depth_one();
    const std::size_t n = values_.size() - base;
    if (n == 0) return detail::empty_container_rep(JsonKind::Array);
    auto* items = static_cast<JsonValue*>(allocate_block(n * sizeof(JsonValue), named));
    const Rep* from = values_.data() + base;
    for (std::size_t i = 0; i < n; ++i) RepAccess::construct(&items[i], from[i]);
    values_.resize(base);
    return detail::block_rep(JsonKind::Array, root ? Storage::Shared : Storage::Borrowed, n, items);
  }

  // Members gather on members_ and are ordered once at the end. Out of
  // line: inlined into parse_value (as g++ chose once the sort became a
  // shared template), it cost 2.5% more instructions on indented text.
  [[gnu::noinline]] Rep parse_object() {
    if (!enter_nesting()) return failure();
    const std::size_t base = members_.size();
    skip_white_space();
    if (p_ == end_) return fail_at(kEofObject, end_);
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return fail_at(kKeyMustBeString, p_);
        ++p_;
        MemberRep member;
        member.key = parse_string();
        if (failed(member.key)) return member.key;
        skip_white_space();
        if (p_ == end_) return fail_at(kEofObject, end_);
        if (*p_ != ':') return fail_at(kExpectedColon, p_);
        ++p_;
        skip_white_space();
        if (p_ == end_) return fail_at(kEofValue, end_);
        member.value = parse_value();
        if (failed(member.value)) return member.value;
        members_.push_back(member);
        skip_white_space();
        if (p_ == end_) return fail_at(kEofObject, end_);
        if (*p_ == ',') {
          ++p_;
          skip_white_space();
          if (p_ == end_) return fail_at(kEofValue, end_);
          if (*p_ == '}') return fail_at(kTrailingComma, p_);
          continue;
        }
        if (*p_ == '}') break;
        return fail_at(kExpectedObjectCommaOrEnd, p_);
      }
    }
    ++p_;
    const bool root = leave_nesting();
    const bool named = root || at_depth_one();
    const std::size_t read = members_.size() - base;
    if (read == 0) return detail::empty_container_rep(JsonKind::Object);
    MemberRep* from = members_.data() + base;
    JsonMember* members;
    std::size_t n;
    if (read == 1) {
      n = 1;
      members = static_cast<JsonMember*>(allocate_block(sizeof(JsonMember), named));
      RepAccess::construct(members, from->key, from->value);
    } else if (read <= kInsertionSortLimit) {
      std::uint8_t order[kInsertionSortLimit];
      n = order_positions(from, read, order);
      members = static_cast<JsonMember*>(allocate_block(n * sizeof(JsonMember), named));
      for (std::size_t i = 0; i < n; ++i) {
        RepAccess::construct(&members[i], from[order[i]].key, from[order[i]].value);
      }
    } else {
      n = sort_members(from, read);
      members = static_cast<JsonMember*>(allocate_block(n * sizeof(JsonMember), named));
      for (std::size_t i = 0; i < n; ++i) RepAccess::construct(&members[i], from[i].key, from[i].value);
    }
    members_.resize(base);
    return detail::block_rep(JsonKind::Object, root ? Storage::Shared : Storage::Borrowed, n, members);
  }

  // A string of known bytes: short ones sit in the Rep, longer ones are
  // copied into the arena. Bytes up to `readable_end` may be read.
  Rep string_rep(const char* data, std::size_t size, const char* readable_end) {
    if (size <= detail::kShortStringCapacity) {
      if (readable_end - data >= static_cast<std::ptrdiff_t>(detail::kShortStringCapacity)) {
        return detail::short_string_rep_from_longer(data, size);
      }
      return detail::short_string_rep(data, size);
    }
    auto* chars = static_cast<char*>(allocate_block((size + 7) & ~std::size_t{7}, at_depth_one()));
    std::memcpy(chars, data, size);
    return detail::block_rep(JsonKind::String, Storage::Borrowed, size, chars);
  }

  // p_ is just after the opening quote; on success it is just after the
  // closing one.
  Rep parse_string() {
    const char* run = p_;
    p_ = find_string_special(p_, end_);
    if (p_ == end_) return fail_at(kEofString, end_);
    if (*p_ == '"') {
      const char* quote = p_++;
      return string_rep(run, static_cast<std::size_t>(quote - run), end_);
    }
    return parse_escaped_string(run);
  }

  // The slow path, from the first escape (or control character) on: the
  // decoded length is unknown until the closing quote, so the text is decoded
  // by pointer into the scratch buffer, then copied in one piece.
  Rep parse_escaped_string(const char* run) {
    std::size_t used = 0;
    for (;;) {
      // The plain run [run, p_), then room for the widest escape result.
      const auto plain = static_cast<std::size_t>(p_ - run);
      char* write = reserve_decoded(used, plain + 4);
      std::memcpy(write, run, plain);
      write += plain;
      if (*p_ == '"') {
        ++p_;
        return string_rep(scratch_.decoded.get(), used + plain,
                          scratch_.decoded.get() + scratch_.decoded_size);
      }
      if (*p_ != '\\') return fail_at(kControlCharacter, p_);
      ++p_;
      if (p_ == end_) return fail_at(kEofString, end_);
      if (*p_ == 'u') {
        std::uint32_t code_point;
        if (!parse_unicode_escape(code_point)) return failure();
        write = put_utf8(write, code_point);
      } else {
        char decoded = kSimpleEscapes[static_cast<unsigned char>(*p_)];
        if (decoded == 0) return fail_at(kInvalidEscape, p_);
        *write++ = decoded;
        ++p_;
      }
      used = static_cast<std::size_t>(write - scratch_.decoded.get());
      run = p_;
      p_ = find_string_special(p_, end_);
      if (p_ == end_) return fail_at(kEofString, end_);
    }
  }

  // Room for `more` bytes after the first `used` of the decoding buffer.
  char* reserve_decoded(std::size_t used, std::size_t more) {
    if (scratch_.decoded_size - used < more) {
      std::size_t size = std::max<std::size_t>({256, scratch_.decoded_size * 2, used + more});
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (used != 0) std::memcpy(grown.get(), scratch_.decoded.get(), used);
      scratch_.decoded = std::move(grown);
      scratch_.decoded_size = size;
    }
    return scratch_.decoded.get() + used;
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
  Rep parse_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return fail_at(kEofValue, end_);
    }
    const char* int_digits = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail_at(kInvalidNumber, p_);
    } else if (is_digit(*p_)) {
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
    } else {
      return fail_at(kInvalidNumber, p_);
    }
    const char* int_end = p_;
    bool integral = true;
    const char* fraction = int_end;  // its digits: [fraction, fraction_end)
    const char* fraction_end = int_end;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) return fail_at(kEofValue, end_);
      if (!is_digit(*p_)) return fail_at(kInvalidNumber, p_);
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
      if (p_ == end_) return fail_at(kEofValue, end_);
      if (*p_ == '+' || *p_ == '-') {
        negative_exponent = *p_ == '-';
        ++p_;
        if (p_ == end_) return fail_at(kEofValue, end_);
      }
      if (!is_digit(*p_)) return fail_at(kInvalidNumber, p_);
      exponent = p_;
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
        return negative ? detail::scalar_rep(JsonKind::Signed, 0 - magnitude)
                        : detail::scalar_rep(JsonKind::Unsigned, magnitude);
      }
    }

    double value = 0;
    if (exact_double(int_digits, int_end, fraction, fraction_end, exponent, negative_exponent,
                     value)) {
      return detail::scalar_rep(JsonKind::Double,
                                std::bit_cast<std::uint64_t>(negative ? -value : value));
    }
    auto [end, status] = std::from_chars(start, p_, value);
    if (status == std::errc::result_out_of_range) {
      if (overflows(int_digits, int_end)) return fail_at(kNumberOutOfRange, p_ - 1);
      value = negative ? -0.0 : 0.0;
    } else if (status != std::errc{} || end != p_) {
      return fail_at(kInvalidNumber, p_ - 1);  // not reached: the grammar was checked
    }
    if (std::isinf(value)) return fail_at(kNumberOutOfRange, p_ - 1);
    return detail::scalar_rep(JsonKind::Double, std::bit_cast<std::uint64_t>(value));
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
  detail::ArenaBuilder arena_;
  std::vector<Rep>& values_;
  std::vector<MemberRep>& members_;
  ReadScratch& scratch_;
  std::string_view error_;
  const char* error_at_ = nullptr;
};

}  // namespace

Result<JsonValue> read_json(std::string_view text) {
  ReadScratch& scratch = t_scratch;
  Result<JsonValue> value = Reader(text, scratch).run();
  scratch.trim();
  return value;
}

}  // namespace zarnic
