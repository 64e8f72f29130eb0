// JsonValue: the one JSON value type of the engine, with its two container
// kinds, JsonArray and JsonObject.
//
//   JsonObject args;
//   args.insert("limit", JsonValue(std::uint64_t{10}));
//   JsonValue value(std::move(args));
//   if (const JsonValue* limit = value.as_object().find("limit")) ...
//
// A number is exactly one of an unsigned 64-bit integer, a signed 64-bit
// integer (the reader uses it only for negatives) or a double. Object members
// are kept sorted by the UTF-8 bytes of their keys, one member per key: a
// later insert under an existing key replaces the value. Values own their
// content and copy deeply, as far as anyone can tell (see below).
//
// Every value is 16 bytes. Scalars, strings of up to 13 bytes and empty
// containers sit inside it; anything larger is a block it points to. A value
// built in code owns its blocks one by one. A tree from read_json lives in
// one arena instead (a JsonDocument, json_document.h), which the root holds
// a reference to: such a tree never changes, so copying its root only adds
// a reference, and the first change to a container (insert, push_back, edit)
// first gives that container a private deep copy. Lookups (find,
// operator[]) never change anything, so references they give stay valid
// until the next change. Values inside a read tree are reached through
// const references only, so none is ever moved from; copying one copies it
// deeply, except that the values directly inside the root may be shared
// with the tree instead (JsonObject::share, JsonDocument::share): that is
// how a GraphQL variable referenced many times costs one reference per use,
// not one copy. How the 16 bytes and the blocks are laid out is the JSON
// implementation's own business (json_rep.h).
//
// A value is a plain value: one thread at a time may change it; any number may
// read it. Values that share a read tree may be used on different threads at
// once: the tree itself never changes and its reference count is atomic.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarnic {

enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

class JsonValue;
class JsonMember;
class JsonArray;
class JsonObject;

namespace detail {

struct RepAccess;

// Where the content of a value is: Inline in its 16 bytes, or in a block it
// points to, whose kinds and rules are the JSON implementation's own
// (json_rep.h). Only Inline matters here: such a value has nothing to free.
// A value that holds its block is Inline, Owned or Shared; the two kinds
// from Borrowed on sit inside a read tree.
enum class Storage : std::uint8_t { Inline, Owned, Shared, Borrowed, Named };

// As much of the 16 bytes as the inline accessors below read (json_rep.h
// describes them whole): the head word holds the kind in byte 0, the
// storage in byte 1 and the size in bytes 2 to 7, or a short string's
// length in byte 2 and its bytes from kShortStringOffset on.
inline constexpr unsigned kStorageShift = 8;
inline constexpr std::size_t kSizeByte = 2;
inline constexpr std::size_t kShortStringOffset = kSizeByte + 1;
inline constexpr unsigned kSizeShift = 8 * kSizeByte;
// The 16 bytes of every value.
struct Rep {
  JsonKind kind;
  Storage storage;
  std::uint16_t size_low;  // the size's low kSizeLowBits bits; size_high the rest
  std::uint32_t size_high;
  union {
    std::uint64_t bits;  // bool, integers, double
    void* block;         // characters, elements or members
  };

  [[nodiscard]] std::size_t size() const {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t head;
      std::memcpy(&head, this, sizeof head);
      return head >> kSizeShift;
    } else {
      return size_low | (static_cast<std::size_t>(size_high) << kSizeLowBits);
    }
  }
  void set_size(std::size_t n) {
    size_low = static_cast<std::uint16_t>(n);
    size_high = static_cast<std::uint32_t>(n >> kSizeLowBits);
  }

  static constexpr unsigned kSizeLowBits = 16;
};
static_assert(sizeof(Rep) == 16 && std::is_trivially_copyable_v<Rep>);
static_assert(offsetof(Rep, storage) * 8 == kStorageShift && offsetof(Rep, size_low) == kSizeByte);

