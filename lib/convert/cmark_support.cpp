#include "convert/cmark_support.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace tidewing::cmark_support {

namespace {
// The table and strikethrough extensions, found once in cmark's registry, as a list.
cmark_llist* extensions() {
  static cmark_llist* const list = [] {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_llist* l = nullptr;
    for (const char* name : {"table", "strikethrough"}) {
      if (auto* e = cmark_find_syntax_extension(name)) {
        l = cmark_llist_append(cmark_get_default_mem_allocator(), l, e);
      }
    }
    return l;
  }();
  return list;
}

// cmark-gfm keeps the table of characters that start an inline extension (the `~` of
// strikethrough) in one process-wide array with no count of users: attaching an extension to
// a parser switches its characters on, and the end of that parser's inline phase or its
// release switches them off for every parser of the process. A parse on one thread while
// another ends would then read `~~x~~` as plain text. The extension needs its characters
// listed to close a span, so the table cannot be filled once and left alone; every parser's
// life, from its creation to its release, holds this lock instead. Rendering and walking the
// document need no lock.
std::mutex parse_mutex;

// A bump allocator of one thread. Each block carries its size in a header so that realloc
// can copy it; the last block grows in place while its chunk has room. free() returns
// nothing: the chunks are released when the outermost scope closes, except one, kept for the
// next parse of the thread when it is not too large.
class Arena {
 public:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kHeader = kAlign;
  static constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
  static constexpr std::size_t kKeptChunk = std::size_t{1} << 20;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (auto& chunk : chunks_) std::free(chunk.data);
  }

  void open() { ++depth_; }
  void close() {
    if (--depth_ > 0) return;
    // Keep the largest chunk that is not too large; release the others.
    std::size_t keep = chunks_.size();
    for (std::size_t i = 0; i < chunks_.size(); ++i)
      if (chunks_[i].size <= kKeptChunk &&
          (keep == chunks_.size() || chunks_[i].size > chunks_[keep].size))
        keep = i;
    for (std::size_t i = 0; i < chunks_.size(); ++i)
      if (i != keep) std::free(chunks_[i].data);
    if (keep < chunks_.size()) {
      const Chunk kept = chunks_[keep];
      chunks_.assign(1, kept);
    } else {
      chunks_.clear();
    }
    used_ = 0;
    last_ = nullptr;
  }

  void* allocate(std::size_t size) {
    const std::size_t need = kHeader + round_up(size);
    if (chunks_.empty() || chunks_.back().size - used_ < need) add_chunk(need);
    std::byte* block = chunks_.back().data + used_;
    used_ += need;
    std::memcpy(block, &size, sizeof size);
    last_ = block + kHeader;
    return last_;
  }

  void* reallocate(void* pointer, std::size_t size) {
    if (!pointer) return allocate(size);
    auto* payload = static_cast<std::byte*>(pointer);
    std::size_t old_size;
    std::memcpy(&old_size, payload - kHeader, sizeof old_size);
    if (payload == last_) {
      const std::size_t start = used_ - round_up(old_size);
      if (chunks_.back().size - start >= round_up(size)) {
        used_ = start + round_up(size);
        std::memcpy(payload - kHeader, &size, sizeof size);
        return payload;
      }
    } else if (size <= old_size) {
      return payload;
    }
    void* moved = allocate(size);
    std::memcpy(moved, payload, old_size < size ? old_size : size);
    return moved;
  }

 private:
  struct Chunk {
    std::byte* data;
    std::size_t size;
  };

  static std::size_t round_up(std::size_t size) { return (size + kAlign - 1) / kAlign * kAlign; }

  void add_chunk(std::size_t need) {
    std::size_t size = chunks_.empty() ? kFirstChunk : chunks_.back().size * 2;
    if (size < need) size = need;
    // Chunks come from malloc: aligned for any block, and aborting on exhaustion as cmark's own
    // allocator does.
    auto* data = static_cast<std::byte*>(std::malloc(size));
    if (!data) std::abort();
    chunks_.push_back({data, size});
    used_ = 0;
    last_ = nullptr;
  }

  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;
  std::byte* last_ = nullptr;
  int depth_ = 0;
};

thread_local Arena arena;

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size && count > static_cast<std::size_t>(-1) / size) std::abort();
  void* block = arena.allocate(count * size);
  std::memset(block, 0, count * size);
  return block;
}
void* arena_realloc(void* pointer, std::size_t size) { return arena.reallocate(pointer, size); }
void arena_free(void*) {}

cmark_mem arena_allocator{arena_calloc, arena_realloc, arena_free};

}  // namespace

ArenaScope::ArenaScope() { arena.open(); }
ArenaScope::~ArenaScope() { arena.close(); }

cmark_mem* arena_mem() { return &arena_allocator; }

void NodeDeleter::operator()(cmark_node* n) const { cmark_node_free(n); }

cmark_llist* extension_list() { return extensions(); }

NodePtr parse(int options, bool with_extensions, std::string_view text, cmark_mem* mem) {
  cmark_llist* const list = with_extensions ? extensions() : nullptr;
  const std::lock_guard lock(parse_mutex);
  cmark_parser* parser = mem ? cmark_parser_new_with_mem(options, mem) : cmark_parser_new(options);
  for (cmark_llist* e = list; e; e = e->next) {
    cmark_parser_attach_syntax_extension(parser, static_cast<cmark_syntax_extension*>(e->data));
  }
  cmark_parser_feed(parser, text.data(), text.size());
  NodePtr document(cmark_parser_finish(parser));
  // The document does not refer to its parser. In the arena the parser's memory returns with
  // the scope, but its release also switches the characters: it stays inside the lock.
  cmark_parser_free(parser);
  return document;
}

}  // namespace tidewing::cmark_support
