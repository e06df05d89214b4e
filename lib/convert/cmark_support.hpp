// Shared set-up of the cmark-gfm parser for the Markdown readers of this folder.
#pragma once

#include <memory>
#include <string_view>

struct cmark_parser;
struct cmark_node;
struct cmark_syntax_extension;
struct cmark_mem;

namespace tidewing::cmark_support {

struct ParserDeleter {
  void operator()(cmark_parser* p) const;
};
struct NodeDeleter {
  void operator()(cmark_node* n) const;
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserDeleter>;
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

// A parser with the given cmark options, with the table and strikethrough extensions attached
// when `extensions` is set; its memory comes from `mem` (the system allocator when null).
ParserPtr make_parser(int options, bool extensions, cmark_mem* mem = nullptr);
// Feeds the whole text and returns the document.
NodePtr parse(cmark_parser* parser, std::string_view text);

cmark_syntax_extension* table_extension();
cmark_syntax_extension* strikethrough_extension();

}  // namespace tidewing::cmark_support
