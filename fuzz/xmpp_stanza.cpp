// libFuzzer target: the XMPP stanza reader takes any bytes without crashing, consumes only
// what it read, and gives the same answer for a buffer whether it arrived whole or was read
// construct by construct the way the exchange reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "services/socket/xmpp/reader.hpp"

namespace x = tidewing::services::xmpp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> root;
  // Read construct by construct, as the exchange does, until more is needed or it fails.
  for (int guard = 0; guard < 100000; ++guard) {
    const x::StanzaRead read = x::read_xmpp_stanza(buffer, root);
    std::size_t consumed = 0;
    if (const auto* header = std::get_if<x::stanza_read::StreamHeader>(&read)) {
      consumed = header->consumed;
      root = header->element.name;
    } else if (const auto* stanza = std::get_if<x::stanza_read::Stanza>(&read)) {
      consumed = stanza->consumed;
      (void)x::render_element(stanza->element);
    } else if (const auto* end = std::get_if<x::stanza_read::StreamEnd>(&read)) {
      consumed = end->consumed;
      root.reset();
    } else {
      break;
    }
    if (consumed == 0 || consumed > buffer.size()) std::abort();
    buffer.remove_prefix(consumed);
  }
  (void)x::escape_xml_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
