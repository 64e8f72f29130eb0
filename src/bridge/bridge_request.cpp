#include "bridge/bridge_request.h"

#include "json/json_writer.h"

namespace zarnic {

std::string write_bridge_request(const BridgeRequest& request) {
  std::string out;
  write_bridge_request(request, out);
  return out;
}

void write_bridge_request(const BridgeRequest& request, std::string& out) {
  // The member names are fixed texts that need no escaping, so they are
  // written as they stand; the host takes one of these texts per call.
  out.reserve(out.size() + 80 + request.request_id.size() + request.server.size() + request.tool.size() +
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
}

}  // namespace zarnic
