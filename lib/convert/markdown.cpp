#include "convert/markdown.hpp"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>

#include "convert/cmark_support.hpp"

namespace tidewing {

std::string markdown_to_html(std::string_view text, bool soft_breaks_as_hard, bool extensions) {
  const int options = CMARK_OPT_UNSAFE | (soft_breaks_as_hard ? CMARK_OPT_HARDBREAKS : 0);
  const auto document = cmark_support::parse(options, extensions, text);
  char* html = cmark_render_html(document.get(), options,
                                 extensions ? cmark_support::extension_list() : nullptr);
  std::string_view rendered = html ? std::string_view(html) : std::string_view();
  while (!rendered.empty() && rendered.back() == '\n') rendered.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  out.append(rendered);
  std::free(html);
  return out;
}

}  // namespace tidewing
