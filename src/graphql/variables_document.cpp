/*
 * Turns the optional variables text into a JsonObject, wrapping the JSON reader's error in a
 * message of its own.
 */
#include "graphql/variables_document.h"

#include <utility>

#include "common/text_trim.h"
#include "graphql/graphql_messages.h"
#include "json/json_reader.h"

namespace zarnic {

Result<JsonObject> parse_variables(std::optional<std::string_view> variables_json) {
  // The presence test comes first, since an empty optional must not be dereferenced.
  if (!variables_json || is_blank(*variables_json)) return JsonObject{};
  Result<JsonValue> value = read_json(*variables_json);
  if (!value) return fail(fill(kInvalidVariablesJson, value.error()));
  if (!value->is_object()) return fail(std::string(kVariablesNotObject));
  return std::move(value->as_object());
}

}  // namespace zarnic
