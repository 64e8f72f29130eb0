// The two halves of sort_keeping_last side by side, to place the limit
// between them: positions of N object members in random key order, sorted
// by insertion and by std::stable_sort, as JsonObject::from_unsorted sorts
// them. The keys mix short words with field names that share their first
// eight bytes, whose order only the tails settle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

// The JSON implementation's own key order, as the object sorts use it.
#include "json/json_rep.h"
#include "json/sort_keeping_last.h"

namespace zarnic::bench {
namespace {

// Keys in random order, or (`sorted`) in key order already, as many
// documents write them.
std::vector<JsonMember> members_of(std::size_t n, bool sorted) {
  std::vector<JsonMember> members;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = i % 2 == 0 ? "key" + std::to_string(i * 7919 % 1000)
                                        : "srv_001_tool_" + std::to_string(100 + i);
    members.emplace_back(key, JsonValue());
  }
  if (sorted) {
    std::ranges::sort(members, [](const JsonMember& a, const JsonMember& b) { return a.key() < b.key(); });
  } else {
    std::shuffle(members.begin(), members.end(), std::mt19937(42));
  }
  return members;
}

template <bool kInsertion, bool kSorted>
void sort_bench(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<JsonMember> members = members_of(n, kSorted);
  std::vector<std::size_t> order(n);
  auto compare = [&members](std::size_t a, std::size_t b) {
    return detail::compare_keys(detail::RepAccess::key_rep(members[a]),
                                detail::RepAccess::key_rep(members[b]));
  };
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::size_t kept = kInsertion ? insertion_sort_keeping_last(std::span(order), compare)
                                  : stable_sort_keeping_last(std::span(order), compare);
    benchmark::DoNotOptimize(kept);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(sort_bench<true, false>)->Name("sort_keeping_last/insertion/random")->Arg(8)->Arg(16)->Arg(32)->Arg(48);
BENCHMARK(sort_bench<false, false>)->Name("sort_keeping_last/stable/random")->Arg(8)->Arg(16)->Arg(32)->Arg(48);
BENCHMARK(sort_bench<true, true>)->Name("sort_keeping_last/insertion/sorted")->Arg(8)->Arg(16)->Arg(32)->Arg(48);
BENCHMARK(sort_bench<false, true>)->Name("sort_keeping_last/stable/sorted")->Arg(8)->Arg(16)->Arg(32)->Arg(48);

}  // namespace
}  // namespace zarnic::bench
