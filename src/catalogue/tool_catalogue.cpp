/*
 * Turns catalogue JSON into a table of tool fields and looks fields up by name. One reader feeds a
 * CatalogueBuilder through scan_catalogue, the other parses a document and walks its tree, handing
 * server texts down. The builder copies each record's texts into its own blocks and makes the
 * field name. Its finish must come last, because it indexes the records by position and then moves
 * the catalogue out. From then on lookups only read, and the derived texts are filled in through
 * atomics on first use.
 */
#include "catalogue/tool_catalogue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "catalogue/catalogue_keys.h"
#include "catalogue/catalogue_scanner.h"
#include "common/text_trim.h"
#include "json/json_document.h"

namespace zarnic {
namespace {

std::optional<std::string_view> usable_text(const JsonValue& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(value.as_string());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The first alias of `role` whose member is a non-blank string, or an
// object whose kWrappedTextKey member is one. A view into `object`.
std::optional<std::string_view> lookup_text(const JsonObject& object, KeyRole role) {
  // The order of the aliases is their precedence. A blank or wrongly typed member does not end the
  // search, so a later alias can still supply the text.
  for (const CatalogueKey& key : keys_of(role)) {
    const JsonValue* member = object.find(key.name);
    if (!member) continue;
    if (auto text = usable_text(*member)) return text;
    if (member->is_object()) {
      if (const JsonValue* wrapped = member->as_object().find(kWrappedTextKey)) {
        if (auto text = usable_text(*wrapped)) return text;
      }
    }
  }
  return std::nullopt;
}

// The first alias that holds a boolean decides, even when it is false; other types are passed
// over. The annotations hint counts only when no alias decided, and a tool that says nothing is
// taken as read-only.
bool lookup_flag(const JsonObject& object) {
  for (const CatalogueKey& key : keys_of(KeyRole::ReadOnly)) {
    const JsonValue* member = object.find(key.name);
    if (member && member->is_bool()) return member->as_bool();
  }
  if (const JsonValue* annotations = object.find(key_name(KeyRole::Annotations));
      annotations && annotations->is_object()) {
    const JsonValue* hint = annotations->as_object().find(kAnnotationsReadOnlyKey);
    if (hint && hint->is_bool()) return hint->as_bool();
  }
  return true;
}

// The walk over a parsed document: the definition that scan_catalogue is
// checked against.
class CatalogueWalk {
 public:
  explicit CatalogueWalk(CatalogueBuilder& out) : out_(out) {}

  // The server texts are passed by value, so what one object names reaches its own tools and never
  // its siblings. Scalars add nothing.
  void walk(const JsonValue& value, std::optional<std::string_view> server,
            std::optional<std::string_view> server_description) {
    if (value.is_array()) {
      for (const JsonValue& element : value.as_array()) walk(element, server, server_description);
    } else if (value.is_object()) {
      walk_object(value.as_object(), server, server_description);
    }
  }

 private:
  void walk_object(const JsonObject& object, std::optional<std::string_view> inherited_server,
                   std::optional<std::string_view> inherited_description) {
    std::optional<std::string_view> server = lookup_text(object, KeyRole::Server);
    if (!server) server = inherited_server;
    std::optional<std::string_view> server_description =
        lookup_text(object, KeyRole::ServerDescription);
    if (!server_description) server_description = inherited_description;

    const JsonValue* tools = object.find(key_name(KeyRole::Tools));
    // An object with a "tools" array is only a group: it gives no record of its own, even if it
    // also names a tool or the array is empty. A "tools" member of another type is ignored, and
    // the object is read as a tool entry.
    if (tools && tools->is_array()) {
      for (const JsonValue& child : tools->as_array()) walk(child, server, server_description);
      return;
    }
    if (!server) return;
    std::optional<std::string_view> tool = lookup_text(object, KeyRole::Tool);
    if (!tool) return;
    out_.add(*server, *tool, lookup_text(object, KeyRole::Description).value_or(std::string_view()),
             server_description, lookup_flag(object));
  }

  CatalogueBuilder& out_;
};

bool is_ascii_word_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// sanitize_name without the allocation: the size first, then the bytes.
std::size_t sanitized_size(std::string_view text) {
  std::size_t size = 0;
  bool leading_digit = false;
  for (char byte : text) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests.
    const auto c = static_cast<unsigned char>(byte);
    // One "_" per multi-byte character: its continuation bytes add nothing.
    if ((c & 0xC0) == 0x80) continue;
    // The first byte that gives output decides, as in sanitize_into: a text
    // that is not UTF-8 may begin with stray continuation bytes.
    if (size == 0) leading_digit = c >= '0' && c <= '9';
    ++size;
  }
  if (size == 0) return 1;
  return leading_digit ? size + 1 : size;
}

// Writes exactly sanitized_size(text) bytes, without a terminator, and returns the end. The two
// functions must change together, because callers reserve room by that size. For "2é" the loop
// writes "2_", then the leading digit shifts it to "_2_", three bytes in both.
char* sanitize_into(std::string_view text, char* out) {
  char* start = out;
  for (char byte : text) {
    auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      *out++ = is_ascii_word_char(c) ? byte : '_';
    } else if ((c & 0xC0) != 0x80) {
      *out++ = '_';
    }
  }
  if (out == start) {
    *out++ = '_';
  } else if (*start >= '0' && *start <= '9') {
    // Source and target overlap, so memcpy would not do. The shift uses the extra byte that
    // sanitized_size counts for a leading digit.
    std::memmove(start + 1, start, static_cast<std::size_t>(out - start));
    *start = '_';
    ++out;
  }
  return out;
}

std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Records a catalogue text may hold at most: every record needs an object
// with a tool name, which takes at least 12 bytes ({"name":"x"}).
std::size_t record_bound(std::size_t text_size) { return text_size / 12 + 1; }

// The records' texts take about half of a typical catalogue's bytes (names,
// descriptions, server texts copied per record); a little more, so that one
// block usually holds them all.
std::size_t guess_text_bytes(std::size_t text_size) { return text_size / 4 * 3; }

}  // namespace

