// scan_catalogue: reads a catalogue text straight into a CatalogueBuilder in
// one pass, without building the JSON value that read_json would build and
// the walk would then throw away.
//
//   CatalogueBuilder builder(max_records, text.size() / 2);
//   std::string error;
//   if (!scan_catalogue(text, builder, &error)) return fail(error);
//
// The text is read through the JSON grammar's own cursor (json_cursor.h),
// so the scanner takes exactly the texts that read_json takes, and for any
// other it gives read_json's error. What it keeps is what the walk over
// the parsed document (read_catalogue_parsed) keeps, in the same order; it
// keeps only the catalogue's rules (catalogue_keys.h). On failure it has
// added nothing to `out`.
//
// One call, one thread; the text must outlive the call.
#pragma once

#include <string>
#include <string_view>

#include "catalogue/tool_catalogue.h"

namespace zarnic {

// `error`, when given, receives the reading error on failure.
[[nodiscard]] bool scan_catalogue(std::string_view text, CatalogueBuilder& out,
                                  std::string* error = nullptr);

}  // namespace zarnic
