/*
 * Copies, moves, compares and changes 16-byte JSON values whose content sits inline, in a heap
 * block of their own, or in a reference-counted read arena. Copying and releasing branch on the
 * storage in the Rep: Shared content costs one step of the arena's count, while an Owned container
 * is handled element by element. Changes to elements or members go through make_own_elements
 * first, so a shared tree's block is left untouched. Objects keep their members sorted by key
 * without duplicates, which both the binary search in lower_bound and the pairwise comparison rely
 * on.
 */
#include "json/json_value.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <variant>

#include "json/json_rep.h"
#include "json/sort_keeping_last.h"

namespace zarnic {
namespace detail {

// Reached through JsonValue::expect when the kind held is not the kind asked for.
void wrong_kind() { throw std::bad_variant_access(); }

}  // namespace detail

namespace {

using detail::Rep;
using detail::RepAccess;
using detail::Storage;

using detail::allocate_owned;
using detail::arena_of;
using detail::free_owned;
using detail::owned_capacity;

// Up to 13 bytes (16 less the 3 of kind, storage and length) stay inline; a 14-byte string gets a
// block. That block is bare characters with no capacity word in front, unlike a container's, so
// the two are freed differently.
Rep owned_string_rep(std::string_view text) {
  if (text.size() <= detail::kShortStringCapacity) {
    return detail::short_string_rep(text.data(), text.size());
  }
  void* chars = ::operator new(text.size());
  std::memcpy(chars, text.data(), text.size());
  return detail::block_rep(JsonKind::String, Storage::Owned, text.size(), chars);
}

int compare_member_keys(const JsonMember& a, const JsonMember& b) {
  return detail::compare_keys(RepAccess::key_rep(a), RepAccess::key_rep(b));
}

// What JsonArray and JsonObject do with their blocks, which differ only in
// the element (JsonValue or JsonMember) and the kind.

template <class Element>
void release_elements(const Rep& rep) noexcept {
  // Leaves `rep` as it was, so the caller must overwrite or abandon it. Inline has no block, and
  // Borrowed or Named blocks belong to a tree that another value holds.
  switch (rep.storage) {
    case Storage::Owned: {
      auto* items = static_cast<Element*>(rep.block);
      for (std::size_t i = 0, n = rep.size(); i < n; ++i) items[i].~Element();
      free_owned(items);
      break;
    }
    case Storage::Shared: arena_of(rep.block)->release(); break;
    default: break;
  }
}

// Owned copies of `n` elements, with room for `capacity`, counted as they
// are made, so that a failure part way frees what was made.
template <class Element>
Rep owned_copy(JsonKind kind, const Element* from, std::size_t n, std::size_t capacity) {
  // The size starts at 0 and follows the loop: if copying the third element throws, it is 2, and
  // exactly two elements are destroyed before the block is freed.
  auto* items = allocate_owned<Element>(capacity);
  Rep copy = detail::block_rep(kind, Storage::Owned, 0, items);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      ::new (&items[i]) Element(from[i]);
      copy.set_size(i + 1);
    }
  } catch (...) {
    release_elements<Element>(copy);
    throw;
  }
  return copy;
}

// Makes the elements of `rep` its own, with room for `capacity`. Shared
// elements are copied (which copies them deeply); owned ones move. Never
// reached for a Borrowed or Named container: those are only ever seen as
// const.
template <class Element>
void make_own_elements(Rep& rep, JsonKind kind, std::size_t capacity) {
  // An owned block with enough room stays put, so asking for less than the present capacity never
  // shrinks it.
  if (rep.storage == Storage::Owned && owned_capacity(rep.block) >= capacity) return;
  const std::size_t n = rep.size();
  capacity = std::max(capacity, n);
  if (rep.storage != Storage::Owned) {
    // The copy is finished before the old block is let go: a throw leaves `rep` unchanged, and the
    // release may free the arena being copied from.
    const Rep copy = owned_copy(kind, n == 0 ? nullptr : static_cast<const Element*>(rep.block), n, capacity);
    release_elements<Element>(rep);
    rep = copy;
    return;
  }
  // This allocation is the only step here that can throw, and it comes before the first element
  // moves.
  auto* items = allocate_owned<Element>(capacity);
  auto* old = static_cast<Element*>(rep.block);
  for (std::size_t i = 0; i < n; ++i) {
    ::new (&items[i]) Element(std::move(old[i]));
    old[i].~Element();
  }
  free_owned(old);
  rep = detail::block_rep(kind, Storage::Owned, n, items);
}

}  // namespace

