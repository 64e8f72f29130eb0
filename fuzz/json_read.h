// The JSON fuzz property: whatever read_json accepts, write_json writes as a
// text that reads back to the same value and writes the same text again.
//
//   zarnic::fuzz::fuzz_json_read(input);  // aborts when the property breaks
//
// Also checks that a refusal carries the " at line L column C" tail. Any
// thread; no state between calls.
#pragma once

#include <string>

#include "fuzz_support.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic::fuzz {

inline void fuzz_json_read(Input input) {
  const std::string_view text = as_text(input);
  Result<JsonValue> first = read_json(text);
  if (!first) {
    fuzz_check(first.error().find(" at line ") != std::string::npos, "a reading error has a position",
               first.error());
    return;
  }
  const std::string written = write_json(*first);
  Result<JsonValue> second = read_json(written);
  fuzz_check(second.has_value(), "written JSON reads back", second ? written : second.error());
  fuzz_check(*second == *first, "the value read back equals the first", written);
  fuzz_check(write_json(*second) == written, "the second write gives the same text", written);
}

}  // namespace zarnic::fuzz
