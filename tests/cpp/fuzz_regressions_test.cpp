// Replays every input of the fuzz targets' seed corpora (fuzz/corpus/<target>/)
// and of the crashes they found (fuzz/regressions/<target>/) through the same
// entry functions the fuzzers call, so each fixed finding stays fixed in the
// ordinary test run. A broken property aborts the binary with its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/catalogue_read.h"
#include "../../fuzz/engine.h"
#include "../../fuzz/graphql_parse.h"
#include "../../fuzz/json_read.h"

namespace zarnic {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

struct FuzzTarget {
  const char* name;
  void (*entry)(fuzz::Input);
};

std::vector<fs::path> inputs_of(const FuzzTarget& target) {
  std::vector<fs::path> paths;
  for (const char* folder : {"corpus", "regressions"}) {
    const fs::path dir = kFuzzDir / folder / target.name;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class FuzzRegressions : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzRegressions, EveryKeptInputPasses) {
  const std::vector<fs::path> paths = inputs_of(GetParam());
  ASSERT_FALSE(paths.empty()) << "no seed corpus under " << (kFuzzDir / "corpus" / GetParam().name);
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    GetParam().entry(bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions,
                         testing::Values(FuzzTarget{"json_read", fuzz::fuzz_json_read},
                                         FuzzTarget{"catalogue_read", fuzz::fuzz_catalogue_read},
                                         FuzzTarget{"graphql_parse", fuzz::fuzz_graphql_parse},
                                         FuzzTarget{"engine", fuzz::fuzz_engine}),
                         [](const testing::TestParamInfo<FuzzTarget>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace zarnic