CatalogueBuilder::CatalogueBuilder(std::size_t max_records, std::size_t text_hint)
    : next_text_block_(std::max<std::size_t>(text_hint, 256)) {
  // Typical catalogues take a few hundred bytes of text per tool, so start
  // far below the bound and grow when a text packs records densely.
  const std::size_t first = std::min(max_records, text_hint / 96 + 16);
  // With a hint of 9600 bytes this is room for 9600 / 96 + 16 = 116 records, or max_records if
  // that is smaller.
  catalogue_.records_ = MemoryBlock(first * sizeof(ToolField));
}

// Hands out bytes from the current block. When they do not fit, the rest of that block is left
// unused and a new one is started, so texts handed out earlier stay where they are. After a hint
// of 256, a first request for 300 bytes gets a block of 300, and the next block will have at least
// 600.
char* CatalogueBuilder::take_text(std::size_t bytes) {
  if (bytes > text_left_) {
    const std::size_t size = std::max(bytes, next_text_block_);
    next_text_block_ = 2 * size;
    catalogue_.texts_.emplace_back(size);
    text_next_ = catalogue_.texts_.back().data();
    text_left_ = size;
  }
  char* at = text_next_;
  text_next_ += bytes;
  text_left_ -= bytes;
  return at;
}

void CatalogueBuilder::add(std::string_view server, std::string_view tool,
                           std::string_view description,
                           std::optional<std::string_view> server_description, bool read_only) {
  ToolCatalogue& c = catalogue_;
  // Both sides count bytes. The minimum of 16 records below matters when the count is still zero,
  // since doubling zero would give no room.
  if ((c.count_ + 1) * sizeof(ToolField) > c.records_.size()) {
    // Records are plain views: moving them to a larger block is a copy.
    MemoryBlock larger(std::max<std::size_t>(2 * c.count_, 16) * sizeof(ToolField));
    if (c.count_ != 0) std::memcpy(larger.data(), c.records_.data(), c.count_ * sizeof(ToolField));
    c.records_ = std::move(larger);
  }
  // Must equal what the two sanitize_into calls and the "_" between them write: "docs" and "create
  // page" give 4 + 1 + 11 = 16.
  const std::size_t name_size = sanitized_size(server) + 1 + sanitized_size(tool);
  const std::size_t own_description = server_description ? server_description->size() : 0;
  // One request covers all the texts of the record, so they lie side by side and p needs no
  // further bounds checks.
  char* p = take_text(server.size() + tool.size() + description.size() + name_size + own_description);
  auto copy = [&p](std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    std::string_view copied(p, text.size());
    p += text.size();
    return copied;
  };
  ToolField field;
  field.server = copy(server);
  field.tool = copy(tool);
  field.description = copy(description);
  char* name = p;
  p = sanitize_into(server, p);
  *p++ = '_';
  p = sanitize_into(tool, p);
  field.field_name = std::string_view(name, name_size);
  if (server_description) field.server_description = copy(*server_description);
  field.read_only = read_only;
  // The block is raw storage, so the record is constructed in place. The count goes up only
  // afterwards.
  std::construct_at(reinterpret_cast<ToolField*>(c.records_.data()) + c.count_, field);
  ++c.count_;
}

ToolCatalogue CatalogueBuilder::finish() && {
  ToolCatalogue& c = catalogue_;
  if (c.count_ != 0) {
    // A power of two lets the mask replace a modulo, and at least half the slots stay free, so
    // every probe meets an empty one. For 20 records the size goes 16, 32, 64.
    std::size_t slots = 16;
    while (slots < 2 * c.count_) slots *= 2;
    c.index_ = MemoryBlock(slots * sizeof(std::uint32_t));
    auto* index = reinterpret_cast<std::uint32_t*>(c.index_.data());
    std::fill_n(index, slots, 0);
    c.index_mask_ = slots - 1;
    const std::span<const ToolField> fields = c.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::size_t at = name_hash(fields[i].field_name) & c.index_mask_;
      // Probe to the name's entry or a free slot; an earlier entry of the
      // same name keeps the slot.
      while (index[at] != 0 && fields[index[at] - 1].field_name != fields[i].field_name) {
        at = (at + 1) & c.index_mask_;
      }
      // If records 0 and 2 share a name, the slot holds 1 from record 0; the probe for record 2
      // stops there and stores nothing.
      if (index[at] == 0) index[at] = static_cast<std::uint32_t>(i + 1);
    }
  }
  return std::move(c);
}

