/*
 * Turns libyaml's event stream into one value tree by recursive descent. run() walks the stream
 * and hands the root to node(), which reads scalars and aliases itself and passes collections to
 * sequence() and mapping(), which call node() again for their children. They share one current
 * event: node() starts on a node's first event and ends on its last, and next() frees the event,
 * so text needed later is copied first. Anchored values are kept and copied in where an alias
 * names them, with nesting and node counters charged as if the copy had been written out.
 */
#include "config/yaml/load.hpp"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/yaml/scalar.hpp"

namespace tidewing::config {

namespace {

struct Anchored {
  YamlValue value;
  // The node itself and all below it, alias copies included: 3 for [a, b].
  std::size_t nodes = 0;
  std::size_t height = 0;  // collection levels: 0 for a scalar, 1 for [a]
};

// Puts `pair` into `out`, replacing the value of an equal key in place. `index` speeds up the
// common case of text keys.
void place_pair(YamlMap& out, std::unordered_map<std::string, std::size_t>& index, YamlPair pair) {
  // A repeated key keeps its first place and takes the last value: a: 1, b: 2, a: 3 gives a: 3, b:
  // 2. The stored positions stay valid because pairs are only appended or changed in place.
  if (pair.key.is_str()) {
    auto [it, inserted] = index.try_emplace(pair.key.as_str(), out.size());
    if (!inserted) {
      out[it->second].value = std::move(pair.value);
      return;
    }
    out.push_back(std::move(pair));
    return;
  }
  // Other keys have no entry in `index` and are compared with the pairs already placed.
  for (auto& existing : out) {
    if (existing.key == pair.key) {
      existing.value = std::move(pair.value);
      return;
    }
  }
  out.push_back(std::move(pair));
}

class Builder {
 public:
  explicit Builder(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      // libyaml keeps a pointer to this buffer and copies nothing here, so `text` must outlive the
      // builder.
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
      yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
  }
  ~Builder() {
    if (have_event_) yaml_event_delete(&event_);
    if (ready_) yaml_parser_delete(&parser_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  std::expected<YamlValue, YamlError> run() {
    if (!ready_) return fail("could not initialise the YAML parser");
    std::optional<YamlValue> document;
    while (true) {
      if (auto e = next(); !e) return std::unexpected(e.error());
      switch (event_.type) {
        case YAML_STREAM_START_EVENT:
          continue;
        case YAML_STREAM_END_EVENT:
          return document ? std::move(*document) : YamlValue::null();
        case YAML_DOCUMENT_START_EVENT: {
          if (document) return fail("expected a single document in the stream");
          if (auto e = next(); !e) return std::unexpected(e.error());
          auto root = node();
          if (!root) return std::unexpected(root.error());
          document = std::move(*root);
          if (auto e = next(); !e) return std::unexpected(e.error());
          if (event_.type != YAML_DOCUMENT_END_EVENT) return fail("unexpected event");
          continue;
        }
        default:
          return fail("unexpected event");
      }
    }
  }

 private:
  // The line is that of the current event, so a tag refused after its collection was read is
  // reported where the collection's end event starts.
  std::unexpected<YamlError> fail(std::string message) const {
    return std::unexpected(YamlError{std::move(message), line_});
  }

  // Frees the current event and parses the next one, so pointers into event_ die here. When
  // parsing fails, have_event_ stays false and the destructor leaves event_ alone.
  std::expected<void, YamlError> next() {
    if (have_event_) {
      yaml_event_delete(&event_);
      have_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string message = parser_.problem ? parser_.problem : "invalid YAML";
      if (parser_.context) message = std::string(parser_.context) + ": " + message;
      std::size_t line = parser_.problem_mark.line + 1;
      if (parser_.error == YAML_MEMORY_ERROR) message = "out of memory";
      return std::unexpected(YamlError{std::move(message), line});
    }
    have_event_ = true;
    line_ = event_.start_mark.line + 1;
    return {};
  }

  std::expected<void, YamlError> count(std::size_t nodes) {
    nodes_ += nodes;
    if (nodes_ > kYamlMaxNodes) return fail("too many nodes after alias expansion");
    return {};
  }

  static std::string text_of(const yaml_char_t* p) {
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }

  // Runs once the node is complete, so `&a [*a]` finds no anchor of its own. An anchor defined
  // again replaces the earlier one for the aliases that follow.
  void remember(const std::string& anchor, const YamlValue& value, std::size_t nodes,
                std::size_t height) {
    if (anchor.empty()) return;
    anchors_[anchor] = Anchored{value, nodes, height};
  }

  // A collection starts: its nesting is checked; the deepest level reached below it starts
  // at its own.
  std::expected<std::size_t, YamlError> open_collection() {
    if (++depth_ > kYamlMaxDepth) return fail("nesting too deep");
    // Starting afresh keeps earlier siblings out of the measure: in [[[a]], [b]] level 3 is
    // reached before [b] opens, yet [b] must get height 1.
    return std::exchange(reach_, depth_);
  }

  // A collection ends: its height, with the deepest level reached put back together with the
  // one reached before it (`outer`).
  std::size_t close_collection(std::size_t outer) {
    --depth_;
    // depth_ is already that of the parent, so the collection counts itself: [a, [b]] at the top
    // reaches level 2 and has height 2 - 0 = 2.
    const std::size_t height = reach_ - depth_;
    reach_ = std::max(reach_, outer);
    return height;
  }

  // Loads the node that starts at the current event; the current event is its last on return.
  std::expected<YamlValue, YamlError> node() {
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(text_of(event_.data.alias.anchor));
        if (it == anchors_.end()) return fail("found undefined alias");
        // The copy nests as deep as its anchor did, counted from here.
        if (depth_ + it->second.height > kYamlMaxDepth) return fail("nesting too deep");
        // The copy's levels count for the collections around it: after `a: &a [x]`, the value of
        // `b: &b [*a]` gets height 2.
        reach_ = std::max(reach_, depth_ + it->second.height);
        // The charge comes before the copy, so an expansion over the limit is never made.
        if (auto e = count(it->second.nodes); !e) return std::unexpected(e.error());
        return it->second.value;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event_.data.scalar;
        // The length is taken from the event because a quoted scalar may hold a NUL character. The
        // view is valid until next().
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = text_of(s.tag);
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        auto value = yaml_resolve_scalar(text, tag, plain);
        if (!value) return fail(std::move(value.error()));
        if (auto e = count(1); !e) return std::unexpected(e.error());
        remember(text_of(s.anchor), *value, 1, 0);
        return std::move(*value);
      }
      case YAML_SEQUENCE_START_EVENT:
        return sequence();
      case YAML_MAPPING_START_EVENT:
        return mapping();
      default:
        return fail("unexpected event");
    }
  }