// ---------------------------------------------------------------- JsonValue

JsonValue::JsonValue(std::string_view s) : plain_{owned_string_rep(s)} {}

void JsonValue::release() noexcept {
  switch (rep().kind) {
    case Kind::String:
      // String characters were allocated without a prefix, so the block pointer itself is deleted.
      // An owned container's block must go through free_owned instead.
      if (rep().storage == Storage::Owned) {
        ::operator delete(rep().block);
      } else if (rep().storage == Storage::Shared) {
        arena_of(rep().block)->release();
      }
      break;
    case Kind::Array: array_.~JsonArray(); break;
    case Kind::Object: object_.~JsonObject(); break;
    default: break;
  }
}

// Called with no union member started.
void JsonValue::copy_from(const JsonValue& other) {
  switch (other.rep().kind) {
    case Kind::String:
      if (other.rep().storage == Storage::Inline) {
        ::new (&plain_) detail::Plain{other.rep()};
      } else if (other.rep().storage == Storage::Shared) {
        // A string gets this storage from JsonObject::share. Owned, Borrowed and Named strings
        // take the last branch and get characters of their own.
        arena_of(other.rep().block)->retain();
        ::new (&plain_) detail::Plain{other.rep()};
      } else {
        ::new (&plain_) detail::Plain{owned_string_rep(detail::string_view_of(other.rep()))};
      }
      break;
    case Kind::Array: ::new (&array_) JsonArray(other.array_); break;
    case Kind::Object: ::new (&object_) JsonObject(other.object_); break;
    default: ::new (&plain_) detail::Plain{other.rep()}; break;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is made before the old content goes, so a failed copy changes nothing and `other` may
  // be a part of this value.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // Taken out first: `other` may live inside this value.
    JsonValue taken(std::move(other));
    if (rep().storage != Storage::Inline) release();
    adopt(taken.rep());
    // Both now hold the same block; without this, the destructor of `taken` would free it.
    taken.forget();
  }
  return *this;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // Numbers of different kinds are unequal even at the same value: unsigned 1 is not double 1.0.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null: return true;
    case JsonKind::Bool:
    case JsonKind::Unsigned:
    case JsonKind::Signed: return a.rep().bits == b.rep().bits;
    // Compared as doubles, not bits: 0.0 equals -0.0, and a NaN does not equal itself.
    case JsonKind::Double: return a.as_double() == b.as_double();
    case JsonKind::String: return a.as_string() == b.as_string();
    case JsonKind::Array: return a.array_ == b.array_;
    case JsonKind::Object: return a.object_ == b.object_;
  }
  return false;
}

// ---------------------------------------------------------------- JsonArray

JsonArray::JsonArray(std::initializer_list<JsonValue> items) : JsonArray() {
  if (items.size() == 0) return;
  // The delegated constructor has already finished, so if an append throws, the destructor runs
  // and frees what was added.
  make_own(items.size());
  for (const JsonValue& item : items) append(JsonValue(item));
}

JsonArray::JsonArray(const JsonArray& other) : JsonArray() {
  if (other.rep_.storage == Storage::Shared) {
    // The new reference is taken before the Rep is duplicated, since both destructors will give
    // one back.
    arena_of(other.rep_.block)->retain();
    rep_ = other.rep_;
  } else if (other.size() != 0) {
    copy_from(other);
  }
}

