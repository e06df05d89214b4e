// Shared set-up of the cmark-gfm parser for the Markdown readers of this folder.
#pragma once

#include <memory>
#include <string_view>

struct cmark_node;
struct cmark_mem;
struct _cmark_llist;
using cmark_llist = _cmark_llist;

namespace tidewing::cmark_support {

struct NodeDeleter {
  void operator()(cmark_node* n) const;
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

// Memory for one parse on this thread. A parse makes hundreds of small allocations (nodes,
// buffers, literal copies) that all die together, so while a scope is open the parsers made
// with `arena_mem()` take them from one growing buffer, and closing the scope returns them at
// once. Everything cmark hands out from such a parser (nodes, iterators, literals, rendered
// texts) is valid only inside the scope and is never passed to free(). Scopes may nest; the
// memory of every scope goes back when the outermost one closes.
class ArenaScope {
 public:
  ArenaScope();
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
};

// The allocator of the open `ArenaScope` of this thread.
cmark_mem* arena_mem();

// Parses the whole text with the given cmark options, with the table and strikethrough
// extensions attached when `extensions` is set; the document's memory comes from `mem` (the
// system allocator when null). Safe to call on several threads at once: see the .cpp.
NodePtr parse(int options, bool extensions, std::string_view text, cmark_mem* mem = nullptr);

// The extensions `parse` attaches, as the list cmark's renderers take.
cmark_llist* extension_list();

}  // namespace tidewing::cmark_support
