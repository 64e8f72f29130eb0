// What every fuzz target shares: a check that stops the process with a
// message (a crash is what libFuzzer records), and the splitting of one
// input into several texts.
//
//   std::vector<std::string_view> parts = split_parts(input, 3);  // "a\n--\nb" -> {"a", "b", ""}
//   fuzz_check(second_read.has_value(), "written JSON reads back");
//
// The same entry functions run under libFuzzer (fuzz/*.cpp) and in the
// regression test (tests/cpp/fuzz_regressions_test.cpp), so a check failure
// aborts both. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnic::fuzz {

// Separates the texts of one input. Short enough for the fuzzer to produce
// it from the dictionary, and readable in corpus files.
inline constexpr std::string_view kPartSeparator = "\n--\n";

using Input = std::span<const std::uint8_t>;

inline std::string_view as_text(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// Stops the process when `ok` is false: a broken property is a finding just
// like a memory error.
inline void fuzz_check(bool ok, const char* property, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", property);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
                 detail.data());
  }
  std::abort();
}

// [A-Za-z_][A-Za-z0-9_]*
inline bool is_graphql_name(std::string_view name) {
  if (name.empty() || !(name[0] == '_' || (name[0] >= 'A' && name[0] <= 'Z') ||
                        (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  for (char c : name) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// The first `count - 1` pieces up to each separator, then the rest of the
// text as the last piece; missing pieces are empty. `count` 0 splits at
// every separator.
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> parts;
  while (count == 0 || parts.size() + 1 < count) {
    std::size_t at = text.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(text);
  while (parts.size() < count) parts.emplace_back();
  return parts;
}

}  // namespace zarnic::fuzz