inline const char* short_chars(const Rep& rep) {
  return reinterpret_cast<const char*>(&rep) + kShortStringOffset;
}
inline std::size_t short_size(const Rep& rep) {
  return reinterpret_cast<const unsigned char*>(&rep)[kSizeByte];
}
inline const char* string_data(const Rep& rep) {
  return rep.storage == Storage::Inline ? short_chars(rep) : static_cast<const char*>(rep.block);
}
inline std::size_t string_size(const Rep& rep) {
  return rep.storage == Storage::Inline ? short_size(rep) : rep.size();
}
inline std::string_view string_view_of(const Rep& rep) { return {string_data(rep), string_size(rep)}; }

// Reps are made whole, from two words, rather than field by field: a Rep
// written in small pieces and then copied as a whole stalls the copy until
// the pieces reach the cache.
inline Rep make_rep(std::uint64_t head, std::uint64_t payload) {
  Rep rep;
  std::memcpy(&rep, &head, sizeof head);
  std::memcpy(reinterpret_cast<char*>(&rep) + sizeof head, &payload, sizeof payload);
  return rep;
}

// The first word of a Rep: kind, storage and size.
inline std::uint64_t head_word(JsonKind kind, Storage storage, std::size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint64_t>(kind) | static_cast<std::uint64_t>(storage) << kStorageShift |
           static_cast<std::uint64_t>(size) << kSizeShift;
  } else {
    Rep rep;
    rep.kind = kind;
    rep.storage = storage;
    rep.set_size(size);
    std::uint64_t head;
    std::memcpy(&head, &rep, sizeof head);
    return head;
  }
}

inline Rep scalar_rep(JsonKind kind, std::uint64_t bits) {
  return make_rep(head_word(kind, Storage::Inline, 0), bits);
}

inline Rep empty_container_rep(JsonKind kind) { return scalar_rep(kind, 0); }

struct Plain {
  Rep rep;
};

struct AdoptTag {};

[[noreturn]] void wrong_kind();

}  // namespace detail

class JsonArray {
 public:
  using value_type = JsonValue;
  using const_iterator = const JsonValue*;
  using iterator = const JsonValue*;  // changes go through edit and push_back

  JsonArray() noexcept : rep_(detail::empty_container_rep(JsonKind::Array)) {}
  JsonArray(std::initializer_list<JsonValue> items);
  JsonArray(const JsonArray& other);
  // Moves take the block as it is: values inside a read tree, which do not
  // hold their block, are reachable as const only and so never moved from.
  JsonArray(JsonArray&& other) noexcept;
  JsonArray& operator=(const JsonArray& other);
  JsonArray& operator=(JsonArray&& other) noexcept;
  ~JsonArray() {
    if (rep_.storage != detail::Storage::Inline) release();
  }

  [[nodiscard]] std::size_t size() const { return rep_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // Defined below JsonValue, which must be complete for them.
  [[nodiscard]] const JsonValue* data() const;
  [[nodiscard]] const JsonValue* begin() const;
  [[nodiscard]] const JsonValue* end() const;
  [[nodiscard]] const JsonValue& operator[](std::size_t i) const;
  [[nodiscard]] const JsonValue& front() const;
  [[nodiscard]] const JsonValue& back() const;

  // Changes. Each first makes the elements this array's own, which ends
  // references into them taken before.
  //
  // Element `i`, to change.
  [[nodiscard]] JsonValue& edit(std::size_t i);
  void reserve(std::size_t capacity);
  void push_back(JsonValue value);
  template <class... Args>
  JsonValue& emplace_back(Args&&... args);

  friend bool operator==(const JsonArray& a, const JsonArray& b);

 private:
  friend class JsonValue;
  friend struct detail::RepAccess;
  JsonArray(detail::AdoptTag, const detail::Rep& rep) noexcept : rep_(rep) {}
  void release() noexcept;
  void copy_from(const JsonArray& other);
  void make_own(std::size_t capacity);
  JsonValue& append(JsonValue&& value);

  detail::Rep rep_;
};

class JsonObject {
 public:
  using Member = JsonMember;
  using const_iterator = const JsonMember*;
  using iterator = const JsonMember*;

