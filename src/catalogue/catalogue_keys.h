// The member names a catalogue reading looks at, in one table: the aliases
// that give a tool's server, its server's description, its name, its
// description and its read-only flag, each group in order of precedence,
// and the names of the structure around them.
//
//   KeyPlace place = classify_key("server_id");  // {KeyRole::Server, rank 1}
//   for (const CatalogueKey& alias : keys_of(KeyRole::Tool)) object.find(alias.name);
//
// The walk over a parsed document and the one-pass scanner both read their
// rules from here, and so does the scanner's test generator. A new alias is
// one new line in the table, and one in fuzz/catalogue_read.dict, which
// tests/cpp/catalogue_keys_test.cpp holds to the table. Compile-time data;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

namespace zarnic {

enum class KeyRole : std::uint8_t {
  Server,             // the tool's server (or, on a group, its tools' server)
  ServerDescription,  // the server's description, kept on each of its tools
  Tool,               // the tool's own name
  Description,        // the tool's description
  ReadOnly,           // the read-only flag: the first boolean one wins
  Annotations,        // an object whose kAnnotationsReadOnlyKey is the flag's last resort
  Tools,              // an array makes the object a group of the entries in it
  Other,              // any other name: passed over
};

// A text member may also be an object whose member of this name is the text
// (one level of wrapping only).
inline constexpr std::string_view kWrappedTextKey = "value";
// The flag inside "annotations", read when no alias of KeyRole::ReadOnly
// gives one.
inline constexpr std::string_view kAnnotationsReadOnlyKey = "readOnlyHint";

struct CatalogueKey {
  std::string_view name;
  KeyRole role;
};

// Each role's names together, in order of precedence.
inline constexpr CatalogueKey kCatalogueKeys[] = {
    {"server", KeyRole::Server},
    {"server_id", KeyRole::Server},
    {"serverId", KeyRole::Server},
    {"server_name", KeyRole::Server},
    {"serverDescription", KeyRole::ServerDescription},
    {"server_description", KeyRole::ServerDescription},
    {"name", KeyRole::Tool},
    {"tool", KeyRole::Tool},
    {"tool_name", KeyRole::Tool},
    {"toolName", KeyRole::Tool},
    {"description", KeyRole::Description},
    {"readOnly", KeyRole::ReadOnly},
    {"read_only", KeyRole::ReadOnly},
    {"readOnlyHint", KeyRole::ReadOnly},
    {"annotations", KeyRole::Annotations},
    {"tools", KeyRole::Tools},
};

inline constexpr std::size_t kKeyRoles = static_cast<std::size_t>(KeyRole::Other);

// The role's entries, in order of precedence.
constexpr std::span<const CatalogueKey> keys_of(KeyRole role) {
  const std::span<const CatalogueKey> all(kCatalogueKeys);
  std::size_t first = 0;
  while (first < all.size() && all[first].role != role) ++first;
  std::size_t last = first;
  while (last < all.size() && all[last].role == role) ++last;
  return all.subspan(first, last - first);
}

// The name of a role that has one name only (asked of another role, the
// build fails).
consteval std::string_view key_name(KeyRole role) {
  if (keys_of(role).size() != 1) throw "this role has several names";
  return keys_of(role)[0].name;
}

// Where a member name stands: its role and, among the role's aliases, its
// precedence (0 first).
struct KeyPlace {
  KeyRole role = KeyRole::Other;
  std::uint8_t rank = 0;
};

namespace detail {

constexpr bool each_role_once_and_together() {
  std::size_t seen = 0;
  for (std::size_t role = 0; role < kKeyRoles; ++role) {
    const std::size_t count = keys_of(static_cast<KeyRole>(role)).size();
    if (count == 0) return false;
    seen += count;
  }
  for (std::size_t i = 0; i < std::size(kCatalogueKeys); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (kCatalogueKeys[i].name == kCatalogueKeys[j].name) return false;
    }
  }
  return seen == std::size(kCatalogueKeys);
}
static_assert(each_role_once_and_together(),
              "every role has its names, listed together, and no name is listed twice");

template <std::size_t I>
inline constexpr KeyPlace kPlaceOf = {
    kCatalogueKeys[I].role,
    static_cast<std::uint8_t>(&kCatalogueKeys[I] - keys_of(kCatalogueKeys[I].role).data())};

// Each comparison is against a constant, which the compiler checks by its
// size first and its bytes as a few whole words; the result fits a register.
template <std::size_t... I>
[[gnu::always_inline]] constexpr KeyPlace classify_key(std::string_view name, std::index_sequence<I...>) {
  KeyPlace found;
  (void)((name == kCatalogueKeys[I].name ? (found = kPlaceOf<I>, true) : false) || ...);
  return found;
}

}  // namespace detail

[[gnu::always_inline]] constexpr KeyPlace classify_key(std::string_view name) {
  return detail::classify_key(name, std::make_index_sequence<std::size(kCatalogueKeys)>());
}

// How many aliases the role has.
template <KeyRole Role>
inline constexpr std::size_t kAliasCount = keys_of(Role).size();

}  // namespace zarnic
