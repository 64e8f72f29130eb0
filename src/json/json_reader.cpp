#include "json/json_reader.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/kept_memory.h"
#include "json/json_arena.h"
#include "json/json_cursor.h"
#include "json/json_document.h"
#include "json/json_rep.h"
#include "json/sort_keeping_last.h"

namespace zarnic {
namespace {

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
  JsonDecodeBuffer decoded;  // for strings with escapes

  // What one very large text needed is not kept for ever.
  void trim() {
    constexpr std::size_t kKeptBytes = kKeptReadStackBytes;
    if (values.capacity() * sizeof(Rep) > kKeptBytes) std::vector<Rep>().swap(values);
    if (members.capacity() * sizeof(MemberRep) > kKeptBytes) {
      std::vector<MemberRep>().swap(members);
    }
    decoded.trim(kKeptBytes);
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

// One read of one text: the tree built from what the cursor reads.
class Reader {
 public:
  Reader(std::string_view text, ReadScratch& scratch)
      : cursor_(text, scratch.decoded),
        arena_(expected_tree_bytes(text.size())),
        values_(scratch.values),
        members_(scratch.members) {
    values_.clear();
    members_.clear();
  }

  Result<JsonValue> run() {
    if (!cursor_.begin_text()) return fail(cursor_.error());
    const Rep root = parse_value();
    if (failed(root) || !cursor_.end_text()) return fail(cursor_.error());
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
  using Step = JsonCursor::Step;

  // Parsing functions return their value's Rep, or a Rep of the kind
  // JsonScalar::kFailed once the cursor has recorded the error; nothing is
  // read after it. Reps travel in registers this way, not through memory.
  static Rep failure() { return detail::make_rep(static_cast<std::uint64_t>(JsonScalar::kFailed), 0); }
  static bool failed(const Rep& rep) { return rep.kind == JsonScalar::kFailed; }

  Rep parse_value() {
    switch (cursor_.peek()) {
      case '{': return parse_object();
      case '[': return parse_array();
      case '"': return string_rep(cursor_.read_string());
      default: {
        // A failed scalar's kind is the failure mark.
        const JsonScalar scalar = cursor_.read_scalar();
        return detail::scalar_rep(scalar.kind, scalar.bits);
      }
    }
  }

  // Whether the value being read sits directly inside the root, whose
  // copies may share the tree (JsonObject::share); the root itself is
  // read at depth 0 and its content at depth 1.
  [[nodiscard]] bool at_depth_one() const { return cursor_.depth() == 1; }

  // A block for a value's content. The blocks that a copy may share name
  // their arena: the root's, and those of the values directly inside it.
  void* allocate_block(std::size_t bytes, bool named) {
    return detail::allocate_in_arena(arena_, bytes, named);
  }

  // A block's storage by the depth it was read at.
  static Storage storage_at(bool root, bool named) {
    return root ? Storage::Shared : (named ? Storage::Named : Storage::Borrowed);
  }

  // Elements gather on values_ above the entry height and move into an
  // exactly sized block at the end.
  Rep parse_array() {
    const std::size_t base = values_.size();
    Step step = cursor_.open_array();
    while (step == Step::Next) {
      const Rep element = parse_value();
      if (failed(element)) return element;
      values_.push_back(element);
      step = cursor_.next_element();
    }
    if (step == Step::Failed) return failure();
    const bool root = cursor_.depth() == 0;
    const bool named = root || at_depth_one();
    const std::size_t n = values_.size() - base;
    if (n == 0) return detail::empty_container_rep(JsonKind::Array);
    auto* items = static_cast<JsonValue*>(allocate_block(n * sizeof(JsonValue), named));
    const Rep* from = values_.data() + base;
    for (std::size_t i = 0; i < n; ++i) RepAccess::construct(&items[i], from[i]);
    values_.resize(base);
    return detail::block_rep(JsonKind::Array, storage_at(root, named), n, items);
  }

  // Members gather on members_ and are ordered once at the end. Out of
  // line: inlined into parse_value, as g++ chooses, it costs instructions
  // on indented text (bench/RESULTS.md, "One sort helper, one limit").
  [[gnu::noinline]] Rep parse_object() {
    const std::size_t base = members_.size();
    Step step = cursor_.open_object();
    while (step == Step::Next) {
      MemberRep member;
      member.key = string_rep(cursor_.read_key());
      if (failed(member.key)) return member.key;
      member.value = parse_value();
      if (failed(member.value)) return member.value;
      members_.push_back(member);
      step = cursor_.next_member();
    }
    if (step == Step::Failed) return failure();
    const bool root = cursor_.depth() == 0;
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
    return detail::block_rep(JsonKind::Object, storage_at(root, named), n, members);
  }

  // A string as read: short ones sit in the Rep, longer ones are copied
  // into the arena.
  Rep string_rep(const JsonString& s) {
    if (!s.ok()) return failure();
    if (s.size <= detail::kShortStringCapacity) {
      if (s.readable_end - s.data >= static_cast<std::ptrdiff_t>(detail::kShortStringCapacity)) {
        return detail::short_string_rep_from_longer(s.data, s.size);
      }
      return detail::short_string_rep(s.data, s.size);
    }
    const bool named = at_depth_one();
    auto* chars = static_cast<char*>(allocate_block((s.size + 7) & ~std::size_t{7}, named));
    std::memcpy(chars, s.data, s.size);
    return detail::block_rep(JsonKind::String, storage_at(false, named), s.size, chars);
  }

  JsonCursor cursor_;
  detail::ArenaBuilder arena_;
  std::vector<Rep>& values_;
  std::vector<MemberRep>& members_;
};

}  // namespace

Result<JsonValue> read_json(std::string_view text) {
  ReadScratch& scratch = t_scratch;
  Result<JsonValue> value = Reader(text, scratch).run();
  scratch.trim();
  return value;
}

Result<JsonDocument> read_json_document(std::string_view text) {
  Result<JsonValue> root = read_json(text);
  if (!root) return fail(std::move(root.error()));
  return JsonDocument(std::move(*root));
}

}  // namespace zarnic