  JsonObject() noexcept : rep_(detail::empty_container_rep(JsonKind::Object)) {}
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;  // as JsonArray's
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject() {
    if (rep_.storage != detail::Storage::Inline) release();
  }

  // Takes members in any order; of equal keys the last one stands.
  static JsonObject from_unsorted(std::vector<Member> members);

  [[nodiscard]] const JsonValue* find(std::string_view key) const;

  // A copy of `value`. When `value` sits directly inside a read tree's root
  // (as find on the root gives it), the copy shares the tree: one more
  // reference on its arena, nothing copied, however large the value. Any
  // other value is copied as ever.
  [[nodiscard]] static JsonValue share(const JsonValue& value);

  // Changes. Each first makes the members this object's own, which ends
  // references into them taken before.
  //
  // Inserts or replaces the member `key`.
  void insert(std::string_view key, JsonValue value);
  // The value of the member `key`, to change; nullptr when there is none.
  [[nodiscard]] JsonValue* edit(std::string_view key);

  [[nodiscard]] std::size_t size() const { return rep_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::span<const Member> members() const;
  [[nodiscard]] const Member* begin() const;
  [[nodiscard]] const Member* end() const;

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  friend class JsonValue;
  friend struct detail::RepAccess;
  JsonObject(detail::AdoptTag, const detail::Rep& rep) noexcept : rep_(rep) {}
  void release() noexcept;
  void copy_from(const JsonObject& other);
  void make_own(std::size_t capacity);
  // Position of the first member whose key is not below `key`.
  [[nodiscard]] std::size_t lower_bound(std::string_view key) const;

  detail::Rep rep_;
};

class JsonValue {
 public:
  using Kind = JsonKind;
  using Array = JsonArray;

  JsonValue() noexcept : plain_{detail::scalar_rep(Kind::Null, 0)} {}
  JsonValue(std::nullptr_t) noexcept : JsonValue() {}
  explicit JsonValue(bool b) noexcept : plain_{detail::scalar_rep(Kind::Bool, b ? 1 : 0)} {}
  explicit JsonValue(std::uint64_t n) noexcept : plain_{detail::scalar_rep(Kind::Unsigned, n)} {}
  explicit JsonValue(std::int64_t n) noexcept
      : plain_{detail::scalar_rep(Kind::Signed, static_cast<std::uint64_t>(n))} {}
  explicit JsonValue(double d) noexcept
      : plain_{detail::scalar_rep(Kind::Double, std::bit_cast<std::uint64_t>(d))} {}
  explicit JsonValue(std::string_view s);
  explicit JsonValue(const char* s) : JsonValue(std::string_view(s)) {}
  explicit JsonValue(JsonArray a) noexcept : array_(std::move(a)) {}
  explicit JsonValue(JsonObject o) noexcept : object_(std::move(o)) {}

  JsonValue(const JsonValue& other) {
    if (other.rep().storage == detail::Storage::Inline) {
      adopt(other.rep());
    } else {
      copy_from(other);
    }
  }
  // As JsonArray's.
  JsonValue(JsonValue&& other) noexcept {
    assert(other.rep().storage < detail::Storage::Borrowed);
    adopt(other.rep());
    other.forget();
  }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (rep().storage != detail::Storage::Inline) release();
  }

