// libFuzzer entry: query and variables through the front end (graphql_parse.h).
#include "graphql_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarnic::fuzz::fuzz_graphql_parse({data, size});
  return 0;
}
