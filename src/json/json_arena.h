// The memory a tree from read_json lives in: an Arena is a chain of chunks
// that the reader fills front to back and that is freed as a whole, with a
// reference count so that copies of the tree can share it.
//
//   ArenaBuilder builder(text.size());
//   void* block = builder.allocate(bytes);  // bytes: a multiple of 8
//   Arena* arena = builder.finish();        // one reference, held by the root
//   ...
//   arena->release();                       // the last release frees the chunks
//
// Chunks come from, and go back to, a cache kept per thread: on these
// machines the first touch of a fresh page costs far more than the bytes
// it holds, so a thread that reads documents over and over reuses the same
// pages. The cache holds at most kMaxCachedChunkBytes per thread; chunks
// beyond that go back to the C++ heap.
//
// A builder belongs to the thread that reads. A finished arena never
// changes; its count is atomic, so values sharing it may be copied and
// destroyed on any thread, and its chunks go to the cache of the thread
// that drops the last reference.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/kept_memory.h"

namespace zarnic::detail {

inline constexpr std::size_t kMaxCachedChunkBytes = kKeptReadTreeBytes;

struct ArenaChunk {
  ArenaChunk* next;
  std::size_t bytes;  // the whole chunk, this header included
};

class Arena {
 public:
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void retain() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    // acq_rel: every use of the tree through other references happens
    // before the chunks are handed on.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) free_chunks(chunks_);
  }

 private:
  friend class ArenaBuilder;
  Arena() = default;
  static void free_chunks(ArenaChunk* chunks) noexcept;

  std::atomic<std::size_t> references_{1};
  ArenaChunk* chunks_ = nullptr;  // the arena itself lives in the oldest
};

class ArenaBuilder {
 public:
  // `expected_bytes` sizes the first chunk, so that a small text takes a
  // small chunk and a large one does not climb through all the sizes.
  explicit ArenaBuilder(std::size_t expected_bytes) noexcept;
  // Gives the chunks back unless finish() handed them to an Arena.
  ~ArenaBuilder();
  ArenaBuilder(const ArenaBuilder&) = delete;
  ArenaBuilder& operator=(const ArenaBuilder&) = delete;

  // 8-byte aligned room for `bytes` (a multiple of 8).
  void* allocate(std::size_t bytes) {
    if (static_cast<std::size_t>(limit_ - next_) < bytes) return allocate_in_new_chunk(bytes);
    void* at = next_;
    next_ += bytes;
    return at;
  }

  // The arena of everything allocated so far; nullptr when nothing was.
  [[nodiscard]] Arena* arena() const { return arena_; }

  // Hands the chunks to the arena, which starts with one reference.
  Arena* finish() noexcept;

 private:
  void* allocate_in_new_chunk(std::size_t bytes);

  char* next_ = nullptr;
  char* limit_ = nullptr;
  ArenaChunk* chunks_ = nullptr;  // newest first
  Arena* arena_ = nullptr;
  int next_class_;
};

}  // namespace zarnic::detail
