// BridgeRequest: one tool call on its way to the host, and its JSON text.
//
//   BridgeRequest request{.request_id = "tool-call-7", .server = "docs", .tool = "search",
//                         .arguments = JsonValue(JsonObject()), .operation = "query"};
//   write_bridge_request(request)
//   // {"request_id":"tool-call-7","server":"docs","tool":"search","arguments":{},"operation":"query"}
//
// The text lists the members in declaration order, not sorted, with no white
// space; `arguments` is written as a JSON value (members sorted by key).
// Writing cannot fail. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "json/json_value.h"

namespace zarnic {

struct BridgeRequest {
  std::string request_id;  // "tool-call-" + the call's number
  std::string server;      // copy of the ToolField's server
  std::string tool;        // copy of the ToolField's tool
  JsonValue arguments;     // always an object
  std::string operation;   // "query" for a read-only tool, else "mutation"
  // Not part of the text: the run that sent it, so that an abandoned run's
  // requests can be withdrawn from the queue (0: a run never abandoned).
  std::uint64_t run = 0;
};

[[nodiscard]] std::string write_bridge_request(const BridgeRequest& request);
// The same, appended to `out`.
void write_bridge_request(const BridgeRequest& request, std::string& out);

}  // namespace zarnic
