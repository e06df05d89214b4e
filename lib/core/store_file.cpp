// cache.json: its format and checksum, and the load and save steps of a persistent store.
#include "core/store_file.hpp"

#include <charconv>
#include <cmath>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/plan.hpp"

namespace tidewing {

namespace {

constexpr std::string_view kTarget = "tidewing::store";

void store_warning(std::string text) {
  log::warn(kTarget, "{}", text);
  warning_push(std::move(text));
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string shortest_double_text(double value) {
  char buffer[400];
  // Fixed notation keeps expiry instants readable as whole seconds; to_chars without a
  // precision gives the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    auto [end2, ec2] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, ec2 == std::errc() ? end2 : buffer);
  }
  return std::string(buffer, end);
}

std::string store_checksum_input(const nlohmann::json& value, std::optional<double> expiry) {
  return fmt::format("{}:{}", compact(value), expiry ? shortest_double_text(*expiry) : "never");
}

std::string store_checksum(const nlohmann::json& value, std::optional<double> expiry) {
  return hex_lower(sha256_digest(store_checksum_input(value, expiry))).substr(0, 6);
}

std::optional<std::string> cache_file_text(
    const std::map<std::string, PersistentStore::Entry, std::less<>>& entries, double now) {
  // nlohmann::json keeps object members sorted by key, which is the file's order both for the
  // entries and for the "!", "v", "x" members of each.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, entry] : entries) {
    if (!entry.persistent || entry.expired(now)) continue;
    std::optional<double> expiry = entry.expiry;
    if (expiry && !std::isfinite(*expiry)) expiry.reset();
    nlohmann::json member = nlohmann::json::object();
    member["!"] = store_checksum(entry.value, expiry);
    member["v"] = entry.value;
    member["x"] = expiry ? nlohmann::json(*expiry) : nlohmann::json(nullptr);
    out[key] = std::move(member);
  }
  if (out.empty()) return std::nullopt;
  return compact(out);
}

std::map<std::string, PersistentStore::Entry, std::less<>> cache_file_entries(
    const nlohmann::json& object, bool& rejected) {
  std::map<std::string, PersistentStore::Entry, std::less<>> out;
  for (const auto& [key, member] : object.items()) {
    if (!member.is_object() || !member.contains("v")) {
      rejected = true;
      continue;
    }
    std::optional<double> expiry;
    if (auto x = member.find("x"); x != member.end() && !x->is_null()) {
      if (!x->is_number()) {
        rejected = true;
        continue;
      }
      expiry = x->get<double>();
    }
    const auto& value = member["v"];
    const auto sum = member.find("!");
    if (sum == member.end() || !sum->is_string() ||
        sum->get<std::string>() != store_checksum(value, expiry)) {
      log::debug(kTarget, "tampering detected with cache entry {}", key);
      rejected = true;
      continue;
    }
    out.emplace(key, PersistentStore::Entry{value, expiry, true});
  }
  return out;
}

// The load and save chains. Only one of them touches cache.json at a time (busy_); a save asked
// for while one runs is remembered and made by the running chain when it ends, so the file
// always ends up with the newest state and never with an older snapshot written last.
struct StoreSteps {
  // Held by the chain's continuations: a chain dropped before it ends (its delivery was
  // cancelled) must not leave the store marked busy for good.
  struct Busy {
    std::shared_ptr<PersistentStore> store;
    bool ended = false;
    ~Busy() {
      if (ended) return;
      std::lock_guard lock(store->mutex_);
      store->busy_ = false;
    }
  };
  using Self = std::shared_ptr<Busy>;

  static std::string cache_path(const PersistentStore& store) {
    return (*store.path_ / "cache.json").string();
  }
  static std::string cache_path(const Self& busy) { return cache_path(*busy->store); }

  static PlanStep finish(const Self& busy, bool write_failed) {
    bool again = false;
    const auto& store = busy->store;
    busy->ended = true;
    {
      std::lock_guard lock(store->mutex_);
      store->busy_ = false;
      if (write_failed) {
        // Keep the changes owed to disk: a later save writes them again.
        store->dirty_ = true;
        store->save_pending_ = false;
      } else if (store->save_pending_) {
        store->save_pending_ = false;
        again = true;
      }
    }
    if (again) return store->save();
    return PlanStep::done();
  }

