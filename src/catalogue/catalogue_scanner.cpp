#include "catalogue/catalogue_scanner.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "catalogue/catalogue_keys.h"
#include "common/memory_block.h"
#include "common/text_trim.h"
#include "json/json_string_scan.h"

namespace zarnic {
namespace {

constexpr std::uint32_t kNoFrame = UINT32_MAX;

// A usable text: trimmed and not blank; empty when the member gives none.
using Text = std::optional<std::string_view>;

enum class Flag : std::int8_t { None, False, True };

// What one object says, each key by its last member, as the parsed
// document would hold it; each alias at its rank.
struct ObjectKeys {
  std::array<Text, kAliasCount<KeyRole::Server>> server;
  std::array<Text, kAliasCount<KeyRole::ServerDescription>> server_description;
  std::array<Text, kAliasCount<KeyRole::Tool>> tool;
  std::array<Text, kAliasCount<KeyRole::Description>> description;
  std::array<Flag, kAliasCount<KeyRole::ReadOnly>> read_only{};  // Flag::None
  Flag annotations_hint = Flag::None;
};

template <std::size_t N>
Text first_of(const std::array<Text, N>& texts) {
  for (const Text& text : texts) {
    if (text) return text;
  }
  return std::nullopt;
}

bool read_only_of(const ObjectKeys& keys) {
  for (Flag flag : keys.read_only) {
    if (flag != Flag::None) return flag == Flag::True;
  }
  if (keys.annotations_hint != Flag::None) return keys.annotations_hint == Flag::True;
  return true;
}

Text usable(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A group: an object whose "tools" is an array. Its server texts are known
// only when it closes, after its tools were read, so tools refer to their
// group and take its texts at the end.
struct Frame {
  std::uint32_t parent;  // the group around this one, or kNoFrame
  Text server;           // own, then (after resolve) inherited
  Text server_description;
};

// A tool entry as read; its server texts may still come from its group.
struct RawRecord {
  Text server;
  Text server_description;
  std::string_view tool;
  std::string_view description;
  std::uint32_t frame;
  bool read_only;
};

// A growable array of plain records in a MemoryBlock, so that many records
// land in huge pages rather than in fresh heap pages.
template <class T>
class BlockArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit BlockArray(std::size_t capacity) : block_(capacity * sizeof(T)), capacity_(capacity) {}

  void push_back(const T& value) {
    if (size_ == capacity_) {
      MemoryBlock larger(2 * capacity_ * sizeof(T));
      if (size_ != 0) std::memcpy(larger.data(), block_.data(), size_ * sizeof(T));
      block_ = std::move(larger);
      capacity_ *= 2;
    }
    std::memcpy(block_.data() + size_ * sizeof(T), &value, sizeof(T));
    ++size_;
  }
  void truncate(std::size_t size) { size_ = size; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const T& operator[](std::size_t i) const {
    return *std::launder(reinterpret_cast<const T*>(block_.data() + i * sizeof(T)));
  }

 private:
  MemoryBlock block_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline bool is_white_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const unsigned char lower = static_cast<unsigned char>(c) | 0x20;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Every reader returns false for anything it does not take; the scan then
// stops and the caller goes the parsed document's way. A reader that
// returns true has consumed its value and left p_ just after it.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), records_(text.size() / 128 + 16) {}

  bool run(CatalogueBuilder& out) {
    skip_white_space();
    if (p_ == end_ || !walk_value(kNoFrame, 0)) return false;
    skip_white_space();
    if (p_ != end_) return false;
    finish(out);
    return true;
  }

 private:
  void skip_white_space() {
    while (p_ != end_ && is_white_space(*p_)) ++p_;
  }

  // After a member or element: true at its container's next entry (the
  // separator consumed), false at the close or at anything else (`closed`
  // tells which; the close is consumed).
  bool next_entry(char close, bool& closed) {
    skip_white_space();
    closed = false;
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      skip_white_space();
      return p_ != end_;  // a trailing comma fails at the entry's first byte
    }
    if (*p_ == close) {
      ++p_;
      closed = true;
    }
    return false;
  }

  // p_ at '{' of an object at nesting `level`. on_member(key) is called with
  // p_ at each member's value, which it consumes. With kNeedKeys false the
  // names are only checked, so escaped names are fine.
  template <bool kNeedKeys, class OnMember>
  bool scan_object(int level, OnMember&& on_member) {
    if (level > kMaxScanDepth) return false;
    ++p_;
    skip_white_space();
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (*p_ != '"') return false;
      std::string_view key;
      if (!scan_key<kNeedKeys>(key)) return false;
      skip_white_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_white_space();
      if (p_ == end_ || !on_member(key)) return false;
      bool closed;
      if (!next_entry('}', closed)) return closed;
    }
  }

