// The query front end in MB/s (parse_document on the benchmark's queries),
// whole executions without Python (run_query with the bridge detached: what
// one `execute` costs below the interpreter), and bridge round trips with a
// C++ host thread (items_per_second: calls).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <vector>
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

// A query of `fields` aliased tool fields, each with its own argument:
// "{ a0: srv_000_tool_000(i: 0) a1: ... }".
std::string bridged_query(const ToolCatalogue& tools, std::size_t fields) {
  std::string query = "{";
  for (std::size_t i = 0; i < fields; ++i) {
    query += " a" + std::to_string(i) + ": " + std::string(tools.fields()[i].field_name) +
             "(i: " + std::to_string(i) + ")";
  }
  query += " }";
  return query;
}

// Bridge round trips without Python: one execute of `fields` tool fields,
// served by a host thread that receives, writes each request as text and
// answers it with a fixed text, as the Python host does. Time per call.
void bridge_bench(benchmark::State& state) {
  const ToolCatalogue* tools = catalogue();
  if (tools == nullptr) return state.SkipWithError(missing_data_message());
  const auto fields = static_cast<std::size_t>(state.range(0));
  const std::string query = bridged_query(*tools, fields);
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

// The heap bytes in use in the whole process, by the C library's count
// (every thread's arena, chunk overhead included).
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// What a tool call costs in memory while it waits for its answer: heap in
// use with `fields` calls queued and unanswered, less the heap before the
// execute, per call. Beside it, what the requests hold by themselves (each
// BridgeRequest with its texts and arguments), measured by building the
// same requests alone; the goal is about the difference.
void waiting_call_memory_bench(benchmark::State& state) {
  const ToolCatalogue* tools = catalogue();
  if (tools == nullptr) return state.SkipWithError(missing_data_message());
  const auto fields = static_cast<std::size_t>(state.range(0));
  const std::string query = bridged_query(*tools, fields);
  double per_call = 0;
  double request = 0;
  for (auto _ : state) {
    CallBridge bridge;
    bridge.set_attached(true);
    const std::size_t before = heap_in_use();
    std::thread execution([&] { benchmark::DoNotOptimize(run_query(*tools, bridge, query, std::nullopt)); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bridge.queued_requests() < fields && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    const std::size_t waiting = heap_in_use();
    for (std::size_t i = 0; i < fields; ++i) {
      if (std::optional<BridgeRequest> received = bridge.receive_request(1000)) {
        bridge.deliver_response(received->request_id, "null");
      }
    }
    execution.join();

    const std::size_t alone_before = heap_in_use();
    std::vector<BridgeRequest> requests;
    requests.reserve(fields);
    for (std::size_t i = 0; i < fields; ++i) {
      JsonObject arguments;
      arguments.insert("i", JsonValue(std::uint64_t{i}));
      const ToolField& tool = tools->fields()[i];
      requests.push_back({"tool-call-" + std::to_string(i + 1), std::string(tool.server), std::string(tool.tool),
                          JsonValue(std::move(arguments)), tool.read_only ? "query" : "mutation"});
    }
    request = static_cast<double>(heap_in_use() - alone_before) / static_cast<double>(fields);
    per_call = (static_cast<double>(waiting) - static_cast<double>(before)) / static_cast<double>(fields);
  }
  state.counters["bytes_per_waiting_call"] = per_call;
  state.counters["request_bytes"] = request;
  state.counters["bytes_beside_request"] = per_call - request;
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const char* name : kQueries) {
    benchmark::RegisterBenchmark(std::string("parse_document/") + name, parse_document_bench, name);
  }
  for (const char* name : kQueries) {
    benchmark::RegisterBenchmark(std::string("execute_detached/") + name, execute_bench, name);
  }
  benchmark::RegisterBenchmark("bridge_round_trips", bridge_bench)->Arg(1)->Arg(1000)->UseRealTime();
  benchmark::RegisterBenchmark("waiting_call_memory", waiting_call_memory_bench)->Arg(1000)->Iterations(3);
  return true;
}();

}  // namespace
}  // namespace zarnic::bench
