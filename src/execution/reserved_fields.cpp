/*
 * Turns the catalogue's entries into the answers for two reserved fields, first as JSON values and
 * then as written text. The value builders walk the entries afresh on each call, while the text
 * getters pass them to the catalogue's derived slots. The query executor uses the text getters and
 * keeps pointers to their results, so the catalogue must outlive the response being assembled.
 */
#include "execution/reserved_fields.h"

#include <map>
#include <optional>
#include <string_view>

#include "json/json_writer.h"

namespace zarnic {

JsonValue search_field(const ToolCatalogue& tools) {
  JsonValue::Array entries;
  entries.reserve(tools.size());
  for (const ToolField& field : tools.fields()) {
    // Keys given in byte order, so the object needs no sorting.
    std::vector<JsonObject::Member> members;
    members.reserve(5);
    members.emplace_back("description", JsonValue(field.description));
    members.emplace_back("field", JsonValue(field.field_name));
    members.emplace_back("readOnly", JsonValue(field.read_only));
    members.emplace_back("server", JsonValue(field.server));
    members.emplace_back("tool", JsonValue(field.tool));
    entries.emplace_back(JsonObject::from_unsorted(std::move(members)));
  }
  return JsonValue(std::move(entries));
}

JsonValue servers_field(const ToolCatalogue& tools) {
  struct Server {
    std::optional<std::string_view> description;
    std::uint64_t tool_count = 0;
    std::uint64_t read_only_count = 0;
  };
  // std::string_view compares bytes as unsigned, which is the order we need.
  std::map<std::string_view, Server> servers;
  // The map's keys and descriptions are views, so the text behind them must stay in place until
  // the output loop below has copied them into values.
  for (const ToolField& field : tools.fields()) {
    Server& server = servers[field.server];
    server.tool_count += 1;
    if (field.read_only) server.read_only_count += 1;
    // The first entry that has a description settles it, even an empty one: none, "a", "b" in
    // catalogue order gives "a".
    if (!server.description && field.server_description) server.description = *field.server_description;
  }
  JsonValue::Array out;
  out.reserve(servers.size());
  for (const auto& [name, server] : servers) {
    std::vector<JsonObject::Member> members;
    members.reserve(4);
    // A server whose entries all lack a description gets an empty string, so the member is always
    // present.
    members.emplace_back("description", JsonValue(server.description.value_or(std::string_view())));
    members.emplace_back("name", JsonValue(name));
    members.emplace_back("readOnlyCount", JsonValue(server.read_only_count));
    members.emplace_back("toolCount", JsonValue(server.tool_count));
    out.emplace_back(JsonObject::from_unsorted(std::move(members)));
  }
  return JsonValue(std::move(out));
}

namespace {
// Where the catalogue keeps the two written answers.
enum DerivedSlot : std::size_t { kSearchSlot, kServersSlot, kSlotsUsed };
// kSlotsUsed must stay last in the enum, since its value is the slot count checked here (now 2).
static_assert(kSlotsUsed <= ToolCatalogue::kDerivedSlots);
}  // namespace

const std::string& search_field_json(const ToolCatalogue& tools) {
  return tools.derived_text(kSearchSlot,
                            [](const ToolCatalogue& catalogue) { return write_json(search_field(catalogue)); });
}

const std::string& servers_field_json(const ToolCatalogue& tools) {
  return tools.derived_text(kServersSlot,
                            [](const ToolCatalogue& catalogue) { return write_json(servers_field(catalogue)); });
}

}  // namespace zarnic
