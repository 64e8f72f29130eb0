// ToolCatalogue: the engine's tools in catalogue order, read once from the
// catalogue JSON and never changed afterwards.
//
//   Result<ToolCatalogue> tools = read_catalogue(R"([{"server":"docs","tools":[{"name":"find"}]}])");
//   const ToolField* field = tools->find("docs_find");   // first entry of that name
//
// Duplicates, also of field names, stay in the list; `find` returns the first
// in catalogue order through a hash index built once, so a lookup costs the
// same for ten tools as for a hundred thousand. The reader is lenient: only
// text that is not JSON is an error; anything it cannot use is passed over.
//
// Built on one thread; afterwards any number of threads may read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/tool_field.h"
#include "json/result.h"

namespace zarnic {

class ToolCatalogue {
 public:
  ToolCatalogue() = default;
  explicit ToolCatalogue(std::vector<ToolField> fields);

  // The index refers into the entries, so a copy would need its own index;
  // nothing needs one.
  ToolCatalogue(ToolCatalogue&&) noexcept = default;
  ToolCatalogue& operator=(ToolCatalogue&&) noexcept = default;
  ToolCatalogue(const ToolCatalogue&) = delete;
  ToolCatalogue& operator=(const ToolCatalogue&) = delete;

  [[nodiscard]] const std::vector<ToolField>& fields() const { return fields_; }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }

  // The first entry in catalogue order whose field name equals `field_name`.
  [[nodiscard]] const ToolField* find(std::string_view field_name) const;

 private:
  std::vector<ToolField> fields_;
  // field name -> position of its first entry; keys view into `fields_`,
  // whose heap buffer survives moves of the catalogue.
  std::unordered_map<std::string_view, std::uint32_t> first_by_name_;
};

// Parses and walks the catalogue text. The error is the JSON reading error.
[[nodiscard]] Result<ToolCatalogue> read_catalogue(std::string_view text);

// Letters, digits and "_" are kept; every other character (not byte) becomes
// "_"; an empty result is "_"; a leading digit gets "_" in front.
[[nodiscard]] std::string sanitize_name(std::string_view text);

}  // namespace zarnic
