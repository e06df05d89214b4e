#include "base/frame_pool.hpp"

#include <cstdlib>
#include <new>

// Under AddressSanitizer a cached block is poisoned, so a frame used after it was freed is
// still reported.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TIDEWING_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TIDEWING_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TIDEWING_POISON(p, n) ((void)(p), (void)(n))
#define TIDEWING_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tidewing::detail {

namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 128;  // blocks up to 8 KiB; larger frames use the heap
constexpr std::size_t kKeepPerClass = 256;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so a frame freed late in a thread's exit still finds it; the
// reaper empties it when the thread ends and marks it dead.
struct Cache {
  FreeBlock* heads[kClasses];
  std::size_t counts[kClasses];
  bool dead;
};

thread_local Cache t_cache{};

struct Reaper {
  ~Reaper() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = t_cache.heads[c]) {
        TIDEWING_UNPOISON(b, (c + 1) * kGranule);
        t_cache.heads[c] = b->next;
        std::free(b);
      }
      t_cache.counts[c] = 0;
    }
    t_cache.dead = true;
  }
};
thread_local Reaper t_reaper;

std::size_t size_class(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = size_class(size);
  if (c < kClasses) {
    (void)&t_reaper;  // made on the thread's first frame, so the thread's cache is emptied
    Cache& cache = t_cache;
    if (FreeBlock* b = cache.heads[c]) {
      TIDEWING_UNPOISON(b, (c + 1) * kGranule);
      cache.heads[c] = b->next;
      --cache.counts[c];
      return b;
    }
    if (void* p = std::malloc((c + 1) * kGranule)) return p;
    throw std::bad_alloc();
  }
  return ::operator new(size);
}

void free_frame(void* frame, std::size_t size) noexcept {
  const std::size_t c = size_class(size);
  if (c < kClasses) {
    (void)&t_reaper;  // a thread that only frees frames empties its cache as well
    Cache& cache = t_cache;
    if (!cache.dead && cache.counts[c] < kKeepPerClass) {
      auto* b = static_cast<FreeBlock*>(frame);
      b->next = cache.heads[c];
      cache.heads[c] = b;
      ++cache.counts[c];
      TIDEWING_POISON(b, (c + 1) * kGranule);
      return;
    }
    std::free(frame);
    return;
  }
  ::operator delete(frame, size);
}

}  // namespace tidewing::detail
