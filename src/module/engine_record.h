// The state behind one SchemaEngine object: the catalogue, which never
// changes after construction, the engine's runtime and its call bridge. It
// lives as long as its object, which every method call holds for its whole
// length (a receive or execute waiting unlocked included).
//
//   Result<EngineRecord> record = build_engine(std::string_view(R"([...])"));
//
// No Python include: the record is plain C++. Read-only after construction, so
// any number of threads may use it at once; what changes lives in the bridge.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "async/engine_runtime.h"
#include "bridge/call_bridge.h"
#include "catalogue/tool_catalogue.h"
#include "common/result.h"

namespace zarnic {

struct EngineRecord {
  ToolCatalogue tools;
  std::unique_ptr<EngineRuntime> runtime;
  std::unique_ptr<CallBridge> bridge;
};

// A missing or blank text gives an empty catalogue; anything else must be
// JSON ("invalid catalogue JSON: {}" otherwise). Throws std::system_error
// when the runtime's threads cannot start.
[[nodiscard]] Result<EngineRecord> build_engine(std::optional<std::string_view> catalogue_json);

}  // namespace zarnic
