// scan_catalogue: reads a catalogue text straight into a CatalogueBuilder in
// one pass, without building the JSON value that read_json would build and
// the walk would then throw away.
//
//   CatalogueBuilder builder(max_records, text.size() / 2);
//   if (!scan_catalogue(text, builder)) { /* read_json and walk instead */ }
//
// It checks the text by the same JSON rules as read_json and keeps what the
// walk over the parsed document would keep, in the same order. It vouches
// only for texts it reads whole: on anything it does not take (every text
// that is not JSON, and a few rare valid ones: escaped member names where
// the name matters, nesting deeper than kMaxScanDepth, numbers whose range
// it leaves to read_json) it returns false having added nothing, and the
// caller takes the parsed document's way, which also gives the exact error.
//
// One call, one thread; the text must outlive the call.
#pragma once

#include <string_view>

#include "catalogue/tool_catalogue.h"

namespace zarnic {

// Below read_json's 127 levels, so that a text the scanner takes is never
// one that read_json refuses for its depth.
inline constexpr int kMaxScanDepth = 100;

[[nodiscard]] bool scan_catalogue(std::string_view text, CatalogueBuilder& out);

}  // namespace zarnic
