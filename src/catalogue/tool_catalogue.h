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
// The catalogue owns its records and every text they view, in a few large
// blocks (memory_block.h) rather than a heap allocation per text: building a
// catalogue of many tools mostly costs the first touch of the memory it
// fills, so it keeps that memory small and together.
//
// Built on one thread; afterwards any number of threads may read it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory_block.h"
#include "catalogue/tool_field.h"
#include "common/result.h"

namespace zarnic {

class ToolCatalogue {
 public:
  ToolCatalogue() = default;
  // Copies the records and their texts.
  explicit ToolCatalogue(std::span<const ToolField> fields);

  // Records view texts in blocks that do not move with the catalogue. A
  // catalogue moved from is empty.
  ToolCatalogue(ToolCatalogue&& other) noexcept;
  ToolCatalogue& operator=(ToolCatalogue&& other) noexcept;
  ToolCatalogue(const ToolCatalogue&) = delete;
  ToolCatalogue& operator=(const ToolCatalogue&) = delete;

  [[nodiscard]] std::span<const ToolField> fields() const {
    return {reinterpret_cast<const ToolField*>(records_.data()), count_};
  }
  [[nodiscard]] std::size_t size() const { return count_; }

  // The first entry in catalogue order whose field name equals `field_name`.
  [[nodiscard]] const ToolField* find(std::string_view field_name) const;

  // Texts that depend on the catalogue alone, kept with it: the catalogue
  // never changes, so neither do they. The executor keeps its written
  // answers of the reserved fields here; the catalogue does not know what a
  // slot holds, only that `make` gives it on first use. Threads that ask at
  // once may each make it; one result is kept and the others are dropped.
  static constexpr std::size_t kDerivedSlots = 2;
  [[nodiscard]] const std::string& derived_text(std::size_t slot,
                                                std::string (*make)(const ToolCatalogue&)) const;

  ~ToolCatalogue();

 private:
  friend class CatalogueBuilder;
  void drop_derived() noexcept;

  MemoryBlock records_;  // count_ ToolFields
  std::size_t count_ = 0;
  std::vector<MemoryBlock> texts_;  // what the records view
  // Open addressing by field name: slot value 0 is empty, else the position
  // of the name's first entry plus one. index_mask_ + 1 slots, at most half
  // of them used.
  MemoryBlock index_;
  std::size_t index_mask_ = 0;
  // Owned; published once by compare-exchange, then only read.
  mutable std::array<std::atomic<const std::string*>, kDerivedSlots> derived_{};
};

// Builds a catalogue record by record, copying each record's texts into the
// catalogue's own blocks. The readers use it; one thread.
class CatalogueBuilder {
 public:
  // `max_records` bounds the records the text can give and `text_hint`
  // guesses the bytes their texts take; both only size the first blocks,
  // which grow when they are exceeded.
  CatalogueBuilder(std::size_t max_records, std::size_t text_hint);

  // The field name is made here from `server` and `tool`.
  void add(std::string_view server, std::string_view tool, std::string_view description,
           std::optional<std::string_view> server_description, bool read_only);

  [[nodiscard]] ToolCatalogue finish() &&;

 private:
  char* take_text(std::size_t bytes);

  ToolCatalogue catalogue_;
  std::size_t next_text_block_;
  char* text_next_ = nullptr;
  std::size_t text_left_ = 0;
};

// Reads the catalogue text in one pass, without a parsed document
// (catalogue_scanner.h). The error is the JSON reading error.
[[nodiscard]] Result<ToolCatalogue> read_catalogue(std::string_view text);

// The parsed document's way: read_json, then a walk over the tree. What
// read_catalogue's one-pass reading is checked against.
[[nodiscard]] Result<ToolCatalogue> read_catalogue_parsed(std::string_view text);

// Letters, digits and "_" are kept; every other character (not byte) becomes
// "_"; an empty result is "_"; a leading digit gets "_" in front.
[[nodiscard]] std::string sanitize_name(std::string_view text);

}  // namespace zarnic
