// ToolField: one tool of one server, exposed as one top-level GraphQL field.
//
//   ToolField f{.server = "docs", .tool = "create_page", .description = "",
//               .field_name = "docs_create_page", .server_description = {},
//               .read_only = false};
//
// The texts are views: a ToolCatalogue keeps each of its records' texts (its
// own copies, never views into the catalogue text) in storage it owns, so
// its records live as long as the catalogue. A ToolField made by hand views
// whatever it was given, which must outlive it. Any thread may read it.
#pragma once

#include <optional>
#include <string_view>

namespace zarnic {

struct ToolField {
  std::string_view server;       // trimmed, never blank
  std::string_view tool;         // trimmed, never blank
  std::string_view description;  // trimmed; empty when there is none
  std::string_view field_name;   // sanitize_name(server) + "_" + sanitize_name(tool)
  std::optional<std::string_view> server_description;  // trimmed, own or inherited
  bool read_only = true;
};

}  // namespace zarnic
