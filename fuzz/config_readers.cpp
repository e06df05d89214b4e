// libFuzzer target: the TEXT and YAML configuration readers, format detection and the YAML
// value tree take any text without crashing, and what they return keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/text.hpp"
#include "config/yaml/load.hpp"
#include "config/yaml_doc.hpp"

namespace cfg = tidewing::config;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::size_t depth_of(const cfg::YamlValue& value) {
  std::size_t deepest = 0;
  if (value.is_seq()) {
    for (const auto& item : value.as_seq()) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  if (value.is_map()) {
    for (const auto& pair : value.as_map()) {
      require(!pair.key.is_collection());
      deepest = std::max(deepest, depth_of(pair.value));
    }
    return deepest + 1;
  }
  return 0;
}

void check_document(const cfg::ConfigDocument& doc) {
  for (const auto& entry : doc.entries) {
    require(!entry.url.empty());
    require(!entry.position.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto format = cfg::detect_config_format(text);
  require(format == cfg::ConfigFormat::Text || format == cfg::ConfigFormat::Yaml ||
          format == cfg::ConfigFormat::Unknown);
  std::size_t lines = 0;
  for (auto line : cfg::split_config_lines(text)) {
    require(line.find('\n') == std::string_view::npos);
    ++lines;
  }
  require(lines >= 1);

  check_document(cfg::read_text_document(text));

  if (auto tree = cfg::load_yaml_single(text)) {
    require(depth_of(*tree) <= cfg::kYamlMaxDepth);
    (void)cfg::yaml_display(*tree);
  } else {
    require(!tree.error().message.empty());
  }

  static const cfg::LoaderSettings settings;
  check_document(cfg::read_yaml_document(text, settings));
  return 0;
}
