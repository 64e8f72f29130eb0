/*
 * Passes the text through a value tree; a read error is moved out before any writing.
 */
#include "json/json_rewrite.h"

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic {

Result<std::string> rewrite_json(std::string_view text) {
  Result<JsonValue> value = read_json(text);
  if (!value) return fail(std::move(value.error()));
  return write_json(*value);
}

}  // namespace zarnic
