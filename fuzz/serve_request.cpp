// libFuzzer target: the request side of the API server. A request (content type, headers and
// body from the input) goes through the notify payload mapping (JSON, URL-encoded and
// multipart forms, plain text, alert-manager objects, the ":" query rules and the
// X-Bellcry-* headers), the Basic authorization reader and the /add endpoint, which stores
// what it accepts in a scratch configuration folder. Nothing crashes, and every answer is a
// status the server may send.
//
// Input: one byte choosing the content type and the mode, then header lines "name: value"
// up to an empty line, then the body.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "serve/api/config.hpp"
#include "serve/filters.hpp"
#include "serve/http.hpp"
#include "serve/payload.hpp"
#include "serve/shared.hpp"
#include "serve/store.hpp"

namespace tw = tidewing;
namespace serve = tidewing::app::serve;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Server {
  tw::runtime::Runtime rt{1};
  serve::SharedState shared;
  std::filesystem::path dir;

  Server() {
    char scratch[] = "/tmp/tidewing-fuzz-serve-XXXXXX";
    require(::mkdtemp(scratch) != nullptr);
    dir = scratch;
    shared.settings.config_dir = (dir / "cfg").string();
    shared.settings.config_cap_bytes = 65536;
    shared.settings.stateful_mode = serve::StatefulMode::Simple;
    shared.platform = tw::runtime::new_platform(rt);
    shared.fetch_policy =
        std::make_shared<serve::ServerFetchPolicy>(serve::UrlRules{}, serve::UrlRules{});
    shared.server_secret = std::string(32, '\x05');
    shared.store = std::make_unique<serve::ConfigStore>(
        rt.impl(), serve::StoreLayout{shared.settings.config_dir, tw::Secret("salt"),
                                      serve::StatefulMode::Simple});
  }
  ~Server() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Server& server() {
  static Server instance;
  return instance;
}

constexpr std::string_view kContentTypes[] = {
    "application/json",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=XyZ",
    "text/plain; charset=utf-8",
    "text/markdown",
    "",
};

serve::ApiRequest make_request(std::uint8_t mode, std::string_view head, std::string_view body) {
  serve::ApiRequest request;
  request.method = "POST";
  request.event->set_view_and_role(serve::View{"fuzz", serve::Gate::Open}, serve::Role::AuthOff);
  const auto type = kContentTypes[mode % std::size(kContentTypes)];
  if (!type.empty()) request.headers.emplace_back("content-type", std::string(type));
  if (mode & 0x40) request.headers.emplace_back("accept", "application/json");
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = std::min(head.find('\n', at), head.size());
    const std::string_view line = head.substr(at, end - at);
    at = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Query pairs come as "?key: value" lines.
    if (name.starts_with('?'))
      request.query.emplace_back(name.substr(1), std::string(value));
    else
      request.headers.emplace_back(std::move(name), serve::decode_header_text(value));
  }
  request.body->set(std::string(body));
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.find("\n\n");
  const std::string_view head = split == std::string_view::npos ? "" : rest.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? rest : rest.substr(split + 2);

  {
    const serve::ApiRequest request = make_request(mode, head, body);
    const bool stateless = mode & 0x80;
    const auto key = (mode & 0x20) ? std::optional<std::string_view>("fuzz") : std::nullopt;
    if (auto mapped = serve::map_payload(request, stateless, key, 8)) {
      require(mapped->fields.is_object());
      require(!mapped->template_vars || !mapped->template_vars->empty());
      for (const auto& upload : mapped->uploads)
        require(upload.data.empty() ||
                (upload.buffer && upload.data.data() >= upload.buffer->data() &&
                 upload.data.data() + upload.data.size() <=
                     upload.buffer->data() + upload.buffer->size()));
      (void)serve::json_field_is_true(mapped->fields, "title");
    } else {
      require(mapped.error().status >= 400 && mapped.error().status < 600);
    }
    if (const auto authorization = serve::header_value(request, "authorization")) {
      if (const auto credentials = serve::parse_basic_auth(*authorization))
        require(credentials->user.find(':') == std::string::npos);
    }
  }
  {
    nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_object()) {
      serve::map_alert_payload(object);
      require(object.is_object());
    }
  }
  {
    const serve::ApiRequest request = make_request(mode, head, body);
    Server& s = server();
    const serve::ApiResponse answer =
        s.rt.run_blocking(serve::api_add_config(s.shared, request, std::string("fuzz")));
    require(answer.status >= 200 && answer.status < 600);
  }
  return 0;
}
