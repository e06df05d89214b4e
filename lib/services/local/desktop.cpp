/*
 * Turns one desktop notification into a plan of two steps: make sure the icon file is in the
 * cache, then send the Notify call over the session bus. plan_desktop_notification works out the
 * icon path first, because the marshalled body carries that path while the icon step writes to it.
 * The icon step runs as a chain of continuations, from icon_step through on_icon_read to
 * on_icon_written, which pass the path and the shared bytes along. That chain ends in a finished
 * step even when a file operation fails, while a missing socket or bad coordinates fail the whole
 * plan.
 */
#include "services/local/desktop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/cache_dir.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "services/common/warn.hpp"
#include "services/local/dbus_client.hpp"

namespace tidewing::services {

namespace common_desktop {

constexpr std::string_view kLogTarget = "tidewing::services::_desktop";
struct UrgencyWord {
  std::string_view prefix;
  std::uint8_t urgency;
};
// The first matching prefix wins; as each prefix is a different single character, the order has no
// effect. "moderate" gives 0, "normal" 1, and "high" or "emergency" 2.
constexpr UrgencyWord kUrgencyWords[] = {{"l", 0}, {"m", 0}, {"n", 1}, {"h", 2},
                                         {"e", 2}, {"0", 0}, {"1", 1}, {"2", 2}};

constexpr std::string_view kNotifications = "org.freedesktop.Notifications";

// Opens one a{sv} entry: dictionary entries start on an 8-byte boundary, then come the key and the
// variant's signature. The caller must append the value of that type straight after.
void put_hint_key(std::string& body, std::string_view key, std::string_view type) {
  pad_dbus_to(body, 8);
  put_dbus_string(body, key);
  put_dbus_signature(body, type);
}

// Marshals the arguments in the order of the signature susssasa{sv}i set in
// plan_desktop_notification; the two must change together. Coordinates that do not fit 32 bits
// give an error and no body.
Result<std::string> notify_body(const DesktopNotification& request, std::string_view icon) {
  std::string body;
  put_dbus_string(body, request.app_name);
  // In the Notify call a replaced id of 0 asks for a new notification.
  put_dbus_u32(body, 0);
  put_dbus_string(body, icon);
  put_dbus_string(body, request.summary);
  put_dbus_string(body, request.body);
  // The actions array is empty, but its length still has to be written for the fields after it to
  // be read correctly.
  const auto actions = begin_dbus_array(body, 4);
  end_dbus_array(body, actions, 4);
  const auto hints = begin_dbus_array(body, 8);
  put_hint_key(body, "urgency", "y");
  // A byte needs no alignment, so it goes in directly behind its signature.
  body.push_back(static_cast<char>(request.urgency));
  if (request.xy) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    const auto [x, y] = *request.xy;
    // The hints are signed 32-bit while the URL's numbers are 64-bit, so the check comes before
    // the casts; 2147483648 is refused instead of wrapping to a negative position.
    if (x < lo || x > hi || y < lo || y > hi) {
      return std::unexpected(
          NotifyError::service("the x,y coordinates specified are out of range"));
    }
    put_hint_key(body, "x", "i");
    put_dbus_i32(body, static_cast<std::int32_t>(x));
    put_hint_key(body, "y", "i");
    put_dbus_i32(body, static_cast<std::int32_t>(y));
  }
  end_dbus_array(body, hints, 8);
  put_dbus_i32(body, request.expire_timeout);
  return body;
}

// An image without bytes keeps its own path. One with bytes maps to its file name under the cache,
// so "/a/info.png" with cache "/c/" gives "/c/tidewing/info.png"; without a file name or a cache
// directory the original path stays.
std::string icon_path_of(const AssetImage& image, const Env& env) {
  if (!image.bytes) return image.path;
  const std::string name = std::filesystem::path(image.path).filename().string();
  const auto cache = user_cache_dir([&env](std::string_view var) { return env.env_var(var); });
  if (name.empty() || !cache) return image.path;
  std::string_view dir = *cache;
  while (dir.ends_with('/')) dir.remove_suffix(1);
  return fmt::format("{}/tidewing/{}", dir, name);
}

// Needs non-null bytes. The read limit is at least 1, even for an empty icon.
PlanStep icon_step(std::string icon_path, std::shared_ptr<const std::string> bytes) {
  // An icon of other bytes is written anew, so no more than its own length is read.
  fileop::Read read{.path = icon_path, .limit = std::max<std::uint64_t>(bytes->size(), 1)};
  // The read already holds its own copy of the path and the limit is computed, so both captures
  // may be moved from here.
  return file_step(std::move(read), [path = std::move(icon_path), bytes = std::move(bytes)](
                                        Result<FileOutcome> outcome) mutable {
    return on_icon_read(std::move(path), std::move(bytes), std::move(outcome));
  });
}

}  // namespace common_desktop

