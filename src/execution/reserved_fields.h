// The fields the engine answers itself from its catalogue: "search" (one
// object per entry, in catalogue order) and "servers" (one object per server
// name, in byte order of the name, with tool and read-only counts).
//
//   JsonValue all = search_field(tools);
//
// Pure functions of the catalogue; any thread.
#pragma once

#include <string>

#include "catalogue/tool_catalogue.h"
#include "json/json_value.h"

namespace zarnic {

[[nodiscard]] JsonValue search_field(const ToolCatalogue& tools);
[[nodiscard]] JsonValue servers_field(const ToolCatalogue& tools);

// The same answers as JSON text, made once per catalogue and kept by it
// (ToolCatalogue::derived_text): repeated queries copy text instead of
// building and writing a value per tool.
[[nodiscard]] const std::string& search_field_json(const ToolCatalogue& tools);
[[nodiscard]] const std::string& servers_field_json(const ToolCatalogue& tools);

}  // namespace zarnic
