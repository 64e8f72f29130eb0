// The fields the engine answers itself from its catalogue: "search" (one
// object per entry, in catalogue order) and "servers" (one object per server
// name, in byte order of the name, with tool and read-only counts).
//
//   JsonValue all = search_field(tools);
//
// Pure functions of the catalogue; any thread.
#pragma once

#include "catalogue/tool_catalogue.h"
#include "json/json_value.h"

namespace zarnic {

[[nodiscard]] JsonValue search_field(const ToolCatalogue& tools);
[[nodiscard]] JsonValue servers_field(const ToolCatalogue& tools);

}  // namespace zarnic
