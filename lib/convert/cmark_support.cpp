#include "convert/cmark_support.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

namespace tidewing::cmark_support {

namespace {
struct Extensions {
  cmark_syntax_extension* table;
  cmark_syntax_extension* strikethrough;
};
const Extensions& extensions() {
  static const Extensions e = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return Extensions{cmark_find_syntax_extension("table"),
                      cmark_find_syntax_extension("strikethrough")};
  }();
  return e;
}
}  // namespace

void ParserDeleter::operator()(cmark_parser* p) const { cmark_parser_free(p); }
void NodeDeleter::operator()(cmark_node* n) const { cmark_node_free(n); }

cmark_syntax_extension* table_extension() { return extensions().table; }
cmark_syntax_extension* strikethrough_extension() { return extensions().strikethrough; }

ParserPtr make_parser(int options, bool with_extensions) {
  ParserPtr parser(cmark_parser_new(options));
  if (with_extensions) {
    if (auto* t = table_extension()) cmark_parser_attach_syntax_extension(parser.get(), t);
    if (auto* s = strikethrough_extension()) cmark_parser_attach_syntax_extension(parser.get(), s);
  }
  return parser;
}

NodePtr parse(cmark_parser* parser, std::string_view text) {
  cmark_parser_feed(parser, text.data(), text.size());
  return NodePtr(cmark_parser_finish(parser));
}

}  // namespace tidewing::cmark_support
