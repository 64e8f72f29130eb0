// libFuzzer entry: read, write, read again (json_read.h).
#include "json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarnic::fuzz::fuzz_json_read({data, size});
  return 0;
}
