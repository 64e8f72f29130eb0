// The layout of a JsonValue's 16 bytes and of the blocks they point to, and
// the rules of the storage kinds: the JSON implementation's own (the value,
// the reader, the writer and the document), not part of json_value.h's API.
//
// The head word holds the kind in byte 0, the storage in byte 1 and the size
// in bytes 2 to 7; the payload word holds a scalar's bits or the block
// pointer. A short string keeps its length in byte 2 and its bytes from
// kShortStringOffset on, over the rest of both words.
//
// The storage kinds (detail::Storage), by who frees the block and how a
// copy treats it:
//
//   Inline    nothing to free; a copy copies the 16 bytes.
//   Owned     a heap block of the value's own, freed with it. A container
//             block starts with its capacity (one word before the first
//             element, so the pointer always points at the elements).
//   Shared    a block in a read arena that names its arena (the word before
//             the block); the value holds one reference on the arena. A
//             document's root, a share and the copies of either. A copy adds
//             a reference; the first change makes the container Owned.
//   Borrowed  a block in a read arena, inside a tree that a Shared value
//             holds. Reached only as const, through that value's lookups,
//             so never moved from or changed; a copy is a deep Owned copy.
//   Named     a Borrowed block that names its arena as a Shared one does:
//             the values directly inside a read root. A share of one holds
//             one more reference and makes it Shared (JsonObject::share); a plain
//             copy is still deep.
//
// Nothing here is thread-aware beyond the arena's atomic reference count.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "json/json_arena.h"
#include "json/json_value.h"

namespace zarnic::detail {

static_assert(static_cast<int>(Storage::Inline) == 0 && static_cast<int>(Storage::Named) == 4);

// Where a short string's bytes start in the head, and where its bytes from
// the payload word land when the two words are joined into one.
inline constexpr unsigned kShortStringShift = 8 * kShortStringOffset;
inline constexpr unsigned kShortStringTailShift = 64 - kShortStringShift;

inline constexpr std::size_t kShortStringCapacity = sizeof(Rep) - kShortStringOffset;

// The word in front of a container block that a value owns (its capacity),
// or of a block in an arena that names the arena (the arena's address).
inline constexpr std::size_t kBlockPrefixBytes = 8;

inline Rep block_rep(JsonKind kind, Storage storage, std::size_t size, void* block) {
  return make_rep(head_word(kind, storage, size), reinterpret_cast<std::uintptr_t>(block));
}

// `size` <= kShortStringCapacity. The bytes past the string are zero.
inline Rep short_string_rep(const char* data, std::size_t size) {
  Rep rep = scalar_rep(JsonKind::String, 0);
  auto* bytes = reinterpret_cast<unsigned char*>(&rep);
  bytes[kSizeByte] = static_cast<unsigned char>(size);
  if (size != 0) std::memcpy(bytes + kShortStringOffset, data, size);
  return rep;
}

// The same, when kShortStringCapacity bytes can be read at `data`: two word
// loads in place of a copy of unknown length. The bytes past the string
// are whatever followed it.
inline Rep short_string_rep_from_longer(const char* data, std::size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, data, 8);
    std::memcpy(&high, data + kShortStringCapacity - 8, 8);
    return make_rep(head_word(JsonKind::String, Storage::Inline, size) | low << kShortStringShift, high);
  } else {
    return short_string_rep(data, size);
  }
}

// Keys are ordered by their first eight bytes read as a big-endian number
// (zero past the key's end), then by the rest: most keys differ early, and
// one number comparison settles them.
inline constexpr std::uint64_t kPrefixMasks[9] = {
    0,
    0xFF00000000000000,
    0xFFFF000000000000,
    0xFFFFFF0000000000,
    0xFFFFFFFF00000000,
    0xFFFFFFFFFF000000,
    0xFFFFFFFFFFFF0000,
    0xFFFFFFFFFFFFFF00,
    0xFFFFFFFFFFFFFFFF,
};

// `word` holds the first eight bytes in memory order.
inline std::uint64_t prefix_from_word(std::uint64_t word, std::size_t size) {
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word & kPrefixMasks[size < 8 ? size : 8];
}

// `data` must have eight readable bytes.
inline std::uint64_t key_prefix(const char* data, std::size_t size) {
  std::uint64_t word;
  std::memcpy(&word, data, 8);
  return prefix_from_word(word, size);
}

