#include "catalogue/tool_catalogue.h"

#include <array>
#include <optional>

#include "json/json_reader.h"
#include "json/text_trim.h"

namespace zarnic {
namespace {

// Key aliases, in order of precedence.
constexpr std::array<std::string_view, 4> kServerKeys = {"server", "server_id", "serverId",
                                                         "server_name"};
constexpr std::array<std::string_view, 2> kServerDescriptionKeys = {"serverDescription",
                                                                    "server_description"};
constexpr std::array<std::string_view, 4> kToolKeys = {"name", "tool", "tool_name", "toolName"};
constexpr std::array<std::string_view, 1> kDescriptionKeys = {"description"};
constexpr std::array<std::string_view, 3> kReadOnlyKeys = {"readOnly", "read_only", "readOnlyHint"};

std::optional<std::string_view> usable_text(const JsonValue& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(value.as_string());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The first key whose member is a non-blank string, or an object whose
// "value" member is one (one level of wrapping only).
template <std::size_t N>
std::optional<std::string> lookup_text(const JsonObject& object,
                                       const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    const JsonValue* member = object.find(key);
    if (!member) continue;
    if (auto text = usable_text(*member)) return std::string(*text);
    if (member->is_object()) {
      if (const JsonValue* wrapped = member->as_object().find("value")) {
        if (auto text = usable_text(*wrapped)) return std::string(*text);
      }
    }
  }
  return std::nullopt;
}

bool lookup_flag(const JsonObject& object) {
  for (std::string_view key : kReadOnlyKeys) {
    const JsonValue* member = object.find(key);
    if (member && member->is_bool()) return member->as_bool();
  }
  if (const JsonValue* annotations = object.find("annotations");
      annotations && annotations->is_object()) {
    const JsonValue* hint = annotations->as_object().find("readOnlyHint");
    if (hint && hint->is_bool()) return hint->as_bool();
  }
  return true;
}

class CatalogueWalk {
 public:
  explicit CatalogueWalk(std::vector<ToolField>& out) : out_(out) {}

  void walk(const JsonValue& value, const std::optional<std::string>& server,
            const std::optional<std::string>& server_description) {
    if (value.is_array()) {
      for (const JsonValue& element : value.as_array()) walk(element, server, server_description);
    } else if (value.is_object()) {
      walk_object(value.as_object(), server, server_description);
    }
  }

 private:
  void walk_object(const JsonObject& object, const std::optional<std::string>& inherited_server,
                   const std::optional<std::string>& inherited_description) {
    std::optional<std::string> server = lookup_text(object, kServerKeys);
    if (!server) server = inherited_server;
    std::optional<std::string> server_description = lookup_text(object, kServerDescriptionKeys);
    if (!server_description) server_description = inherited_description;

    if (const JsonValue* tools = object.find("tools"); tools && tools->is_array()) {
      for (const JsonValue& child : tools->as_array()) walk(child, server, server_description);
      return;
    }
    if (!server) return;
    std::optional<std::string> tool = lookup_text(object, kToolKeys);
    if (!tool) return;
    ToolField field;
    field.field_name = sanitize_name(*server) + "_" + sanitize_name(*tool);
    field.description = lookup_text(object, kDescriptionKeys).value_or(std::string());
    field.read_only = lookup_flag(object);
    field.server = std::move(*server);
    field.tool = std::move(*tool);
    field.server_description = std::move(server_description);
    out_.push_back(std::move(field));
  }

  std::vector<ToolField>& out_;
};

bool is_ascii_word_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

ToolCatalogue::ToolCatalogue(std::vector<ToolField> fields) : fields_(std::move(fields)) {
  first_by_name_.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // emplace keeps the existing (earlier) entry for a repeated name.
    first_by_name_.emplace(fields_[i].field_name, static_cast<std::uint32_t>(i));
  }
}

const ToolField* ToolCatalogue::find(std::string_view field_name) const {
  auto it = first_by_name_.find(field_name);
  return it == first_by_name_.end() ? nullptr : &fields_[it->second];
}

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += is_ascii_word_char(c) ? static_cast<char>(c) : '_';
    } else if ((c & 0xC0) != 0x80) {
      // The lead byte of a multi-byte character stands for the whole
      // character; its continuation bytes add nothing.
      out += '_';
    }
  }
  if (out.empty()) return "_";
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

Result<ToolCatalogue> read_catalogue(std::string_view text) {
  Result<JsonValue> root = read_json(text);
  if (!root) return fail(std::move(root.error()));
  std::vector<ToolField> fields;
  CatalogueWalk(fields).walk(*root, std::nullopt, std::nullopt);
  return ToolCatalogue(std::move(fields));
}

}  // namespace zarnic
