#include "catalogue/catalogue_scanner.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "catalogue/catalogue_keys.h"
#include "common/memory_block.h"
#include "common/text_trim.h"
#include "json/json_cursor.h"

namespace zarnic {
namespace {

constexpr std::uint32_t kNoFrame = UINT32_MAX;

// A usable text: trimmed and not blank; empty when the member gives none.
using Text = std::optional<std::string_view>;

enum class Flag : std::int8_t { None, False, True };

// The roles whose members are texts, which come first in KeyRole.
constexpr bool is_text_role(KeyRole role) { return role <= KeyRole::Description; }
static_assert(is_text_role(KeyRole::Server) && is_text_role(KeyRole::ServerDescription) &&
              is_text_role(KeyRole::Tool) && !is_text_role(KeyRole::ReadOnly));

// Where each role's names start in kCatalogueKeys.
constexpr auto kRoleOffsets = [] {
  std::array<std::size_t, kKeyRoles> offsets{};
  for (std::size_t role = 0; role < kKeyRoles; ++role) {
    offsets[role] = static_cast<std::size_t>(keys_of(static_cast<KeyRole>(role)).data() - kCatalogueKeys);
  }
  return offsets;
}();

// The text roles' names come first in kCatalogueKeys, so that their places
// there number the text slots.
constexpr std::size_t kTextSlots = kRoleOffsets[static_cast<std::size_t>(KeyRole::ReadOnly)];
static_assert(kRoleOffsets[static_cast<std::size_t>(KeyRole::Description)] +
                      keys_of(KeyRole::Description).size() == kTextSlots &&
                  kRoleOffsets[static_cast<std::size_t>(KeyRole::Server)] == 0,
              "the text roles' names come first");

constexpr std::size_t text_slot(KeyPlace place) {
  return kRoleOffsets[static_cast<std::size_t>(place.role)] + place.rank;
}

// What one object says, each key by its last member, as the parsed
// document would hold it: the texts by their name's place in
// kCatalogueKeys, the flags by their alias's rank.
struct ObjectKeys {
  std::array<Text, kTextSlots> texts;
  std::array<Flag, kAliasCount<KeyRole::ReadOnly>> read_only{};  // Flag::None
  Flag annotations_hint = Flag::None;

  // The role's first usable text, by precedence.
  template <KeyRole Role>
  [[nodiscard]] Text first_of() const {
    constexpr std::size_t kFirst = text_slot({Role, 0});
    for (std::size_t i = kFirst; i < kFirst + kAliasCount<Role>; ++i) {
      if (texts[i]) return texts[i];
    }
    return std::nullopt;
  }
};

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

// Reads the text through a JsonCursor, which checks it and keeps the
// position; the scanner keeps only what the catalogue needs. Every reader
// returns false once the cursor has failed, and the scan stops.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : cursor_(text, decode_buffer_), records_(text.size() / 128 + 16) {}

  bool run(CatalogueBuilder& out) {
    if (!cursor_.begin_text() || !walk_value(kNoFrame) || !cursor_.end_text()) return false;
    finish(out);
    return true;
  }

  [[nodiscard]] std::string error() const { return cursor_.error(); }

 private:
  // The walk: arrays are walked element by element, objects are groups or
  // tool entries, everything else adds nothing.
  bool walk_value(std::uint32_t frame) {
    switch (cursor_.peek()) {
      case '{': return walk_object(frame);
      case '[': return cursor_.for_each_element([&] { return walk_value(frame); });
      default: return cursor_.skip_value();
    }
  }