ToolCatalogue::ToolCatalogue(ToolCatalogue&& other) noexcept
    : records_(std::move(other.records_)),
      count_(std::exchange(other.count_, 0)),
      texts_(std::move(other.texts_)),
      index_(std::move(other.index_)),
      index_mask_(std::exchange(other.index_mask_, 0)) {
  // Atomics cannot be moved, so each pointer is exchanged out. The null left behind keeps the
  // source from deleting a text it no longer owns.
  for (std::size_t i = 0; i < derived_.size(); ++i) {
    derived_[i].store(other.derived_[i].exchange(nullptr, std::memory_order_acq_rel),
                      std::memory_order_release);
  }
}

ToolCatalogue& ToolCatalogue::operator=(ToolCatalogue&& other) noexcept {
  if (this != &other) {
    // Must come before the slots are overwritten, or the old texts would leak. The self-assignment
    // test keeps this from deleting the texts about to be kept.
    drop_derived();
    records_ = std::move(other.records_);
    count_ = std::exchange(other.count_, 0);
    texts_ = std::move(other.texts_);
    index_ = std::move(other.index_);
    index_mask_ = std::exchange(other.index_mask_, 0);
    for (std::size_t i = 0; i < derived_.size(); ++i) {
      derived_[i].store(other.derived_[i].exchange(nullptr, std::memory_order_acq_rel),
                        std::memory_order_release);
    }
  }
  return *this;
}

ToolCatalogue::~ToolCatalogue() { drop_derived(); }

void ToolCatalogue::drop_derived() noexcept {
  for (auto& text : derived_) delete text.exchange(nullptr, std::memory_order_acq_rel);
}

const std::string& ToolCatalogue::derived_text(std::size_t slot_number,
                                               std::string (*make)(const ToolCatalogue&)) const {
  // at() throws std::out_of_range for a slot number of kDerivedSlots or more.
  std::atomic<const std::string*>& slot = derived_.at(slot_number);
  if (const std::string* text = slot.load(std::memory_order_acquire)) return *text;
  // Made without a lock and held by the unique_ptr until published. If make throws, the slot stays
  // null and a later call tries again.
  auto made = std::make_unique<const std::string>(make(*this));
  const std::string* expected = nullptr;
  // On success the slot takes ownership through release(). On failure, expected receives the
  // winner's pointer, and acquire ordering makes that text's contents visible here.
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return *made.release();
  }
  return *expected;  // another thread's text won; ours goes
}

ToolCatalogue::ToolCatalogue(std::span<const ToolField> fields) {
  std::size_t text = 0;
  // Only a size hint: field names and server descriptions are left out, and the builder adds
  // blocks when the sum falls short.
  for (const ToolField& f : fields) text += f.server.size() + f.tool.size() + f.description.size();
  CatalogueBuilder builder(fields.size(), text);
  for (const ToolField& f : fields) {
    builder.add(f.server, f.tool, f.description, f.server_description, f.read_only);
  }
  *this = std::move(builder).finish();
}

// Different names can share a probe run, so each candidate's full name is compared; a free slot
// proves the name absent. The empty case returns first because no index is built for it.
const ToolField* ToolCatalogue::find(std::string_view field_name) const {
  if (count_ == 0) return nullptr;
  const auto* index = reinterpret_cast<const std::uint32_t*>(index_.data());
  const std::span<const ToolField> all = fields();
  for (std::size_t at = name_hash(field_name) & index_mask_; index[at] != 0;
       at = (at + 1) & index_mask_) {
    const ToolField& field = all[index[at] - 1];
    if (field.field_name == field_name) return &field;
  }
  return nullptr;
}

std::string sanitize_name(std::string_view text) {
  std::string out(sanitized_size(text), '\0');
  sanitize_into(text, out.data());
  return out;
}

Result<ToolCatalogue> read_catalogue(std::string_view text) {
  CatalogueBuilder builder(record_bound(text.size()), guess_text_bytes(text.size()));
  std::string error;
  if (!scan_catalogue(text, builder, &error)) return fail(std::move(error));
  return std::move(builder).finish();
}

Result<ToolCatalogue> read_catalogue_parsed(std::string_view text) {
  Result<JsonDocument> document = read_json_document(text);
  if (!document) return fail(std::move(document.error()));
  CatalogueBuilder builder(record_bound(text.size()), guess_text_bytes(text.size()));
  // The walk passes views into the document, which must stay alive until it ends. The builder
  // copies them, so the result does not depend on the document.
  CatalogueWalk(builder).walk(document->root(), std::nullopt, std::nullopt);
  return std::move(builder).finish();
}

}  // namespace zarnic
