// The query front end in MB/s (parse_document on the benchmark's queries),
// whole executions without Python (run_query with the bridge detached: what
// one `execute` costs below the interpreter), and bridge round trips with a
// C++ host thread (items_per_second: calls).
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bench_data.h"
#include "bridge/bridge_request.h"
#include "bridge/call_bridge.h"
#include "catalogue/tool_catalogue.h"
#include "execution/query_executor.h"
#include "graphql/operation_parser.h"
#include "graphql/variables_document.h"

namespace zarnic::bench {
namespace {

constexpr const char* kQueries[] = {"typename", "five_fields", "nested_variables", "literal_3_5k"};

void parse_document_bench(benchmark::State& state, const char* name) {
  std::string_view query = bench_text(std::string("query_") + name + ".graphql");
  std::string_view variables_text = bench_text("variables.json");
  if (query.empty() || variables_text.empty()) return state.SkipWithError(missing_data_message());
  Result<JsonObject> variables = parse_variables(variables_text);
  if (!variables) return state.SkipWithError(variables.error().c_str());
  for (auto _ : state) {
    auto fields = parse_document(query, *variables);
    if (!fields) return state.SkipWithError(fields.error().c_str());
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * query.size()));
}

// A 10,000-tool catalogue, read once for all execute benchmarks.
const ToolCatalogue* catalogue() {
  static std::optional<ToolCatalogue> tools = [] {
    std::optional<ToolCatalogue> out;
    if (Result<ToolCatalogue> read = read_catalogue(bench_text("catalogue_10000.json"))) {
      out = std::move(*read);
    }
    return out;
  }();
  return tools ? &*tools : nullptr;
}

void execute_bench(benchmark::State& state, const char* name) {
  std::string_view query = bench_text(std::string("query_") + name + ".graphql");
  // Only the query that uses variables gets them, as in the Python rows.
  std::optional<std::string_view> variables;
  if (std::string_view(name) == "nested_variables") variables = bench_text("variables.json");
  const ToolCatalogue* tools = catalogue();
  if (query.empty() || tools == nullptr) return state.SkipWithError(missing_data_message());
  CallBridge bridge;
  for (auto _ : state) {
    std::string document = run_query(*tools, bridge, query, variables);
    benchmark::DoNotOptimize(document);
  }
}

// Bridge round trips without Python: one execute of `fields` tool fields,
// served by a host thread that receives, writes each request as text and
// answers it with a fixed text, as the Python host does. Time per call.
void bridge_bench(benchmark::State& state) {
  const ToolCatalogue* tools = catalogue();
  if (tools == nullptr) return state.SkipWithError(missing_data_message());
  const auto fields = static_cast<std::size_t>(state.range(0));
  std::string query = "{";
  for (std::size_t i = 0; i < fields; ++i) {
    query += " a" + std::to_string(i) + ": " + std::string(tools->fields()[i].field_name) +
             "(i: " + std::to_string(i) + ")";
  }
  query += " }";
  CallBridge bridge;
  bridge.set_attached(true);
  std::atomic<bool> stop{false};
  std::thread host([&] {
    constexpr std::string_view kAnswer = R"({"content":[{"type":"text","text":"ok"}],"isError":false})";
    while (!stop.load(std::memory_order_relaxed)) {
      std::optional<BridgeRequest> request = bridge.receive_request(20);
      if (!request) continue;
      std::string text = write_bridge_request(*request);
      benchmark::DoNotOptimize(text);
      bridge.deliver_response(request->request_id, std::string(kAnswer));
    }
  });
  for (auto _ : state) {
    std::string document = run_query(*tools, bridge, query, std::nullopt);
    benchmark::DoNotOptimize(document);
  }
  stop = true;
  host.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fields));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const char* name : kQueries) {
    benchmark::RegisterBenchmark(std::string("parse_document/") + name, parse_document_bench, name);
  }
  for (const char* name : kQueries) {
    benchmark::RegisterBenchmark(std::string("execute_detached/") + name, execute_bench, name);
  }
  benchmark::RegisterBenchmark("bridge_round_trips", bridge_bench)->Arg(1)->Arg(1000)->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace zarnic::bench
