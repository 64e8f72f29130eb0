// execute_query: runs one GraphQL operation against a catalogue and returns
// the response document text. Never fails: every problem before resolution
// is an error document, a failed tool call is that field's tool error value.
//
//   std::string document = block_on(execute_query(tools, bridge, "{ __typename }", std::nullopt));
//   // {"data":{"__typename":"Query"},"errors":[]}
//
// Runs on the thread that drives it (block_on); its tool fields wait on the
// bridge without holding that thread. The catalogue is only read; the bridge
// is shared with host threads and guards itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "bridge/call_bridge.h"
#include "catalogue/tool_catalogue.h"

namespace zarnic {

[[nodiscard]] Task<std::string> execute_query(const ToolCatalogue& tools, CallBridge& bridge,
                                              std::string_view query,
                                              std::optional<std::string_view> variables_json);

}  // namespace zarnic
