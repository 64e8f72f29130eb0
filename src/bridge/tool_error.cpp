/*
 * Wraps a message in fixed JSON text, escaping only the message.
 */
#include "bridge/tool_error.h"

#include "json/json_writer.h"

namespace zarnic {

std::string tool_error_json(std::string_view message) {
  constexpr std::string_view kBefore = R"({"isError":true,"json":null,"text":)";
  std::string out;
  // The 3 covers two quotes and the brace; escapes may need more.
  out.reserve(kBefore.size() + message.size() + 3);
  out += kBefore;
  write_json_string(message, out);
  out += '}';
  return out;
}

}  // namespace zarnic
