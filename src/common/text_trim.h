// Trimming by the Unicode White_Space property, used wherever the engine
// trims a text or asks whether it is blank (catalogue text and values, the
// query, the variables text).
//
//   trim_white_space("\u3000 { a }\n")  ->  "{ a }"
//   is_blank("\t\u00a0")               ->  true
//
// Works on UTF-8 bytes; a malformed sequence is never white space. Any thread.
#pragma once

#include <string_view>

namespace zarnic {

[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace zarnic
