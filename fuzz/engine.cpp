// libFuzzer entry: a whole execution against a host thread (engine.h).
#include "engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarnic::fuzz::fuzz_engine({data, size});
  return 0;
}
