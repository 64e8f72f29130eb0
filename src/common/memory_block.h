// MemoryBlock: one uninitialised block of bytes that never moves, for the
// catalogue's records, texts and index.
//
//   MemoryBlock block(1 << 20);   // a mapping advised for huge pages
//   std::memcpy(block.data(), text.data(), text.size());
//
// Small blocks come from the heap. Large ones (kMappedBytes and up, where
// the heap would map fresh memory for them anyway) are
// anonymous mappings aligned to 2 MiB and advised for transparent huge
// pages. That is for the cost of first touching memory, which is what
// building a large catalogue mostly pays for: on the virtual machines this
// engine is measured on, a huge page costs a small part of what the 512
// ordinary pages it replaces cost (bench/RESULTS.md, "What these machines
// do to memory"). Untouched parts of a mapping cost
// nothing, so a block may be sized by an upper bound. Where the kernel has
// no huge pages to give, the mapping works with ordinary pages.
//
// Move-only; the bytes stay where they are across moves. Any thread.
#pragma once

#include <cstddef>

namespace zarnic {

class MemoryBlock {
 public:
  static constexpr std::size_t kMappedBytes = std::size_t{128} << 10;

  MemoryBlock() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit MemoryBlock(std::size_t bytes);
  ~MemoryBlock();
  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  [[nodiscard]] char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped at data_; 0 for a heap block
};

}  // namespace zarnic