  [[nodiscard]] Kind kind() const { return rep().kind; }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }
  [[nodiscard]] bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Double;
  }

  // Accessors expect the kind to have been checked; another kind throws
  // std::bad_variant_access.
  [[nodiscard]] bool as_bool() const { return expect(Kind::Bool).bits != 0; }
  [[nodiscard]] std::uint64_t as_unsigned() const { return expect(Kind::Unsigned).bits; }
  [[nodiscard]] std::int64_t as_signed() const {
    return static_cast<std::int64_t>(expect(Kind::Signed).bits);
  }
  [[nodiscard]] double as_double() const {
    return std::bit_cast<double>(expect(Kind::Double).bits);
  }
  // A view into this value, valid while it lives unchanged.
  [[nodiscard]] std::string_view as_string() const {
    return detail::string_view_of(expect(Kind::String));
  }
  [[nodiscard]] const JsonArray& as_array() const {
    expect(Kind::Array);
    return array_;
  }
  [[nodiscard]] JsonArray& as_array() {
    expect(Kind::Array);
    return array_;
  }
  [[nodiscard]] const JsonObject& as_object() const {
    expect(Kind::Object);
    return object_;
  }
  [[nodiscard]] JsonObject& as_object() {
    expect(Kind::Object);
    return object_;
  }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend class JsonMember;
  friend struct detail::RepAccess;
  JsonValue(detail::AdoptTag, const detail::Rep& rep) noexcept { adopt(rep); }

  // Every member of the union begins with the Rep, so it may be read
  // through plain_ whichever member is active.
  [[nodiscard]] const detail::Rep& rep() const { return plain_.rep; }
  const detail::Rep& expect(Kind kind) const {
    if (rep().kind != kind) detail::wrong_kind();
    return rep();
  }
  // Starts the union member that `rep` describes, holding exactly it.
  void adopt(const detail::Rep& rep) noexcept {
    switch (rep.kind) {
      case Kind::Array: ::new (&array_) JsonArray(detail::AdoptTag{}, rep); break;
      case Kind::Object: ::new (&object_) JsonObject(detail::AdoptTag{}, rep); break;
      default: ::new (&plain_) detail::Plain{rep}; break;
    }
  }
  // Becomes null without freeing anything: the content has moved on.
  void forget() noexcept { ::new (&plain_) detail::Plain{detail::scalar_rep(Kind::Null, 0)}; }
  void release() noexcept;
  void copy_from(const JsonValue& other);

  union {
    detail::Plain plain_;
    JsonObject object_;
    JsonArray array_;
  };
};
static_assert(sizeof(JsonValue) == 16);

// One object member: a key and its value. Structured bindings give the key
// as a std::string_view: `for (const auto& [key, value] : object)`.
class JsonMember {
 public:
  JsonMember(std::string_view key, JsonValue value) : key_(key), value_(std::move(value)) {}

  [[nodiscard]] std::string_view key() const { return key_.as_string(); }
  [[nodiscard]] const JsonValue& value() const { return value_; }
  [[nodiscard]] JsonValue& value() { return value_; }

  template <std::size_t I>
  [[nodiscard]] decltype(auto) get() const {
    if constexpr (I == 0) {
      return key();
    } else {
      return (value_);
    }
  }

  friend bool operator==(const JsonMember& a, const JsonMember& b) = default;

 private:
  friend class JsonObject;
  friend struct detail::RepAccess;
  JsonMember(detail::AdoptTag, const detail::Rep& key, const detail::Rep& value) noexcept
      : key_(detail::AdoptTag{}, key), value_(detail::AdoptTag{}, value) {}

  JsonValue key_;  // always a string
  JsonValue value_;
};
static_assert(sizeof(JsonMember) == 32);

inline const JsonValue* JsonArray::data() const { return static_cast<const JsonValue*>(rep_.block); }
inline const JsonValue* JsonArray::begin() const { return data(); }
inline const JsonValue* JsonArray::end() const { return data() + size(); }
inline const JsonValue& JsonArray::operator[](std::size_t i) const { return data()[i]; }
inline const JsonValue& JsonArray::front() const { return data()[0]; }
inline const JsonValue& JsonArray::back() const { return data()[size() - 1]; }

template <class... Args>
JsonValue& JsonArray::emplace_back(Args&&... args) {
  return append(JsonValue(std::forward<Args>(args)...));
}

inline std::span<const JsonMember> JsonObject::members() const {
  return {static_cast<const JsonMember*>(rep_.block), size()};
}
inline const JsonMember* JsonObject::begin() const {
  return static_cast<const JsonMember*>(rep_.block);
}
inline const JsonMember* JsonObject::end() const { return begin() + size(); }

}  // namespace zarnic

template <>
struct std::tuple_size<zarnic::JsonMember> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, zarnic::JsonMember> {
  using type = std::string_view;
};
template <>
struct std::tuple_element<1, zarnic::JsonMember> {
  using type = const zarnic::JsonValue;
};