// priority is consulted when urgency is absent, not when urgency holds an unknown word; that case
// gives 1.
std::uint8_t parse_dbus_urgency(const ParsedUrl& url) {
  auto value = query_value_decoded(url, "urgency");
  if (!value) value = query_value_decoded(url, "priority");
  if (!value) return 1;
  const std::string lower = utf8::to_ascii_lower(*value);
  for (const auto& word : common_desktop::kUrgencyWords) {
    if (lower.starts_with(word.prefix)) return word.urgency;
  }
  return 1;
}

Result<std::optional<ScreenPosition>> parse_dbus_xy(const ParsedUrl& url,
                                                    const ServiceDetails& details) {
  const auto x = query_value_decoded(url, "x");
  const auto y = query_value_decoded(url, "y");
  if (!x && !y) return std::optional<ScreenPosition>{};
  const auto xi = x ? text_to_int(*x) : std::nullopt;
  const auto yi = y ? text_to_int(*y) : std::nullopt;
  // One coordinate without the other ends here too, since the absent one counts as unreadable.
  if (!xi || !yi) {
    return std::unexpected(
        NotifyError::config(details.name, "the x,y coordinates specified are invalid"));
  }
  return std::optional<ScreenPosition>(ScreenPosition{*xi, *yi});
}

// Socket and body errors are returned before any step is built, so a request that cannot be sent
// does not touch the icon file.
PlanStep plan_desktop_notification(DesktopNotification request, const Env& env) {
  std::string icon;
  std::shared_ptr<const std::string> icon_bytes;
  if (request.image) {
    icon = common_desktop::icon_path_of(*request.image, env);
    icon_bytes = request.image->bytes;
  }
  auto socket = session_bus_path(env);
  if (!socket) return PlanStep::failed(std::move(socket.error()));
  auto body = common_desktop::notify_body(request, icon);
  if (!body) return PlanStep::failed(std::move(body.error()));

  DbusMessage call{.body = std::move(*body),
                   .destination = std::string(common_desktop::kNotifications),
                   .path = "/org/freedesktop/Notifications",
                   .interface = std::string(common_desktop::kNotifications),
                   .member = "Notify",
                   .signature = "susssasa{sv}i"};
  ConnectRequest connect;
  connect.unix_path = std::move(*socket);
  connect.connect_timeout = std::chrono::seconds(5);
  connect.io_timeout = std::chrono::seconds(30);
  connect.port = 0;
  connect.tls = false;
  connect.verify_tls = true;

  std::vector<PlanStep> steps;
  // The icon path is copied because it is still a local string here; an image without bytes, or no
  // image, gets a finished step in this place.
  steps.push_back(icon_bytes ? common_desktop::icon_step(icon, std::move(icon_bytes))
                             : PlanStep::done());
  steps.push_back(exchange_step(std::move(connect), start_dbus_exchange(std::move(call))));
  return PlanStep::sequence(std::move(steps));
}

// A failed read, another kind of outcome or different bytes all lead to a rewrite; equal bytes end
// the step without touching the file.
PlanStep on_icon_read(std::string icon_path, std::shared_ptr<const std::string> bytes,
                      Result<FileOutcome> read) {
  if (read) {
    if (const auto* held = std::get_if<fileoutcome::Bytes>(&*read); held && held->bytes == *bytes)
      return PlanStep::done();
  }
  // The directory first, private to this user; then the icon through a temporary sibling.
  const std::string dir = std::filesystem::path(icon_path).parent_path().string();
  fileop::CreateDir create{.path = dir, .owner_only = true};
  return file_step(std::move(create), [path = std::move(icon_path),
                                       bytes = std::move(bytes)](Result<FileOutcome> made) mutable {
    // Without the directory no write is attempted; the error goes straight to the warning.
    if (!made) return on_icon_written(std::move(path), std::move(made));
    fileop::Write write{.path = path, .bytes = *bytes, .owner_only = false};
    return file_step(std::move(write), [path](Result<FileOutcome> written) mutable {
      return on_icon_written(std::move(path), std::move(written));
    });
  });
}

// Returns a finished step in both cases, so trouble with the icon does not become a failure of the
// notification.
PlanStep on_icon_written(std::string icon_path, Result<FileOutcome> written) {
  if (!written) {
    service_warning(common_desktop::kLogTarget,
                    fmt::format("could not write the notification icon {}; sending without it: {}",
                                icon_path, written.error().display()));
  }
  return PlanStep::done();
}

}  // namespace tidewing::services