  bool walk_object(std::uint32_t inherited) {
    ObjectKeys keys;
    std::uint32_t frame = kNoFrame;  // made at the first "tools" array
    bool group = false;              // the last "tools" member is an array
    std::size_t records_mark = 0;
    std::size_t frames_mark = 0;
    const bool ok = cursor_.for_each_member([&](std::string_view name) {
      // Five ways, tested one by one (a switch over the roles became a jump
      // table through which every member passes, an indirect branch that
      // the processor mispredicts often: bench/RESULTS.md, "One JSON
      // grammar").
      const KeyPlace key = classify_key(name);
      if (key.role == KeyRole::Other) return cursor_.skip_value();
      if (is_text_role(key.role)) return read_text(keys.texts[text_slot(key)]);
      if (key.role == KeyRole::ReadOnly) return read_flag(keys.read_only[key.rank]);
      if (key.role == KeyRole::Annotations) return read_annotations(keys.annotations_hint);
      static_assert(kKeyRoles == 7, "a new role needs its own test above");
      // KeyRole::Tools. A later "tools" member replaces an earlier one: what
      // the earlier array gave is dropped.
      if (group) {
        records_.truncate(records_mark);
        frames_.resize(frames_mark);
      }
      if (cursor_.peek() != '[') {
        group = false;
        return cursor_.skip_value();
      }
      if (frame == kNoFrame) {
        frame = static_cast<std::uint32_t>(frames_.size());
        frames_.push_back(Frame{.parent = inherited, .server = {}, .server_description = {}});
      }
      group = true;
      records_mark = records_.size();
      frames_mark = frames_.size();
      return cursor_.for_each_element([&] { return walk_value(frame); });
    });
    if (!ok) return false;
    if (group) {
      frames_[frame].server = keys.first_of<KeyRole::Server>();
      frames_[frame].server_description = keys.first_of<KeyRole::ServerDescription>();
      return true;
    }
    const Text tool = keys.first_of<KeyRole::Tool>();
    if (!tool) return true;
    const Text server = keys.first_of<KeyRole::Server>();
    if (!server && inherited == kNoFrame) return true;
    records_.push_back(RawRecord{.server = server,
                                 .server_description = keys.first_of<KeyRole::ServerDescription>(),
                                 .tool = *tool,
                                 .description =
                                     keys.first_of<KeyRole::Description>().value_or(std::string_view()),
                                 .frame = inherited,
                                 .read_only = read_only_of(keys)});
    return true;
  }

  // A text member: a string, or an object whose last "value" member is one.
  bool read_text(Text& slot) {
    slot = std::nullopt;
    if (cursor_.peek() == '"') return read_string(slot);
    if (cursor_.peek() != '{') return cursor_.skip_value();
    return cursor_.for_each_member([&](std::string_view name) {
      if (name != kWrappedTextKey) return cursor_.skip_value();
      slot = std::nullopt;
      return cursor_.peek() == '"' ? read_string(slot) : cursor_.skip_value();
    });
  }

  // At a string: its usable text, which must live as long as the records.
  bool read_string(Text& slot) {
    const JsonString text = cursor_.read_string();
    if (!text.ok()) return false;
    if (cursor_.in_text(text)) {
      slot = usable(text.view());
    } else {
      slot = usable(decoded_.emplace_back(text.view()));
    }
    return true;
  }

  bool read_flag(Flag& slot) {
    slot = Flag::None;
    switch (cursor_.peek()) {
      case '{':
      case '[':
      case '"': return cursor_.skip_value();
      default: {
        const JsonScalar scalar = cursor_.read_scalar();
        if (scalar.kind == JsonKind::Bool) slot = scalar.bits != 0 ? Flag::True : Flag::False;
        return scalar.ok();
      }
    }
  }

  bool read_annotations(Flag& hint) {
    hint = Flag::None;
    if (cursor_.peek() != '{') return cursor_.skip_value();
    return cursor_.for_each_member([&](std::string_view name) {
      return name == kAnnotationsReadOnlyKey ? read_flag(hint) : cursor_.skip_value();
    });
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

  JsonDecodeBuffer decode_buffer_;
  JsonCursor cursor_;
  BlockArray<RawRecord> records_;
  std::vector<Frame> frames_;
  std::deque<std::string> decoded_;  // texts with escapes, decoded; never moved
};

}  // namespace

bool scan_catalogue(std::string_view text, CatalogueBuilder& out, std::string* error) {
  Scanner scanner(text);
  if (scanner.run(out)) return true;
  if (error) *error = scanner.error();
  return false;
}

}  // namespace zarnic
