/*
 * Assembles an engine's state in one pass: the catalogue from its text, if any, then the runtime
 * and the bridge.
 */
#include "module/engine_record.h"

#include "common/text_trim.h"

namespace zarnic {
namespace {
constexpr std::string_view kInvalidCatalogue = "invalid catalogue JSON: {}";
}  // namespace

Result<EngineRecord> build_engine(std::optional<std::string_view> catalogue_json) {
  EngineRecord record;
  if (catalogue_json && !is_blank(*catalogue_json)) {
    // Parsing comes first, so a bad catalogue returns before a runtime is created.
    Result<ToolCatalogue> tools = read_catalogue(*catalogue_json);
    if (!tools) return fail(fill(kInvalidCatalogue, tools.error()));
    record.tools = std::move(*tools);
  }
  record.runtime = std::make_unique<EngineRuntime>();
  record.bridge = std::make_unique<CallBridge>();
  return record;
}

}  // namespace zarnic
