// libFuzzer entry: the catalogue reader (catalogue_read.h).
#include "catalogue_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarnic::fuzz::fuzz_catalogue_read({data, size});
  return 0;
}
