// run_query: runs one GraphQL operation against a catalogue and returns
// the response document text. Never fails: every problem before resolution
// is an error document, a failed tool call is that field's tool error value.
//
//   std::string document = run_query(tools, bridge, "{ __typename }", std::nullopt);
//   // {"data":{"__typename":"Query"},"errors":[]}
//
// Runs on the thread that drives it; its tool fields wait on the bridge
// without holding that thread. run_query drives a coroutine (block_on) only
// when some field goes through the bridge: fields resolved while the bridge
// is detached, and the reserved fields, are answered by plain calls. The
// catalogue is only read; the bridge is shared with host threads and guards
// itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async/interruption.h"
#include "bridge/call_bridge.h"
#include "catalogue/tool_catalogue.h"

namespace zarnic {

[[nodiscard]] std::string run_query(const ToolCatalogue& tools, CallBridge& bridge,
                                    std::string_view query,
                                    std::optional<std::string_view> variables_json);
// The same, writing the document into `out` (cleared first). Large
// documents cost mostly the first touch of the memory they are written
// into; a caller that keeps `out` for the next call reuses that memory.
//
// With `interruption`, a run that waits on the bridge asks it at intervals
// whether to give up (async/interruption.h). Giving up abandons the run: its
// calls leave the pending table (a later answer returns false), its
// requests still queued are withdrawn (the host never receives them), `out`
// is left empty and the result is false. Other runs are not affected.
[[nodiscard]] bool run_query(const ToolCatalogue& tools, CallBridge& bridge, std::string_view query,
                             std::optional<std::string_view> variables_json, std::string& out,
                             Interruption* interruption = nullptr);

}  // namespace zarnic
