// rewrite_json: reads one JSON text and gives it back in written form, as
// write_json(read_json(text)) would, with read_json's errors.
//
//   Result<std::string> written = rewrite_json(R"({ "b": 1, "a": [true] })");
//   // {"a":[true],"b":1}
//
// This is how a tool answer becomes a field's value: the answer arrives as
// text and leaves as text inside the response document, so no value needs to
// be built in between. Any thread; no shared state.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zarnic {

[[nodiscard]] Result<std::string> rewrite_json(std::string_view text);

}  // namespace zarnic
