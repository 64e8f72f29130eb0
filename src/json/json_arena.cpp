#include "json/json_arena.h"

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZARNIC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARNIC_ASAN 1
#endif
#endif
#if defined(ZARNIC_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace zarnic::detail {
namespace {

// Chunk sizes grow by four from 1 KiB to 1 MiB; a request larger than the
// largest gets a chunk of its own size, which is never cached.
constexpr int kChunkClasses = 6;
constexpr std::size_t kSmallestChunkBytes = 1024;

constexpr std::size_t class_bytes(int size_class) {
  return kSmallestChunkBytes << (2 * size_class);
}

constexpr std::size_t kLargestChunkBytes = class_bytes(kChunkClasses - 1);

// The smallest class of at least `bytes`, or kChunkClasses when none is.
int class_for(std::size_t bytes) {
  int size_class = 0;
  while (size_class < kChunkClasses && class_bytes(size_class) < bytes) ++size_class;
  return size_class;
}

// A cached chunk is memory that no tree may touch: under AddressSanitizer
// its content is marked so, and a tree used after its arena was released
// is reported rather than read from a recycled chunk.
void mark_cached(ArenaChunk* chunk) {
#if defined(ZARNIC_ASAN)
  ASAN_POISON_MEMORY_REGION(chunk + 1, chunk->bytes - sizeof(ArenaChunk));
#else
  (void)chunk;
#endif
}

void mark_in_use(ArenaChunk* chunk) {
#if defined(ZARNIC_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(chunk + 1, chunk->bytes - sizeof(ArenaChunk));
#else
  (void)chunk;
#endif
}

// Released chunks of this thread by size, newest first.
struct ChunkCache {
  ArenaChunk* free[kChunkClasses] = {};
  std::size_t bytes = 0;

  ~ChunkCache();
};

// Set once the cache is gone: a value destroyed later during thread exit
// frees its chunks directly.
thread_local bool t_cache_closed = false;
thread_local ChunkCache t_cache;

ChunkCache::~ChunkCache() {
  t_cache_closed = true;
  for (ArenaChunk*& list : free) {
    while (list != nullptr) {
      ArenaChunk* next = list->next;
      mark_in_use(list);
      ::operator delete(list);
      list = next;
    }
  }
}

ArenaChunk* take_chunk(int size_class) {
  if (!t_cache_closed) {
    // One size up is still a fair fit, and reusing it spares fresh pages.
    for (int c = size_class; c < std::min(size_class + 2, kChunkClasses); ++c) {
      if (ArenaChunk* chunk = t_cache.free[c]) {
        t_cache.free[c] = chunk->next;
        t_cache.bytes -= chunk->bytes;
        mark_in_use(chunk);
        return chunk;
      }
    }
  }
  auto* chunk = static_cast<ArenaChunk*>(::operator new(class_bytes(size_class)));
  chunk->bytes = class_bytes(size_class);
  return chunk;
}

void give_back(ArenaChunk* chunks) noexcept {
  while (chunks != nullptr) {
    ArenaChunk* next = chunks->next;
    const int size_class = class_for(chunks->bytes);
    if (!t_cache_closed && size_class < kChunkClasses && class_bytes(size_class) == chunks->bytes &&
        t_cache.bytes + chunks->bytes <= kMaxCachedChunkBytes) {
      chunks->next = t_cache.free[size_class];
      t_cache.free[size_class] = chunks;
      t_cache.bytes += chunks->bytes;
      mark_cached(chunks);
    } else {
      ::operator delete(chunks);
    }
    chunks = next;
  }
}

constexpr std::size_t kChunkHeaderBytes = (sizeof(ArenaChunk) + 7) / 8 * 8;
constexpr std::size_t kArenaBytes = (sizeof(Arena) + 7) / 8 * 8;

}  // namespace

void Arena::free_chunks(ArenaChunk* chunks) noexcept { give_back(chunks); }

ArenaBuilder::ArenaBuilder(std::size_t expected_bytes) noexcept
    : next_class_(std::min(class_for(expected_bytes + kChunkHeaderBytes + kArenaBytes),
                           kChunkClasses - 1)) {}

ArenaBuilder::~ArenaBuilder() { give_back(chunks_); }

Arena* ArenaBuilder::finish() noexcept {
  if (arena_ != nullptr) arena_->chunks_ = chunks_;
  chunks_ = nullptr;
  next_ = limit_ = nullptr;
  Arena* arena = arena_;
  arena_ = nullptr;
  return arena;
}

void* ArenaBuilder::allocate_in_new_chunk(std::size_t bytes) {
  const std::size_t own_bytes = kChunkHeaderBytes + (arena_ == nullptr ? kArenaBytes : 0);
  if (arena_ != nullptr && bytes + kChunkHeaderBytes > kLargestChunkBytes) {
    // A chunk of its own, linked behind the current one, which stays open.
    auto* chunk = static_cast<ArenaChunk*>(::operator new(bytes + kChunkHeaderBytes));
    chunk->bytes = bytes + kChunkHeaderBytes;
    chunk->next = chunks_->next;
    chunks_->next = chunk;
    return reinterpret_cast<char*>(chunk) + kChunkHeaderBytes;
  }
  ArenaChunk* chunk;
  if (bytes + own_bytes > kLargestChunkBytes) {
    chunk = static_cast<ArenaChunk*>(::operator new(bytes + own_bytes));
    chunk->bytes = bytes + own_bytes;
  } else {
    const int size_class = std::max(next_class_, class_for(bytes + own_bytes));
    chunk = take_chunk(size_class);
    next_class_ = std::min(size_class + 1, kChunkClasses - 1);
  }
  chunk->next = chunks_;
  chunks_ = chunk;
  next_ = reinterpret_cast<char*>(chunk) + kChunkHeaderBytes;
  limit_ = reinterpret_cast<char*>(chunk) + chunk->bytes;
  if (arena_ == nullptr) {
    arena_ = ::new (next_) Arena();
    next_ += kArenaBytes;
  }
  void* at = next_;
  next_ += bytes;
  return at;
}

}  // namespace zarnic::detail
