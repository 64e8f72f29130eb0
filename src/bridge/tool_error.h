// The tool error response: the value of a tool field that has no answer of
// its tool to show, written as JSON text.
//
//   tool_error_json("no such file") -> {"isError":true,"json":null,"text":"no such file"}
//
// The bridge writes it for a call that fails (a host failure, a detach, an
// answer that is not JSON), the executor for a field resolved while the
// bridge is detached (its stub result), so it lives here, below both.
// Writing cannot fail. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace zarnic {

[[nodiscard]] std::string tool_error_json(std::string_view message);

}  // namespace zarnic
