// SelectedField: one top-level field of a parsed GraphQL operation, as the
// executor needs it.
//
//   // "{ first: a(x: 1) }"
//   SelectedField{.response_key = "first", .name = "a", .arguments = {x: 1}}
//
// `response_key` is the alias, or the name when there is none; both are
// views into the query text, which must outlive the field (names are
// GraphQL names, taken from the text as they stand). The arguments have
// their variables already substituted (an empty object when the field has
// no argument list) and are the field's own. One thread at a time may
// change it, any number may read it.
#pragma once

#include <string_view>

#include "json/json_value.h"

namespace zarnic {

struct SelectedField {
  std::string_view response_key;
  std::string_view name;
  JsonObject arguments;
};

}  // namespace zarnic
