/*
 * Runs a Python script as a loopback HTTPS server and steers it over its /_control paths, which
 * reset it, add accounts and rooms, plant answers and report what it received. The constructor
 * starts the process and waits for it to write its port to a file. The other calls go through
 * control(), which blocks on the object's own runtime and turns a failed call into a test failure
 * and a null value.
 */
#include "support/homeserver/homeserver.hpp"

#include "http/request.hpp"
#include "http/runtime/platform.hpp"
#include "support/paths.hpp"

namespace tidewing::test {

using nlohmann::json;

Homeserver* Homeserver::shared() {
  // Started on first use and then shared by the whole test process. A failed start is remembered
  // as null and not tried again, so callers must check the pointer.
  static const std::unique_ptr<Homeserver> server = [] {
    auto made = std::make_unique<Homeserver>();
    if (!made->ready()) made.reset();
    return made;
  }();
  return server.get();
}

Homeserver::Homeserver() {
  if (!have(kPython)) return;
  TestCa* ca = test_ca();
  if (!ca) return;
  const std::string stem = ca->issue("homeserver", {"localhost", "IP:127.0.0.1"});
  const std::string script = source_dir() + "/tests/support/homeserver/homeserver.py";
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kPython, script, dir_.file("port"), stem + ".crt", stem + ".key"});
  // The file appears when the script has a port to report; reading it earlier would leave
  // std::stoi with nothing to convert.
  if (!process_->wait_file(dir_.file("port"))) return;
  platform_ = runtime::new_platform(runtime_);
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir_.file("port"))));
}

Homeserver::~Homeserver() {
  if (process_) process_->stop();
}

std::string Homeserver::authority() const { return "127.0.0.1:" + std::to_string(port_); }

json Homeserver::control(HttpMethod method, std::string_view path, const json& body) {
  OutgoingRequest request = new_request(method, "https://" + authority() + std::string(path));
  // A null body means none at all: no Content-Type header and no content, as the GET calls need.
  if (!body.is_null()) {
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = json_value_body(std::move(request), body);
  }
  auto answer = runtime_.run_blocking(platform_->send_http_request(request));
  // Covers both a request that got no answer and one answered with another status; the message
  // shows the error or the status.
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "control call " << path << " failed: "
                  << (answer ? std::to_string(answer->status) : answer.error().display());
    return nullptr;
  }
  // With exceptions off, bad JSON gives a discarded value, which is neither array nor object, so
  // requests() and events() return an empty list for it.
  return json::parse(answer->body, nullptr, false);
}

void Homeserver::reset(bool registration) {
  control(HttpMethod::Post, "/_control/reset", json{{"registration", registration}});
}

void Homeserver::configure(const json& settings) {
  control(HttpMethod::Post, "/_control/config", settings);
}

std::string Homeserver::add_account(const std::string& user, const std::string& password,
                                    const std::string& token) {
  json body{{"user", user}, {"password", password}};
  // The token key is left out when empty, so the script can tell "not given" from a value.
  if (!token.empty()) body["token"] = token;
  return control(HttpMethod::Post, "/_control/account", body).value("user_id", "");
}

std::string Homeserver::add_room(const json& room) {
  return control(HttpMethod::Post, "/_control/room", room).value("room_id", "");
}

void Homeserver::inject(std::string_view method, std::string_view path_regex, std::uint16_t status,
                        const json& body, int times) {
  control(HttpMethod::Post, "/_control/inject",
          json{{"method", method},
               {"path", path_regex},
               {"status", status},
               {"body", body},
               {"times", times}});
}

void Homeserver::inject_raw(std::string_view method, std::string_view path_regex,
                            std::uint16_t status, std::string raw, int times) {
  // Differs from inject() in sending the answer as a plain string under "raw", which allows bodies
  // that are not valid JSON.
  control(HttpMethod::Post, "/_control/inject",
          json{{"method", method},
               {"path", path_regex},
               {"status", status},
               {"raw", raw},
               {"times", times}});
}

void Homeserver::inject_drop(std::string_view method, std::string_view path_regex, int times) {
  control(HttpMethod::Post, "/_control/inject",
          json{{"method", method}, {"path", path_regex}, {"drop", true}, {"times", times}});
}

std::vector<json> Homeserver::requests() {
  auto all = control(HttpMethod::Get, "/_control/requests");
  std::vector<json> out;
  if (all.is_array())
    for (auto& r : all) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> Homeserver::request_lines() {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(homeserver_line(r));
  return out;
}

json Homeserver::state() { return control(HttpMethod::Get, "/_control/state"); }

std::vector<json> Homeserver::events(const std::string& room_id) {
  auto all = state();
  std::vector<json> out;
  // The contains() check comes first because operator[] on a non-const object would add a null
  // entry for an unknown room.
  if (all.is_object() && all["rooms"].contains(room_id))
    for (auto& e : all["rooms"][room_id]["events"]) out.push_back(e);
  return out;
}

std::string homeserver_line(const json& request) {
  std::string path = request.value("path", "");
  // Shortens the path for comparison: a GET of "/_matrix/client/v3/sync" becomes "GET /sync", and
  // so does the r0 form.
  for (std::string_view prefix : {"/_matrix/client/r0", "/_matrix/client/v3"})
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
  return request.value("method", "") + " " + path;
}

std::string homeserver_header(const json& request, std::string_view name) {
  auto lower = [](std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string wanted = lower(std::string(name));
  // Headers are name and value pairs, so a name may occur twice; the first match wins, and a
  // missing header gives an empty string.
  for (const auto& pair : request["headers"])
    if (lower(pair[0].get<std::string>()) == wanted) return pair[1].get<std::string>();
  return "";
}

}  // namespace tidewing::test
