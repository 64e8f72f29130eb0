// The GraphQL front-end fuzz property. The input is a query and a variables
// text separated by kPartSeparator; they go through the steps the executor
// takes (trim, variables, parse). Whatever parses gives fields whose names
// are GraphQL names and whose arguments are writable JSON that reads back,
// and text after the operation's closing brace changes nothing.
//
//   zarnic::fuzz::fuzz_graphql_parse(input);  // aborts when a property breaks
//
// Any thread; no state between calls.
#pragma once

#include <string>
#include <vector>

#include "common/text_trim.h"
#include "fuzz_support.h"
#include "graphql/operation_parser.h"
#include "graphql/variables_document.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic::fuzz {

inline bool same_fields(const std::vector<SelectedField>& a, const std::vector<SelectedField>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].response_key != b[i].response_key || a[i].name != b[i].name ||
        !(a[i].arguments == b[i].arguments)) {
      return false;
    }
  }
  return true;
}

inline void fuzz_graphql_parse(Input input) {
  const std::vector<std::string_view> parts = split_parts(as_text(input), 2);
  const std::string_view query = trim_white_space(parts[0]);
  if (query.empty()) return;  // the executor refuses a blank query before parsing
  Result<JsonObject> variables = parse_variables(parts[1]);
  if (!variables) {
    fuzz_check(!variables.error().empty(), "a variables error has a text");
    return;
  }
  Result<std::vector<SelectedField>> fields = parse_document(query, *variables);
  if (!fields) {
    fuzz_check(!fields.error().empty(), "a parse error has a text");
    return;
  }
  for (const SelectedField& field : *fields) {
    fuzz_check(is_graphql_name(field.name), "a field name is a GraphQL name", field.name);
    fuzz_check(is_graphql_name(field.response_key), "a response key is a GraphQL name",
               field.response_key);
    const JsonValue arguments(field.arguments);
    const std::string written = write_json(arguments);
    Result<JsonValue> back = read_json(written);
    // Variables substituted into nested arguments may nest deeper than a
    // JSON text may; anything else must read back unchanged.
    if (back) {
      fuzz_check(*back == arguments, "arguments read back unchanged", written);
    } else {
      fuzz_check(back.error().starts_with("recursion limit exceeded"),
                 "written arguments are valid JSON", back.error());
    }
  }
  // Nothing after the operation's closing brace is read.
  std::string longer(query);
  longer += "} { extra(x: [1, \"2\" ";
  Result<std::vector<SelectedField>> again = parse_document(longer, *variables);
  fuzz_check(again && same_fields(*again, *fields), "trailing text changes nothing", query);
}

}  // namespace zarnic::fuzz
