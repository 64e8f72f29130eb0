// JsonValue: the one JSON value type of the engine.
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
// content and copy deeply.
//
// A value is a plain value: one thread at a time may change it; any number may
// read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarnic {

class JsonValue;

// Members sorted by key bytes (std::string compares as unsigned bytes, a
// prefix first), unique by key.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() = default;

  // Takes members in any order; of equal keys the last one stands. This is
  // how the reader builds objects: collect, then order once.
  static JsonObject from_unsorted(std::vector<Member> members);
  // The same, moving the members out of a range that the caller keeps (and
  // may then discard): the reader collects on a scratch stack, and this way
  // each member moves once, straight to its sorted place.
  static JsonObject from_unsorted_range(std::span<Member> members);

  // Inserts or replaces the member `key`.
  void insert(std::string key, JsonValue value);

  [[nodiscard]] const JsonValue* find(std::string_view key) const;
  [[nodiscard]] JsonValue* find(std::string_view key);

  // Defined below JsonValue: Member must be complete before any vector
  // member function is instantiated (clang instantiates eagerly).
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const std::vector<Member>& members() const;
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;

  friend bool operator==(const JsonObject&, const JsonObject&);

 private:
  std::vector<Member> members_;
};

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };
  using Array = std::vector<JsonValue>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(std::uint64_t n) : v_(n) {}
  explicit JsonValue(std::int64_t n) : v_(n) {}
  explicit JsonValue(double d) : v_(d) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(std::string_view s) : v_(std::string(s)) {}
  explicit JsonValue(const char* s) : v_(std::string(s)) {}
  explicit JsonValue(Array a) : v_(std::move(a)) {}
  explicit JsonValue(JsonObject o) : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }
  [[nodiscard]] bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Double;
  }

  // Accessors assume the kind has been checked.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_double() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
  [[nodiscard]] const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  [[nodiscard]] JsonObject& as_object() { return std::get<JsonObject>(v_); }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  // Index order is Kind's order.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               JsonObject>
      v_;
};

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline const std::vector<JsonObject::Member>& JsonObject::members() const { return members_; }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }

}  // namespace zarnic
