// SelectedField: one top-level field of a parsed GraphQL operation, as the
// executor needs it.
//
//   // "{ first: a(x: 1) }"
//   SelectedField{.response_key = "first", .name = "a", .arguments = {x: 1}}
//
// `response_key` is the alias, or a copy of the name when there is none; the
// arguments have their variables already substituted (an empty object when
// the field has no argument list). A plain value that owns its texts; one
// thread at a time may change it, any number may read it.
#pragma once

#include <string>

#include "json/json_value.h"

namespace zarnic {

struct SelectedField {
  std::string response_key;
  std::string name;
  JsonObject arguments;
};

}  // namespace zarnic