  static PlanStep loaded_bytes(const Self& busy, const std::string& bytes) {
    const auto& store = busy->store;
    const auto path = cache_path(busy);
    auto parsed = read_json(bytes);
    if (parsed.is_discarded() || !parsed.is_object()) {
      store_warning(fmt::format("corrupted persistent cache content: {}", path));
      return file_step(fileop::Remove{path},
                       [busy](Result<FileOutcome>) { return finish(busy, false); });
    }
    bool rejected = false;
    auto entries = cache_file_entries(parsed, rejected);
    {
      std::lock_guard lock(store->mutex_);
      // What this process changed while the file was being read is newer than the file.
      for (auto& [key, entry] : entries) store->entries_.try_emplace(key, std::move(entry));
      if (rejected) store->dirty_ = true;
    }
    return file_step(fileop::Touch{path},
                     [busy](Result<FileOutcome>) { return finish(busy, false); });
  }

  static void load_failed(const Self& busy, const std::string& path, const NotifyError& error) {
    store_warning(fmt::format("could not load persistent cache {}: {}", path, error.display()));
    std::lock_guard lock(busy->store->mutex_);
    busy->store->write_blocked_ = true;
  }

  static PlanStep probed(const Self& store, Result<FileOutcome> outcome) {
    const auto path = cache_path(store);
    if (!outcome) {
      load_failed(store, path, outcome.error());
      return finish(store, false);
    }
    const auto* probe = std::get_if<fileoutcome::Probe>(&*outcome);
    if (!probe || !probe->info) return finish(store, false);  // no file yet
    // Written by the store alone, never as a link.
    const fileop::Read op{.path = path, .limit = kMaxCacheFile, .follow_links = false};
    return file_step(op, [store, path](Result<FileOutcome> read) {
      if (!read) {
        load_failed(store, path, read.error());
        return finish(store, false);
      }
      const auto* bytes = std::get_if<fileoutcome::Bytes>(&*read);
      if (!bytes) {
        load_failed(store, path, NotifyError::transient(fmt::format("{}: not a file", path)));
        return finish(store, false);
      }
      return loaded_bytes(store, bytes->bytes);
    });
  }

  static PlanStep write_failed(const Self& store) {
    store_warning(fmt::format("could not write persistent cache {}", cache_path(store)));
    return finish(store, true);
  }
};

PlanStep PersistentStore::load() {
  if (!path_) return PlanStep::done();
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return PlanStep::done();
    loaded_ = true;
    busy_ = true;
  }
  auto self = std::make_shared<StoreSteps::Busy>(shared_from_this());
  return file_step(
      fileop::Probe{StoreSteps::cache_path(*this)},
      [self](Result<FileOutcome> outcome) { return StoreSteps::probed(self, std::move(outcome)); });
}

PlanStep PersistentStore::save() {
  if (!path_) return PlanStep::done();
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    if (write_blocked_) {
      log::debug("tidewing::store", "not replacing unreadable persistent cache {}",
                 (*path_ / "cache.json").string());
      return PlanStep::done();
    }
    if (!dirty_) return PlanStep::done();
    if (busy_) {
      save_pending_ = true;
      return PlanStep::done();
    }
    busy_ = true;
    dirty_ = false;
    text = cache_file_text(entries_, env_->unix_seconds());
  }
  auto self = std::make_shared<StoreSteps::Busy>(shared_from_this());
  const auto cache = StoreSteps::cache_path(*this);
  if (text && text->size() > kMaxCacheFile) {
    log::debug(kTarget, "persistent cache {} would hold {} bytes, more than {}", cache,
               text->size(), kMaxCacheFile);
    return StoreSteps::write_failed(self);
  }
  if (!text) {
    return file_step(fileop::Remove{cache},
                     [self](Result<FileOutcome>) { return StoreSteps::finish(self, false); });
  }
  const auto var = (*path_ / "var").string();
  return file_step(fileop::CreateDir{var, true},
                   [self, cache, text = std::move(*text)](Result<FileOutcome> made) mutable {
                     if (!made) return StoreSteps::write_failed(self);
                     return file_step(fileop::Write{cache, std::move(text), true},
                                      [self](Result<FileOutcome> written) {
                                        if (!written) return StoreSteps::write_failed(self);
                                        return StoreSteps::finish(self, false);
                                      });
                   });
}

}  // namespace tidewing
