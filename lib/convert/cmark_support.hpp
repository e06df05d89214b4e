// Shared set-up of the cmark-gfm parser for the Markdown readers of this folder.
#pragma once

#include <memory>
#include <string_view>

struct cmark_parser;
struct cmark_node;
struct cmark_syntax_extension;

namespace tidewing::cmark_support {

struct ParserDeleter {
  void operator()(cmark_parser* p) const;
};
struct NodeDeleter {
  void operator()(cmark_node* n) const;
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserDeleter>;
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

// A parser with the given cmark options, with the table and strikethrough extensions attached
// when `extensions` is set.
ParserPtr make_parser(int options, bool extensions);
// Feeds the whole text and returns the document.
NodePtr parse(cmark_parser* parser, std::string_view text);

cmark_syntax_extension* table_extension();
cmark_syntax_extension* strikethrough_extension();

}  // namespace tidewing::cmark_support