// The prefix of a string Rep. A short key's bytes are taken from the Rep's
// two words, which may still be in registers.
inline std::uint64_t key_prefix(const Rep& rep) {
  if (rep.storage == Storage::Inline) {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t head;
      std::uint64_t payload;
      std::memcpy(&head, &rep, 8);
      std::memcpy(&payload, reinterpret_cast<const char*>(&rep) + 8, 8);
      return prefix_from_word(head >> kShortStringShift | payload << kShortStringTailShift,
                              short_size(rep));
    } else {
      return key_prefix(short_chars(rep), short_size(rep));
    }
  }
  // Longer keys have more than eight bytes.
  return key_prefix(static_cast<const char*>(rep.block), rep.size());
}

// Three-way order of two keys whose prefixes are equal: the bytes after
// the eighth, then the sizes.
inline int compare_key_tails(const char* a, std::size_t a_size, const char* b,
                             std::size_t b_size) {
  const std::size_t common = a_size < b_size ? a_size : b_size;
  if (common > 8) {
    if (int order = std::memcmp(a + 8, b + 8, common - 8); order != 0) return order;
  }
  return a_size == b_size ? 0 : (a_size < b_size ? -1 : 1);
}

// Three-way order of keys: unsigned bytes, a prefix first.
inline int compare_keys(const char* a, std::size_t a_size, std::uint64_t a_prefix, const char* b,
                        std::size_t b_size, std::uint64_t b_prefix) {
  if (a_prefix != b_prefix) return a_prefix < b_prefix ? -1 : 1;
  return compare_key_tails(a, a_size, b, b_size);
}

inline int compare_keys(const Rep& a, const Rep& b) {
  return compare_keys(string_data(a), string_size(a), key_prefix(a), string_data(b),
                      string_size(b), key_prefix(b));
}

// For keys from outside, which may not have eight readable bytes.
inline std::uint64_t outside_key_prefix(std::string_view key) {
  if (key.size() >= 8) return key_prefix(key.data(), 8);
  char padded[8] = {};
  if (!key.empty()) std::memcpy(padded, key.data(), key.size());
  return key_prefix(padded, key.size());
}

// Owned container blocks: `capacity` elements after the capacity word.
template <class T>
T* allocate_owned(std::size_t capacity) {
  char* raw = static_cast<char*>(::operator new(kBlockPrefixBytes + capacity * sizeof(T)));
  std::memcpy(raw, &capacity, sizeof capacity);
  return reinterpret_cast<T*>(raw + kBlockPrefixBytes);
}

inline std::size_t owned_capacity(const void* block) {
  std::size_t capacity;
  std::memcpy(&capacity, static_cast<const char*>(block) - kBlockPrefixBytes, sizeof capacity);
  return capacity;
}

inline void free_owned(void* block) { ::operator delete(static_cast<char*>(block) - kBlockPrefixBytes); }

// The arena that a Shared or Named block names.
inline Arena* arena_of(const void* block) {
  Arena* arena;
  std::memcpy(&arena, static_cast<const char*>(block) - kBlockPrefixBytes, sizeof arena);
  return arena;
}

// A block of `bytes` in the arena being built; `named` puts the arena's
// address in front of it (for the root's block and those directly inside
// the root).
inline void* allocate_in_arena(ArenaBuilder& arena, std::size_t bytes, bool named) {
  if (!named) return arena.allocate(bytes);
  char* block = static_cast<char*>(arena.allocate(bytes + kBlockPrefixBytes));
  Arena* owner = arena.arena();
  std::memcpy(block, &owner, sizeof owner);
  return block + kBlockPrefixBytes;
}

// The raw side, for the reader and the writer: values built from Reps, and
// the Rep of a value.
struct RepAccess {
  static const Rep& rep(const JsonValue& value) { return value.rep(); }
  static const Rep& key_rep(const JsonMember& member) { return member.key_.rep(); }
  // The reader's values: Inline, Borrowed or Named, and Shared at the root.
  static void construct(JsonValue* at, const Rep& rep) {
    ::new (static_cast<void*>(at)) JsonValue(AdoptTag{}, rep);
  }
  static void construct(JsonMember* at, const Rep& key, const Rep& value) {
    ::new (static_cast<void*>(at)) JsonMember(AdoptTag{}, key, value);
  }
  static JsonValue adopt(const Rep& rep) { return JsonValue(AdoptTag{}, rep); }
};

}  // namespace zarnic::detail