  // p_ at '[' of an array at nesting `level`; on_element() consumes each.
  template <class OnElement>
  bool scan_array(int level, OnElement&& on_element) {
    if (level > kMaxScanDepth) return false;
    ++p_;
    skip_white_space();
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!on_element()) return false;
      bool closed;
      if (!next_entry(']', closed)) return closed;
    }
  }

  // The walk: arrays are walked element by element, objects are groups or
  // tool entries, everything else adds nothing. `level` is the nesting of
  // the value's container.
  bool walk_value(std::uint32_t frame, int level) {
    switch (*p_) {
      case '{':
        return walk_object(frame, level + 1);
      case '[':
        return scan_array(level + 1, [&] { return walk_value(frame, level + 1); });
      default:
        return skip_value(level);
    }
  }

  bool walk_object(std::uint32_t inherited, int level) {
    ObjectKeys keys;
    std::uint32_t frame = kNoFrame;  // made at the first "tools" array
    bool group = false;              // the last "tools" member is an array
    std::size_t records_mark = 0;
    std::size_t frames_mark = 0;
    const bool ok = scan_object<true>(level, [&](std::string_view name) {
      const KeyPlace key = classify_key(name);
      switch (key.role) {
        case KeyRole::Other:
          return skip_value(level);
        case KeyRole::Server:
          return read_text(keys.server[key.rank], level);
        case KeyRole::ServerDescription:
          return read_text(keys.server_description[key.rank], level);
        case KeyRole::Tool:
          return read_text(keys.tool[key.rank], level);
        case KeyRole::Description:
          return read_text(keys.description[key.rank], level);
        case KeyRole::ReadOnly:
          return read_flag(keys.read_only[key.rank], level);
        case KeyRole::Annotations:
          return read_annotations(keys.annotations_hint, level);
        case KeyRole::Tools:
          // A later "tools" member replaces an earlier one: what the
          // earlier array gave is dropped.
          if (group) {
            records_.truncate(records_mark);
            frames_.resize(frames_mark);
          }
          if (*p_ != '[') {
            group = false;
            return skip_value(level);
          }
          if (frame == kNoFrame) {
            frame = static_cast<std::uint32_t>(frames_.size());
            frames_.push_back(Frame{.parent = inherited, .server = {}, .server_description = {}});
          }
          group = true;
          records_mark = records_.size();
          frames_mark = frames_.size();
          return scan_array(level + 1, [&] { return walk_value(frame, level + 1); });
      }
      return false;
    });
    if (!ok) return false;
    if (group) {
      frames_[frame].server = first_of(keys.server);
      frames_[frame].server_description = first_of(keys.server_description);
      return true;
    }
    const Text tool = first_of(keys.tool);
    if (!tool) return true;
    const Text server = first_of(keys.server);
    if (!server && inherited == kNoFrame) return true;
    records_.push_back(RawRecord{.server = server,
                                 .server_description = first_of(keys.server_description),
                                 .tool = *tool,
                                 .description =
                                     first_of(keys.description).value_or(std::string_view()),
                                 .frame = inherited,
                                 .read_only = read_only_of(keys)});
    return true;
  }

  // A text member: a string, or an object whose last "value" member is one.
  bool read_text(Text& slot, int level) {
    slot = std::nullopt;
    if (*p_ == '"') {
      std::string_view text;
      if (!scan_string(&text)) return false;
      slot = usable(text);
      return true;
    }
    if (*p_ != '{') return skip_value(level);
    return scan_object<true>(level + 1, [&](std::string_view name) {
      if (name != kWrappedTextKey) return skip_value(level + 1);
      slot = std::nullopt;
      if (*p_ != '"') return skip_value(level + 1);
      std::string_view text;
      if (!scan_string(&text)) return false;
      slot = usable(text);
      return true;
    });
  }

  bool read_flag(Flag& slot, int level) {
    slot = Flag::None;
    if (*p_ == 't' && literal("true")) {
      slot = Flag::True;
      return true;
    }
    if (*p_ == 'f' && literal("false")) {
      slot = Flag::False;
      return true;
    }
    return skip_value(level);
  }

  bool read_annotations(Flag& hint, int level) {
    hint = Flag::None;
    if (*p_ != '{') return skip_value(level);
    return scan_object<true>(level + 1, [&](std::string_view name) {
      return name == kAnnotationsReadOnlyKey ? read_flag(hint, level + 1) : skip_value(level + 1);
    });
  }

  // Any value, checked and passed over.
  bool skip_value(int level) {
    switch (*p_) {
      case '"':
        return scan_string(nullptr);
      case '{':
        return scan_object<false>(level + 1, [&](std::string_view) { return skip_value(level + 1); });
      case '[':
        return scan_array(level + 1, [&] { return skip_value(level + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return skip_number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // The JSON number grammar. Integers of up to 300 digits always read (as
  // integers or finite doubles); a fraction or exponent is checked for a
  // finite double the way read_json converts it, else left to read_json.
  bool skip_number() {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return false;
    }
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return false;
    } else if (is_digit(*p_)) {
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
    } else {
      return false;
    }
    bool plain = p_ - digits <= 300;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
      plain = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      do ++p_;
      while (p_ != end_ && is_digit(*p_));
      plain = false;
    }
    if (plain) return true;
    double value = 0;
    const auto [end, status] = std::from_chars(start, p_, value);
    return status == std::errc() && end == p_ && std::isfinite(value);
  }

  // p_ at the quote of a member name. With kNeedKeys, a name with escapes
  // is not taken (such names are rare; read_json compares them decoded).
  template <bool kNeedKeys>
  bool scan_key(std::string_view& key) {
    const char* start = p_ + 1;
    const char* stop = find_string_special(start, end_);
    if (stop != end_ && *stop == '"') {
      key = std::string_view(start, static_cast<std::size_t>(stop - start));
      p_ = stop + 1;
      return true;
    }
    if constexpr (kNeedKeys) {
      return false;
    } else {
      return scan_string(nullptr);
    }
  }

  // p_ at an opening quote. Checks the string; `text`, when given, gets its
  // content: a view into the catalogue text, or a decoded copy kept in
  // decoded_ when the string has escapes.
  bool scan_string(std::string_view* text) {
    const char* start = p_ + 1;
    p_ = find_string_special(start, end_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      if (text) *text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    std::string* decoded = text ? &decoded_.emplace_back(start, p_) : nullptr;
    for (;;) {
      if (*p_ == '"') {
        ++p_;
        break;
      }
      if (*p_ != '\\' || !escape(decoded)) return false;  // or a raw control character
      const char* run = p_;
      p_ = find_string_special(p_, end_);
      if (p_ == end_) return false;
      if (decoded) decoded->append(run, p_);
    }
    if (text) *text = *decoded;
    return true;
  }

  // p_ at a backslash; decodes one escape (a surrogate pair as one).
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    char simple = 0;
    switch (*p_) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': {
        std::uint32_t unit;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          ++p_;
          std::uint32_t low;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, unit);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += simple;
    ++p_;
    return true;
  }

  // p_ at the 'u'; reads the four digits after it, leaving p_ after them.
  bool hex4(std::uint32_t& unit) {
    if (end_ - p_ < 5) return false;
    unit = 0;
    for (int i = 1; i <= 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return false;
      unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    p_ += 5;
    return true;
  }

  // Groups take what they do not name from the group around them (made
  // before them, so already settled); tools from their group.
  void finish(CatalogueBuilder& out) {
    for (Frame& frame : frames_) {
      if (frame.parent == kNoFrame) continue;
      const Frame& parent = frames_[frame.parent];
      if (!frame.server) frame.server = parent.server;
      if (!frame.server_description) frame.server_description = parent.server_description;
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const RawRecord& record = records_[i];
      Text server = record.server;
      Text server_description = record.server_description;
      if (record.frame != kNoFrame) {
        const Frame& frame = frames_[record.frame];
        if (!server) server = frame.server;
        if (!server_description) server_description = frame.server_description;
      }
      if (!server) continue;
      out.add(*server, record.tool, record.description, server_description, record.read_only);
    }
  }

  const char* p_;
  const char* end_;
  BlockArray<RawRecord> records_;
  std::vector<Frame> frames_;
  std::deque<std::string> decoded_;  // strings with escapes, decoded; never moved
};

}  // namespace

bool scan_catalogue(std::string_view text, CatalogueBuilder& out) { return Scanner(text).run(out); }

}  // namespace zarnic
