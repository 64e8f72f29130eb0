#include "bridge/bridge_request.h"

#include "json/json_writer.h"

namespace zarnic {

std::string write_bridge_request(const BridgeRequest& request) {
  // The member names are fixed texts that need no escaping, so they are
  // written as they stand; the host takes one of these texts per call.
  std::string out;
  out.reserve(80 + request.request_id.size() + request.server.size() + request.tool.size() +
              request.operation.size());
  out += R"({"request_id":)";
  write_json_string(request.request_id, out);
  out += R"(,"server":)";
  write_json_string(request.server, out);
  out += R"(,"tool":)";
  write_json_string(request.tool, out);
  out += R"(,"arguments":)";
  write_json(request.arguments, out);
  out += R"(,"operation":)";
  write_json_string(request.operation, out);
  out += '}';
  return out;
}

}  // namespace zarnic