JsonArray::JsonArray(JsonArray&& other) noexcept
    : rep_(std::exchange(other.rep_, detail::empty_container_rep(JsonKind::Array))) {
  // Borrowed and Named values hold no reference of their own; a moved one could outlive its tree.
  assert(rep_.storage < Storage::Borrowed);
}

JsonArray& JsonArray::operator=(const JsonArray& other) {
  if (this != &other) *this = JsonArray(other);
  return *this;
}

JsonArray& JsonArray::operator=(JsonArray&& other) noexcept {
  if (this != &other) {
    // `other` may be an array nested in this one, so it is emptied first. After the swap, `taken`
    // frees the old elements.
    JsonArray taken(std::move(other));
    std::swap(rep_, taken.rep_);
  }
  return *this;
}

void JsonArray::release() noexcept { release_elements<JsonValue>(rep_); }

// Into an empty array.
void JsonArray::copy_from(const JsonArray& other) {
  // Overwrites the Rep without releasing it, which is why the array must be empty.
  rep_ = owned_copy(JsonKind::Array, other.data(), other.size(), other.size());
}

void JsonArray::make_own(std::size_t capacity) { make_own_elements<JsonValue>(rep_, JsonKind::Array, capacity); }

JsonValue& JsonArray::edit(std::size_t i) {
  // Does nothing when the block is already owned. `i` must be below size(); it is not checked.
  make_own(size());
  return static_cast<JsonValue*>(rep_.block)[i];
}

void JsonArray::reserve(std::size_t capacity) { make_own(capacity); }

void JsonArray::push_back(JsonValue value) { append(std::move(value)); }

// `value` must not be an element of this array, since growing moves the elements away before it is
// read. push_back and emplace_back pass a separate object.
JsonValue& JsonArray::append(JsonValue&& value) {
  const std::size_t n = size();
  if (rep_.storage != Storage::Owned || owned_capacity(rep_.block) == n) {
    // Capacity doubles from a minimum of 4: an empty array gets 4, then 8, then 16. A shared array
    // of 3 gets 6.
    make_own(std::max<std::size_t>(n * 2, 4));
  }
  JsonValue* slot = static_cast<JsonValue*>(rep_.block) + n;
  ::new (slot) JsonValue(std::move(value));
  rep_.set_size(n + 1);
  return *slot;
}

bool operator==(const JsonArray& a, const JsonArray& b) {
  if (a.size() != b.size()) return false;
  if (a.rep_.block == b.rep_.block) return true;
  return std::equal(a.begin(), a.end(), b.begin());
}

// --------------------------------------------------------------- JsonObject

JsonObject::JsonObject(const JsonObject& other) : JsonObject() {
  if (other.rep_.storage == Storage::Shared) {
    arena_of(other.rep_.block)->retain();
    rep_ = other.rep_;
  } else if (other.size() != 0) {
    copy_from(other);
  }
}

JsonObject::JsonObject(JsonObject&& other) noexcept
    : rep_(std::exchange(other.rep_, detail::empty_container_rep(JsonKind::Object))) {
  assert(rep_.storage < Storage::Borrowed);
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) *this = JsonObject(other);
  return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
  if (this != &other) {
    JsonObject taken(std::move(other));
    std::swap(rep_, taken.rep_);
  }
  return *this;
}

void JsonObject::release() noexcept { release_elements<JsonMember>(rep_); }

// Into an empty object.
void JsonObject::copy_from(const JsonObject& other) {
  rep_ = owned_copy(JsonKind::Object, other.begin(), other.size(), other.size());
}

void JsonObject::make_own(std::size_t capacity) { make_own_elements<JsonMember>(rep_, JsonKind::Object, capacity); }

