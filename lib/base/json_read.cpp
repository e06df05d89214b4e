#include "base/json_read.hpp"

#include <nlohmann/json.hpp>

namespace tidewing {

namespace {

using nlohmann::json;

// The JSON library's own tree builder, refusing a container that opens below the bound; the
// parser stops at the first refusal.
class BoundedTree : public nlohmann::detail::json_sax_dom_parser<json> {
  using Tree = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit BoundedTree(json& root) : Tree(root, false) {}

  bool start_object(std::size_t size) { return open() && Tree::start_object(size); }
  bool start_array(std::size_t size) { return open() && Tree::start_array(size); }
  bool end_object() {
    --depth_;
    return Tree::end_object();
  }
  bool end_array() {
    --depth_;
    return Tree::end_array();
  }

 private:
  bool open() { return ++depth_ <= kJsonMaxDepth; }

  std::size_t depth_ = 0;
};

}  // namespace

json read_json(std::string_view text) {
  json value;
  BoundedTree tree(value);
  if (!json::sax_parse(text, &tree) || tree.is_errored()) return json(json::value_t::discarded);
  return value;
}

}  // namespace tidewing
