#include "bridge/bridge_request.h"

#include "json/json_writer.h"

namespace zarnic {

std::string write_bridge_request(const BridgeRequest& request) {
  std::string out;
  out.reserve(96 + request.server.size() + request.tool.size());
  JsonRecordWriter(out)
      .member("request_id", request.request_id)
      .member("server", request.server)
      .member("tool", request.tool)
      .member("arguments", request.arguments)
      .member("operation", request.operation)
      .finish();
  return out;
}

}  // namespace zarnic