JsonObject JsonObject::from_unsorted(std::vector<Member> members) {
  // Positions are sorted rather than members, which moves nothing.
  std::size_t small[kInsertionSortLimit];
  std::vector<std::size_t> large;
  std::span<std::size_t> order;
  if (members.size() <= kInsertionSortLimit) {
    order = std::span<std::size_t>(small, members.size());
  } else {
    large.resize(members.size());
    order = large;
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The first `kept` positions come out in key order, one per key. Members b=1, a=2, b=3 give
  // positions 1 and 2, so the object is a=2, b=3.
  const std::size_t kept = sort_keeping_last(order, [&members](std::size_t a, std::size_t b) {
    return compare_member_keys(members[a], members[b]);
  });
  JsonObject object;
  if (kept == 0) return object;
  object.make_own(kept);
  auto* out = static_cast<JsonMember*>(object.rep_.block);
  for (std::size_t i = 0; i < kept; ++i) {
    ::new (&out[i]) JsonMember(std::move(members[order[i]]));
    // Raised after each construction, so the object's destructor would see only finished members.
    object.rep_.set_size(i + 1);
  }
  return object;
}

std::size_t JsonObject::lower_bound(std::string_view key) const {
  // Computed once for the whole search; `key` may be shorter than the eight bytes that key_prefix
  // reads.
  const std::uint64_t prefix = detail::outside_key_prefix(key);
  const JsonMember* members = begin();
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    // With keys a, c, e and `key` d: middle 1 (c) is below, so low is 2; middle 2 (e) is not, so
    // high is 2 and the result is 2.
    const std::size_t middle = low + (high - low) / 2;
    const Rep& at = RepAccess::key_rep(members[middle]);
    if (detail::compare_keys(detail::string_data(at), detail::string_size(at),
                             detail::key_prefix(at), key.data(), key.size(), prefix) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  const std::size_t at = lower_bound(key);
  // The position may be size(), one past the last member, so it is checked before the member is
  // read.
  if (at != size() && begin()[at].key() == key) return &begin()[at].value();
  return nullptr;
}

JsonValue JsonObject::share(const JsonValue& value) {
  const Rep& rep = RepAccess::rep(value);
  // Only a Named block has its arena's address in front and is still unheld. A Shared value's
  // ordinary copy already adds a reference.
  if (rep.storage != Storage::Named) return value;
  arena_of(rep.block)->retain();
  return RepAccess::adopt(detail::block_rep(rep.kind, Storage::Shared, rep.size(), rep.block));
}

// `key` may be a view into this object's own keys, which making the members
// its own can free: the position is found first.
JsonValue* JsonObject::edit(std::string_view key) {
  const std::size_t at = lower_bound(key);
  if (at == size() || begin()[at].key() != key) return nullptr;
  // Reached only once the key is found, so a miss never copies a shared tree. Order and count are
  // kept, so `at` still holds.
  make_own(size());
  return &static_cast<JsonMember*>(rep_.block)[at].value();
}

void JsonObject::insert(std::string_view key, JsonValue value) {
  // The key is copied before anything changes: it may be a view into this
  // object.
  JsonMember member(key, std::move(value));
  // From here on the key is read from the copy, because make_own may free the characters the
  // caller's view points at.
  key = member.key();
  make_own(size());
  const std::size_t at = lower_bound(key);
  const std::size_t n = size();
  auto* members = static_cast<JsonMember*>(rep_.block);
  if (at != n && members[at].key() == key) {
    members[at].value() = std::move(member.value());
    return;
  }
  if (owned_capacity(rep_.block) == n) {
    // Growing moves the members to a new block, so the pointer is fetched again; `at` stays right.
    make_own(std::max<std::size_t>(n * 2, 4));
    members = static_cast<JsonMember*>(rep_.block);
  }
  if (at == n) {
    ::new (&members[n]) JsonMember(std::move(member));
  } else {
    ::new (&members[n]) JsonMember(std::move(members[n - 1]));
    // Runs from the end down so that no member is overwritten before it has moved. With n = 3 and
    // at = 1, slot 3 takes member 2, slot 2 takes member 1, and slot 1 the new one.
    for (std::size_t i = n - 1; i > at; --i) members[i] = std::move(members[i - 1]);
    members[at] = std::move(member);
  }
  rep_.set_size(n + 1);
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  if (a.rep_.block == b.rep_.block) return true;
  // Both sides are sorted by key, so comparing in step ignores the order of insertion.
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace zarnic
