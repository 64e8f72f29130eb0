// The texts the C++ benchmarks measure, read from the directory named by
// ZARNIC_BENCH_DATA (bench/run fills it with bench_engine.py --write-data,
// so the C++ and Python rows measure the same bytes).
//
//   std::string_view text = bench_text("catalogue_10000.json");
//   if (text.empty()) { state.SkipWithError(missing_data_message()); return; }
//
// Texts are read once and kept for the process. Benchmarks run on one
// thread; this is not synchronised beyond that.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace zarnic::bench {

inline const char* missing_data_message() {
  return "set ZARNIC_BENCH_DATA to a directory written by bench_engine.py --write-data";
}

// The file's content, or the empty text when it cannot be read.
// A view, so that callers may pass a temporary name: the text itself lives
// on in the map.
inline std::string_view bench_text(std::string_view name) {
  static std::map<std::string, std::string, std::less<>> texts;
  auto [at, inserted] = texts.try_emplace(std::string(name));
  if (inserted) {
    const char* directory = std::getenv("ZARNIC_BENCH_DATA");
    if (directory != nullptr) {
      std::ifstream file(std::string(directory) + "/" + std::string(name), std::ios::binary);
      std::ostringstream content;
      content << file.rdbuf();
      at->second = content.str();
    }
  }
  return at->second;
}

}  // namespace zarnic::bench
