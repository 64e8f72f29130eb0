#include "execution/query_executor.h"

#include <utility>
#include <vector>

#include "execution/reserved_fields.h"
#include "execution/response_documents.h"
#include "graphql/operation_parser.h"
#include "graphql/variables_document.h"
#include "json/result.h"
#include "json/text_trim.h"

namespace zarnic {
namespace {

constexpr std::string_view kBlankQuery = "GraphQL query must not be blank";
constexpr std::string_view kNoFields = "GraphQL query must select at least one top-level field";
constexpr std::string_view kUnknownField = "unknown GraphQL field: {}";

// One selected tool field waiting for its value.
struct PendingField {
  std::string response_key;
  const ToolField* tool_field;  // into the catalogue, which outlives the run
  JsonObject arguments;
};

using FieldResult = std::pair<std::string, JsonValue>;

// The bridge's flag is read once, when the field's resolution starts: a field
// started while detached gets the stub result and takes no request id.
Task<FieldResult> resolve_field(CallBridge& bridge, PendingField field) {
  if (!bridge.is_attached()) {
    co_return FieldResult(std::move(field.response_key), stub_result(*field.tool_field));
  }
  JsonValue value = co_await bridge.call_tool(*field.tool_field, std::move(field.arguments));
  co_return FieldResult(std::move(field.response_key), std::move(value));
}

// Everything before resolution: either the error document or the data object
// of the reserved fields plus the tool fields still to resolve.
struct Prepared {
  std::optional<std::string> error_document;
  JsonObject data;
  std::vector<PendingField> pending;
};

Prepared prepare(const ToolCatalogue& tools, std::string_view query,
                 std::optional<std::string_view> variables_json) {
  Prepared out;
  std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) {
    out.error_document = error_response_json(kBlankQuery);
    return out;
  }
  Result<JsonObject> variables = parse_variables(variables_json);
  if (!variables) {
    out.error_document = error_response_json(variables.error());
    return out;
  }
  Result<std::vector<SelectedField>> selection = parse_document(trimmed, *variables);
  if (!selection) {
    out.error_document = error_response_json(selection.error());
    return out;
  }
  if (selection->empty()) {
    out.error_document = error_response_json(kNoFields);
    return out;
  }
  for (SelectedField& field : *selection) {
    if (field.name == "search") {
      out.data.insert(std::move(field.response_key), search_field(tools));
    } else if (field.name == "servers") {
      out.data.insert(std::move(field.response_key), servers_field(tools));
    } else if (field.name == "__typename") {
      out.data.insert(std::move(field.response_key), JsonValue("Query"));
    } else if (const ToolField* tool = tools.find(field.name)) {
      out.pending.push_back({std::move(field.response_key), tool, std::move(field.arguments)});
    } else {
      out.error_document = error_response_json(fill(kUnknownField, field.name));
      return out;
    }
  }
  return out;
}

}  // namespace

Task<std::string> execute_query(const ToolCatalogue& tools, CallBridge& bridge,
                                std::string_view query,
                                std::optional<std::string_view> variables_json) {
  Prepared run = prepare(tools, query, variables_json);
  if (run.error_document) co_return std::move(*run.error_document);

  std::vector<FieldResult> results;
  if (run.pending.size() == 1) {
    results.push_back(co_await resolve_field(bridge, std::move(run.pending.front())));
  } else if (!run.pending.empty()) {
    std::vector<Task<FieldResult>> resolutions;
    resolutions.reserve(run.pending.size());
    for (PendingField& field : run.pending) {
      resolutions.push_back(resolve_field(bridge, std::move(field)));
    }
    results = co_await when_all(std::move(resolutions));
  }
  // Tool fields are merged after the reserved ones, in selection order, so
  // a later value under the same key replaces an earlier one.
  for (auto& [key, value] : results) run.data.insert(std::move(key), std::move(value));
  co_return success_response_json(JsonValue(std::move(run.data)));
}

}  // namespace zarnic
