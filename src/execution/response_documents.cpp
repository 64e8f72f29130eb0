#include "execution/response_documents.h"

#include "json/json_writer.h"
#include "json/result.h"

namespace zarnic {
namespace {
constexpr std::string_view kStubText = "SchemaEngine stub resolved {}.{} but CallBridge is not wired yet";
}  // namespace

std::string success_response_json(JsonValue data) {
  std::string out;
  out.reserve(64);
  JsonRecordWriter(out).member("data", data).raw_member("errors", "[]").finish();
  return out;
}

std::string error_response_json(std::string_view message) {
  std::string error;
  JsonRecordWriter(error).member("message", message).finish();
  std::string out;
  out.reserve(error.size() + 24);
  out += R"({"data":null,"errors":[)";
  out += error;
  out += "]}";
  return out;
}

JsonValue tool_error_response(std::string_view message) {
  JsonObject object;
  object.insert("isError", JsonValue(true));
  object.insert("json", JsonValue());
  object.insert("text", JsonValue(message));
  return JsonValue(std::move(object));
}

JsonValue stub_result(const ToolField& tool_field) {
  return tool_error_response(fill(kStubText, tool_field.server, tool_field.tool));
}

}  // namespace zarnic
