// ToolField: one tool of one server, exposed as one top-level GraphQL field.
//
//   ToolField f{.server = "docs", .tool = "create_page", .description = "",
//               .field_name = "docs_create_page", .server_description = {},
//               .read_only = false};
//
// A plain value: owns copies of its texts. Any thread may read it.
#pragma once

#include <optional>
#include <string>

namespace zarnic {

struct ToolField {
  std::string server;       // trimmed, never blank
  std::string tool;         // trimmed, never blank
  std::string description;  // trimmed; empty when there is none
  std::string field_name;   // sanitize_name(server) + "_" + sanitize_name(tool)
  std::optional<std::string> server_description;  // trimmed, own or inherited
  bool read_only = true;
};

}  // namespace zarnic