  // Accepts no tag or the one that fits the collection. Tags outside the core prefix leave `core`
  // empty and reach the last error.
  std::expected<void, YamlError> collection_tag(const std::string& tag, bool is_map) {
    if (tag.empty()) return {};
    std::string_view core = std::string_view(tag).starts_with(kYamlTagPrefix)
                                ? std::string_view(tag).substr(kYamlTagPrefix.size())
                                : std::string_view{};
    if (core == (is_map ? "map" : "seq")) return {};
    if (core == "str" || core == "int" || core == "bool" || core == "null" || core == "float") {
      return fail("expected a scalar node");
    }
    if (core == "seq") return fail("expected a sequence node");
    if (core == "map") return fail("expected a mapping node");
    return fail(fmt::format("could not determine a constructor for the tag '{}'", tag));
  }

  std::expected<YamlValue, YamlError> sequence() {
    // Copied now, since reading the first item frees the start event.
    std::string anchor = text_of(event_.data.sequence_start.anchor);
    std::string tag = text_of(event_.data.sequence_start.tag);
    const auto outer = open_collection();
    if (!outer) return std::unexpected(outer.error());
    // Taken before the collection counts itself, so the difference at the end includes it.
    std::size_t start_nodes = nodes_;
    if (auto e = count(1); !e) return std::unexpected(e.error());
    YamlSeq items;
    while (true) {
      if (auto e = next(); !e) return std::unexpected(e.error());
      if (event_.type == YAML_SEQUENCE_END_EVENT) break;
      auto item = node();
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    const std::size_t height = close_collection(*outer);
    if (auto e = collection_tag(tag, false); !e) return std::unexpected(e.error());
    YamlValue value = YamlValue::seq(std::move(items));
    remember(anchor, value, nodes_ - start_nodes, height);
    return value;
  }

  std::expected<YamlValue, YamlError> mapping() {
    std::string anchor = text_of(event_.data.mapping_start.anchor);
    std::string tag = text_of(event_.data.mapping_start.tag);
    const auto outer = open_collection();
    if (!outer) return std::unexpected(outer.error());
    std::size_t start_nodes = nodes_;
    if (auto e = count(1); !e) return std::unexpected(e.error());
    YamlMap own;
    YamlMap merged;
    while (true) {
      if (auto e = next(); !e) return std::unexpected(e.error());
      if (event_.type == YAML_MAPPING_END_EVENT) break;
      auto key = node();
      if (!key) return key;
      if (key->is_collection()) return fail("collection keys are not supported");
      if (auto e = next(); !e) return std::unexpected(e.error());
      auto value = node();
      if (!value) return value;
      // Only the resolved text is compared, so a quoted << merges too.
      if (key->is_str() && key->as_str() == "<<") {
        if (value->is_map()) {
          for (auto& pair : value->as_map()) merged.push_back(std::move(pair));
        } else if (value->is_seq()) {
          auto& maps = value->as_seq();
          for (const auto& item : maps) {
            if (!item.is_map()) return fail("expected a mapping for merging");
          }
          // place_pair lets the last value win, so the list is taken backwards to make its first
          // mapping win: [{a: 1}, {a: 2}] yields a: 1.
          for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
            for (auto& pair : it->as_map()) merged.push_back(std::move(pair));
          }
        } else {
          return fail("expected a mapping or list of mappings for merging");
        }
        continue;
      }
      own.push_back(YamlPair{std::move(*key), std::move(*value)});
    }
    const std::size_t height = close_collection(*outer);
    YamlMap pairs;
    pairs.reserve(merged.size() + own.size());
    std::unordered_map<std::string, std::size_t> index;
    // Merged pairs go first so that the mapping's own keys override them wherever << was written:
    // {a: 1, <<: {a: 2, b: 3}} gives a: 1, b: 3.
    for (auto& pair : merged) place_pair(pairs, index, std::move(pair));
    for (auto& pair : own) place_pair(pairs, index, std::move(pair));
    if (auto e = collection_tag(tag, true); !e) return std::unexpected(e.error());
    YamlValue value = YamlValue::map(std::move(pairs));
    // The count covers what was read, including << and pairs that were overridden, so it can
    // exceed the size of the value.
    remember(anchor, value, nodes_ - start_nodes, height);
    return value;
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ready_ = false;
  bool have_event_ = false;
  std::size_t line_ = 0;
  std::size_t depth_ = 0;
  std::size_t reach_ = 0;  // the deepest level reached in the collection being read
  std::size_t nodes_ = 0;
  std::unordered_map<std::string, Anchored> anchors_;
};

}  // namespace

std::expected<YamlValue, YamlError> load_yaml_single(std::string_view text) {
  Builder builder(text);
  return builder.run();
}

}  // namespace tidewing::config
