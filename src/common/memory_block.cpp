#include "common/memory_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace zarnic {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A mapping of at least `bytes`, aligned to a huge page so that the kernel
// can back it with huge pages from the first byte; `mapped` gets its length.
char* map_huge(std::size_t bytes, std::size_t& mapped) {
  mapped = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  const std::size_t reserved = mapped + kHugePage;
  void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  // Give back the unaligned head and whatever is left after the block.
  if (aligned > begin) munmap(raw, aligned - begin);
  const std::uintptr_t tail = aligned + mapped;
  const std::uintptr_t end = begin + reserved;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  char* block = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(block, mapped, MADV_HUGEPAGE);  // advice only: ordinary pages if refused
#endif
  return block;
}

}  // namespace

MemoryBlock::MemoryBlock(std::size_t bytes) : size_(bytes) {
  if (bytes >= kMappedBytes) {
    data_ = map_huge(bytes, mapped_);
  } else if (bytes > 0) {
    data_ = new char[bytes];
  }
}

MemoryBlock::~MemoryBlock() { release(); }

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void MemoryBlock::release() noexcept {
  if (mapped_ != 0) {
    munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace zarnic
