// The JSON reader and writer in MB/s, beside rapidjson's DOM reader on the
// same texts: a 10,000-tool catalogue written compactly and indented, a
// tool answer of about 100 KB, and the short answer most tools give, where
// the fixed cost of a read shows.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_data.h"
#include "catalogue/tool_catalogue.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

#if ZARNIC_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace zarnic::bench {
namespace {

constexpr const char* kTexts[] = {"catalogue_10000.json", "catalogue_10000_indented.json",
                                  "answer_100k.json"};

// The answer bench_engine.py's bridge rows give.
constexpr std::string_view kShortAnswer =
    R"({"content":[{"type":"text","text":"ok"}],"isError":false})";

// `name` is a file of the bench data, or nullptr for kShortAnswer.
std::string_view text_of(const char* name) {
  return name == nullptr ? kShortAnswer : bench_text(name);
}

void read_json_bench(benchmark::State& state, const char* name) {
  std::string_view text = text_of(name);
  if (text.empty()) return state.SkipWithError(missing_data_message());
  for (auto _ : state) {
    Result<JsonValue> value = read_json(text);
    if (!value) return state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_json_bench(benchmark::State& state, const char* name) {
  std::string_view text = text_of(name);
  if (text.empty()) return state.SkipWithError(missing_data_message());
  Result<JsonValue> value = read_json(text);
  if (!value) return state.SkipWithError(value.error().c_str());
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = write_json(*value);
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

// The whole catalogue reader, the one-pass way (read_catalogue) and the
// parsed document's way (read_json plus the walk), which the one-pass reader
// must stay well ahead of to be worth a reader of its own.
template <Result<ToolCatalogue> (*Read)(std::string_view)>
void read_catalogue_bench(benchmark::State& state, const char* name) {
  std::string_view text = bench_text(name);
  if (text.empty()) return state.SkipWithError(missing_data_message());
  for (auto _ : state) {
    Result<ToolCatalogue> tools = Read(text);
    if (!tools) return state.SkipWithError(tools.error().c_str());
    benchmark::DoNotOptimize(tools);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#if ZARNIC_HAVE_RAPIDJSON
void rapidjson_dom_bench(benchmark::State& state, const char* name) {
  std::string_view text = text_of(name);
  if (text.empty()) return state.SkipWithError(missing_data_message());
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) return state.SkipWithError("rapidjson refused the text");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
#endif

[[maybe_unused]] const bool kRegistered = [] {
  for (const char* name : kTexts) {
    benchmark::RegisterBenchmark(std::string("read_json/") + name, read_json_bench, name);
#if ZARNIC_HAVE_RAPIDJSON
    benchmark::RegisterBenchmark(std::string("rapidjson_dom/") + name, rapidjson_dom_bench, name);
#endif
    benchmark::RegisterBenchmark(std::string("write_json/") + name, write_json_bench, name);
  }
  const char* const short_answer = nullptr;
  benchmark::RegisterBenchmark("read_json/short_answer", read_json_bench, short_answer);
#if ZARNIC_HAVE_RAPIDJSON
  benchmark::RegisterBenchmark("rapidjson_dom/short_answer", rapidjson_dom_bench, short_answer);
#endif
  benchmark::RegisterBenchmark("write_json/short_answer", write_json_bench, short_answer);
  benchmark::RegisterBenchmark("read_catalogue/catalogue_10000.json",
                               read_catalogue_bench<read_catalogue>, "catalogue_10000.json");
  benchmark::RegisterBenchmark("read_catalogue_parsed/catalogue_10000.json",
                               read_catalogue_bench<read_catalogue_parsed>, "catalogue_10000.json");
  return true;
}();

}  // namespace
}  // namespace zarnic::bench
