#include "execution/query_executor.h"

#include <utility>
#include <vector>

#include "async/task.h"
#include "common/result.h"
#include "common/text_trim.h"
#include "execution/reserved_fields.h"
#include "execution/response_documents.h"
#include "graphql/operation_parser.h"
#include "graphql/variables_document.h"

namespace zarnic {
namespace {

constexpr std::string_view kBlankQuery = "GraphQL query must not be blank";
constexpr std::string_view kNoFields = "GraphQL query must select at least one top-level field";
constexpr std::string_view kUnknownField = "unknown GraphQL field: {}";

// One selected tool field waiting for its value.
struct PendingField {
  std::string_view response_key;  // into the query text, which outlives the run
  const ToolField* tool_field;  // into the catalogue, which outlives the run
  JsonObject arguments;
};

// The answer of __typename, as written JSON.
const std::string kTypenameJson = R"("Query")";

// Everything before resolution: either the error document or the members of
// the reserved fields plus the tool fields still to resolve.
struct Prepared {
  std::optional<std::string> error_document;
  std::vector<DataEntry> reserved;  // in selection order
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
      out.reserved.push_back({field.response_key, &search_field_json(tools), {}});
    } else if (field.name == "servers") {
      out.reserved.push_back({field.response_key, &servers_field_json(tools), {}});
    } else if (field.name == "__typename") {
      out.reserved.push_back({field.response_key, &kTypenameJson, {}});
    } else if (const ToolField* tool = tools.find(field.name)) {
      out.pending.push_back({field.response_key, tool, std::move(field.arguments)});
    } else {
      out.error_document = error_response_json(fill(kUnknownField, field.name));
      return out;
    }
  }
  return out;
}

// The resolution of a run's tool fields. Each field reads the bridge's flag
// once, in selection order: a field found detached gets its stub result at
// once and takes no request id; the others become bridged calls, started
// concurrently in selection order (so their ids increase in that order).
// Reading every flag before the first call starts is one of the orders in
// which a concurrent attach or detach can interleave with the run, so the
// outcomes are those of reading each flag as its field starts; and a run
// whose fields are all stubs needs no coroutine at all.
class Resolution {
 public:
  Resolution(CallBridge& bridge, std::vector<PendingField>& pending) : values_(pending.size()) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (bridge.is_attached()) {
        bridged_.push_back(i);
      } else {
        values_[i] = stub_result_json(*pending[i].tool_field);
      }
    }
  }

  [[nodiscard]] bool needs_bridge() const { return !bridged_.empty(); }

  // Resolves the bridged fields, their requests tagged with `run`; the
  // run's pending list must outlive it.
  Task<void> call_bridged(CallBridge& bridge, std::vector<PendingField>& pending, std::uint64_t run) {
    if (bridged_.size() == 1) {
      PendingField& field = pending[bridged_.front()];
      values_[bridged_.front()] =
          co_await bridge.call_tool(*field.tool_field, std::move(field.arguments), run);
      co_return;
    }
    std::vector<Task<std::string>> calls;
    calls.reserve(bridged_.size());
    for (std::size_t i : bridged_) {
      calls.push_back(bridge.call_tool(*pending[i].tool_field, std::move(pending[i].arguments), run));
    }
    std::vector<std::string> answers = co_await when_all(std::move(calls));
    for (std::size_t k = 0; k < bridged_.size(); ++k) values_[bridged_[k]] = std::move(answers[k]);
  }

  // The success document. Tool fields are merged after the reserved ones, in
  // selection order, so of two members with one key the later one stands.
  void document(Prepared& run, std::string& out) {
    std::vector<DataEntry>& entries = run.reserved;
    entries.reserve(entries.size() + run.pending.size());
    for (std::size_t i = 0; i < run.pending.size(); ++i) {
      entries.push_back({run.pending[i].response_key, nullptr, std::move(values_[i])});
    }
    success_response_json(std::move(entries), out);
  }

 private:
  std::vector<std::string> values_;  // written values by pending position
  std::vector<std::size_t> bridged_;  // pending positions that go through the bridge
};

}  // namespace

bool run_query(const ToolCatalogue& tools, CallBridge& bridge, std::string_view query,
               std::optional<std::string_view> variables_json, std::string& out,
               Interruption* interruption) {
  Prepared run = prepare(tools, query, variables_json);
  if (run.error_document) {
    out.assign(*run.error_document);
    return true;
  }
  Resolution resolution(bridge, run.pending);
  if (resolution.needs_bridge()) {
    // Only a run that can be abandoned needs its requests told apart.
    const std::uint64_t tag = interruption ? bridge.begin_run() : 0;
    if (!block_on(resolution.call_bridged(bridge, run.pending, tag), interruption)) {
      bridge.withdraw_run(tag);
      out.clear();
      return false;
    }
  }
  resolution.document(run, out);
  return true;
}

std::string run_query(const ToolCatalogue& tools, CallBridge& bridge, std::string_view query,
                      std::optional<std::string_view> variables_json) {
  std::string document;
  static_cast<void>(run_query(tools, bridge, query, variables_json, document, nullptr));
  return document;
}

}  // namespace zarnic
