// The catalogue fuzz property: read_catalogue refuses exactly the texts that
// read_json refuses, its one-pass reading agrees with walking the parsed
// document, and every entry it keeps is usable: trimmed, non-blank
// server and tool, a field name that is a GraphQL name made from them, and a
// lookup that finds the first entry of each name. The reserved fields built
// from it are written as JSON that reads back.
//
//   zarnic::fuzz::fuzz_catalogue_read(input);  // aborts when a property breaks
//
// Any thread; no state between calls.
#pragma once

#include <string>
#include <unordered_set>

#include "catalogue/tool_catalogue.h"
#include "common/text_trim.h"
#include "execution/reserved_fields.h"
#include "fuzz_support.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic::fuzz {

inline bool is_trimmed_text(std::string_view text) {
  return !text.empty() && trim_white_space(text) == text;
}

inline void fuzz_catalogue_read(Input input) {
  const std::string_view text = as_text(input);
  Result<ToolCatalogue> tools = read_catalogue(text);
  Result<JsonValue> json = read_json(text);
  fuzz_check(tools.has_value() == json.has_value(), "the catalogue refuses what JSON refuses");
  if (!tools) {
    fuzz_check(tools.error() == json.error(), "the catalogue's error is the reading error",
               tools.error());
    return;
  }
  // The one-pass reading must give what walking the parsed document gives.
  Result<ToolCatalogue> parsed = read_catalogue_parsed(text);
  fuzz_check(parsed.has_value() && parsed->size() == tools->size(),
             "one-pass and parsed reading keep the same entries");
  for (std::size_t i = 0; i < tools->size(); ++i) {
    const ToolField& a = tools->fields()[i];
    const ToolField& b = parsed->fields()[i];
    fuzz_check(a.server == b.server && a.tool == b.tool && a.description == b.description &&
                   a.field_name == b.field_name && a.server_description == b.server_description &&
                   a.read_only == b.read_only,
               "one-pass and parsed reading agree on every entry", a.field_name);
  }
  std::unordered_set<std::string_view> seen;
  for (const ToolField& field : tools->fields()) {
    fuzz_check(is_trimmed_text(field.server), "server is trimmed and not blank", field.server);
    fuzz_check(is_trimmed_text(field.tool), "tool is trimmed and not blank", field.tool);
    fuzz_check(trim_white_space(field.description) == field.description, "description is trimmed",
               field.description);
    if (field.server_description) {
      fuzz_check(is_trimmed_text(*field.server_description), "server description is trimmed",
                 *field.server_description);
    }
    fuzz_check(is_graphql_name(field.field_name), "field name is a GraphQL name", field.field_name);
    fuzz_check(field.field_name == sanitize_name(field.server) + "_" + sanitize_name(field.tool),
               "field name is made from server and tool", field.field_name);
    const ToolField* found = tools->find(field.field_name);
    fuzz_check(found != nullptr, "every field name is found", field.field_name);
    // The first entry of a name is found; later duplicates find that one.
    const bool first_of_name = seen.insert(field.field_name).second;
    fuzz_check(first_of_name ? found == &field : found < &field, "find returns the first entry",
               field.field_name);
  }
  for (const JsonValue& reserved : {search_field(*tools), servers_field(*tools)}) {
    const std::string written = write_json(reserved);
    Result<JsonValue> back = read_json(written);
    fuzz_check(back && *back == reserved, "a reserved field's JSON reads back", written);
  }
}

}  // namespace zarnic::fuzz
