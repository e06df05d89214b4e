/*
 * Turns the text of one YAML configuration document into a ConfigDocument holding asset settings,
 * includes, service entries, groups and messages. read_yaml_document builds a Reader for a single
 * pass; read walks the root sections in order, since templates and document tags must be known
 * before the urls are read. Each urls item goes through read_item, which finds the URL and merges
 * its options, and then finish_entry, which checks the tags and writes the final URL text. A fault
 * of the whole document is logged and ends the reading, while a fault of one key or entry becomes
 * a message and the rest goes on. The functions after the Reader are the helpers for values,
 * options and URLs that it relies on.
 */
#include "config/yaml_doc.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "config/groups.hpp"
#include "config/tags.hpp"
#include "config/text.hpp"
#include "config/yaml/load.hpp"
#include "core/tag.hpp"
#include "core/target.hpp"
#include "core/target_list.hpp"
#include "core/time.hpp"

namespace tidewing::config {

namespace {

constexpr std::string_view kLog = "tidewing::config_def::yaml_doc";

// Keys of the `asset` section: whether the value is a flag, whether it carries a description.
struct AssetKey {
  std::string_view key;
  bool flag;
  bool described;
};

// Asset names are matched exactly against this table, and a name without a row gives an "Invalid
// asset key" message. The timezone and language keys have no row because read_asset deals with
// them before the lookup.
constexpr AssetKey kAssetKeys[] = {
    {"app_id", false, true},
    {"app_desc", false, true},
    {"app_url", false, true},
    {"theme", false, true},
    {"image_url_mask", false, true},
    {"image_url_logo", false, true},
    {"default_extension", false, true},
    {"default_html_color", false, true},
    {"default_ascii_chars", false, true},
    {"storage_path", false, true},
    {"image_path_mask", false, true},
    {"image_path_logo", false, false},
    {"encoding", false, false},
    {"async_mode", true, false},
    {"interpret_escapes", true, false},
    {"abort_on_chain_failure", true, false},
    {"pgp_autogen", true, true},
    {"pem_autogen", true, false},
    {"secure_logging", true, false},
    {"http_redirects", true, false},
};

// Entry keys that never become query arguments.
constexpr std::string_view kReservedKeys[] = {"tag",  "tags", "user",   "password", "pass",
                                              "host", "port", "schema", "asset"};

bool is_reserved(std::string_view key) {
  return std::find(std::begin(kReservedKeys), std::end(kReservedKeys), key) !=
         std::end(kReservedKeys);
}

// With duplicate keys, last chooses between the first and the last match. With skip_null a null
// value counts as absent, so for user: a followed by user: null the search still returns a. The
// pointer refers into options and is valid only while that list is unchanged.
const YamlValue* option_value(const EntryOptions& options, std::string_view key, bool last,
                              bool skip_null) {
  const YamlValue* found = nullptr;
  for (const auto& [k, v] : options) {
    if (k != key || (skip_null && v.is_null())) continue;
    found = &v;
    if (!last) break;
  }
  return found;
}

// Compiled on the first call and kept. The pattern needs a letter or digit followed by at least
// one more letter, digit or underscore, so "to" passes while a one-letter key such as "x" does
// not. It has no end anchor.
const Regex& param_name_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^[a-z0-9][a-z0-9_]+)");
  return re;
}

// State of one pass over one document. It holds settings and env by reference, so it must not
// outlive the call that made it, and it is initialised by position, so reordering the fields means
// changing read_yaml_document as well.
struct Reader {
  const LoaderSettings& settings;
  const Env& env;
  ConfigDocument doc;
  // Stays null unless templates are allowed and the document declares at least one. Every template
  // step tests this first, and the document shares ownership at the end of read.
  std::shared_ptr<TemplateSet> templates;
  std::vector<std::string> document_tags;
  std::size_t given_tags = 0;  // document tags given to entries, in all

  bool templates_active() const { return templates != nullptr; }

  // The argument must be a mapping, because as_map throws on any other kind; read checks that
  // before calling.
  void read_asset(const YamlValue& asset) {
    const YamlValue* zone = yaml_map_get(asset, "timezone");
    // tz is consulted only when there is no timezone key at all. A null timezone hides tz and
    // leaves the setting untouched, without a message.
    if (!zone) zone = yaml_map_get(asset, "tz");
    if (zone && !zone->is_null()) {
      bool ok = false;
      if (zone->is_str()) {
        std::string cleaned;
        // Characters outside this set are dropped before the lookup, so "Europe/Paris " with a
        // trailing blank is looked up as "Europe/Paris".
        for (char c : zone->as_str()) {
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == '_') {
            cleaned.push_back(c);
          }
        }
        if (auto found = zone_from_name(cleaned)) {
          std::string name(found->name());
          // The zone's own name is stored when it has one, otherwise the cleaned text that found
          // it.
          put_asset_setting(doc.asset_settings,
                            AssetSetting{"timezone", name.empty() ? cleaned : name});
          ok = true;
        }
      }
      if (!ok) {
        doc.messages.push_back(fmt::format("Ignored invalid timezone \"{}\"",
                                           zone->is_str() ? zone->as_str() : yaml_display(*zone)));
      }
    }
    for (const auto& pair : asset.as_map()) {
      if (!pair.key.is_str()) continue;
      const std::string& key = pair.key.as_str();
      // Timezone was settled above and the language keys are passed over silently. Without this
      // skip they would be reported as invalid, as they have no row in the table.
      if (key == "lang" || key == "language" || key == "timezone" || key == "tz") continue;
      // No table key starts or ends with an underscore, so this test changes only the wording of
      // the message, not which keys are accepted.
      if (key.starts_with('_') || key.ends_with('_')) {
        doc.messages.push_back(fmt::format("Ignored asset key \"{}\".", key));
        continue;
      }
      auto row = std::find_if(std::begin(kAssetKeys), std::end(kAssetKeys),
                              [&](const AssetKey& k) { return k.key == key; });
      if (row == std::end(kAssetKeys)) {
        doc.messages.push_back(fmt::format("Invalid asset key \"{}\".", key));
        continue;
      }
      const YamlValue& v = pair.value;
      // A flag with no value is stored as false, and text goes through text_to_bool. Numbers are
      // refused, so async_mode: 1 gives a message and leaves the setting as it was.
      if (row->flag) {
        bool flag;
        if (v.is_null()) {
          flag = false;
        } else if (v.is_bool()) {
          flag = v.as_bool();
        } else if (v.is_str()) {
          flag = text_to_bool(v.as_str(), false);
        } else {
          doc.messages.push_back(fmt::format("Invalid asset value to \"{}\".", key));
          continue;
        }
        put_asset_setting(doc.asset_settings, AssetSetting{key, flag});
      } else {
        // A null value stores empty text. Other kinds are not converted: app_id: 5 is an Int and
        // is refused, whereas app_id: "5" is stored.
        std::string text;
        if (v.is_str()) {
          text = std::string(utf8::trim_ascii(v.as_str()));
        } else if (!v.is_null()) {
          doc.messages.push_back(fmt::format("Invalid asset value to \"{}\".", key));
          continue;
        }
        put_asset_setting(doc.asset_settings, AssetSetting{key, std::move(text)});
      }
    }
  }

  // Accepts a string or a list. A string may name several locations and is split, while a mapping
  // inside a list contributes each of its keys whole and its values are ignored. Other shapes add
  // nothing and give no message.
  void read_includes(const YamlValue& include) {
    auto add = [&](std::string_view text) {
      for (auto& location : split_url_list(text, true)) doc.includes.push_back(std::move(location));
    };
    if (include.is_str()) {
      add(include.as_str());
    } else if (include.is_seq()) {
      for (const auto& item : include.as_seq()) {
        if (item.is_str()) {
          add(item.as_str());
        } else if (item.is_map()) {
          for (const auto& pair : item.as_map()) doc.includes.push_back(yaml_scalar_text(pair.key));
        }
      }
    }
  }

  // Dereferences templates, so it may be called only while templates_active() holds. Both tokens
  // of the set and text still in placeholder form count.
  bool tag_has_template(const std::string& tag) const {
    if (url_has_tokens(*templates, tag)) return true;
    return template_placeholder().search(tag);
  }

  // The entry steps for one entry (n, m) of a `urls` item.
  void finish_entry(std::size_t n, std::size_t m, const std::string& schema,
                    const std::optional<std::string>& url, const EntryOptions& options) {
    // A known schema is enough, even without a URL, since the address can come from the options.
    // Otherwise the complete URL has to parse as a service URL.
    if (!service_by_schema(settings.custom_services, schema) &&
        !(url && parse_service_url(*url, settings.custom_services))) {
      doc.messages.push_back(fmt::format(
          "An invalid schema ({}) in YAML configuration entry #{}, item #{}", schema, n, m));
      return;
    }
    std::vector<std::string> tags;
    // The first tag key wins over tags by being present, even when its value is null.
    const YamlValue* tag_value = option_value(options, "tag", false, false);
    if (!tag_value) tag_value = option_value(options, "tags", false, false);
    if (tag_value) tags = tags_from_value(*tag_value);
    // The entry's own tags are sorted and each once, and so are the document's. What they give
    // all entries together is bounded; past the bound the document is refused at its end.
    const std::size_t own = tags.size();
    // The test comes before the addition, so the total can pass kMaxGivenTags by one entry's
    // share. From then on entries get no document tags and the total stays above the bound, which
    // is how apply_document_groups can tell. Tags given to an entry that is refused further down
    // are counted too.
    if (given_tags <= kMaxGivenTags) {
      for (const auto& t : document_tags) {
        // Only the first own elements are sorted; tags appended behind them may break the order,
        // so the search must not reach them. With own tags b, d and document tags a, b the result
        // is b, d, a and given_tags grows by one. The iterators are taken anew each time because
        // push_back can reallocate.
        if (!std::binary_search(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(own), t))
          tags.push_back(t);
      }
      given_tags += tags.size() - own;
    }
    // Runs after the merge, so a document tag holding a template variable refuses each entry that
    // received it.
    if (templates_active()) {
      for (const auto& t : tags) {
        if (tag_has_template(t)) {
          doc.messages.push_back(fmt::format(
              "Template variables are not permitted in tag/tags (YAML entry #{}, item #{})", n, m));
          return;
        }
      }
    }
    for (const auto& t : tags) {
      if (parse_tag(t).retry) {
        doc.messages.push_back(fmt::format(
            "You can not specify a retry count as part of a service tag (YAML entry #{}, item "
            "#{})",
            n, m));
        return;
      }
    }

    auto url_text_of = [&](std::string_view key, bool or_pass) -> std::optional<std::string> {
      // The last non-null value counts, and pass is looked at only when password has none.
      const YamlValue* v = option_value(options, key, true, true);
      if (!v && or_pass) v = option_value(options, "pass", true, true);
      if (!v) return std::nullopt;
      return yaml_value_to_url_text(*v);
    };
    // These flags record that a non-null option exists, not that it gives text. A mapping as user
    // sets user_given but leaves user empty, so the URL's own user stays in the address while a
    // user argument in its query is dropped.
    bool user_given = option_value(options, "user", true, true) != nullptr;
    bool password_given = option_value(options, "password", true, true) != nullptr ||
                          option_value(options, "pass", true, true) != nullptr;
    bool host_given = option_value(options, "host", true, true) != nullptr;
    bool port_given = option_value(options, "port", true, true) != nullptr;
    std::optional<std::string> user = url_text_of("user", false);
    std::optional<std::string> password = url_text_of("password", true);
    std::optional<std::string> host = url_text_of("host", false);
    std::optional<std::string> port = url_text_of("port", false);

    std::string_view whole = url ? std::string_view(*url) : std::string_view{};
    // The query is cut off first, so that the address can be rebuilt alone and the URL's arguments
    // filtered one by one. Without a URL both halves are empty.
    std::size_t q = whole.find('?');
    std::string base(whole.substr(0, q));
    std::string_view own_query =
        q == std::string_view::npos ? std::string_view{} : whole.substr(q + 1);

    if (!url || user_given || password_given || host_given || port_given) {
      std::optional<ParsedUrl> parsed;
      if (url) parsed = parse_url(base);
      std::string rebuilt = schema + "://";
      std::optional<std::string> u = user ? std::optional<std::string>(encode_url_part(*user))
                                          : (parsed ? parsed->user : std::nullopt);
      std::optional<std::string> p = password
                                         ? std::optional<std::string>(encode_url_part(*password))
                                         : (parsed ? parsed->password : std::nullopt);
      if (u && p) {
        rebuilt += *u + ":" + *p + "@";
      } else if (p) {
        // The leading colon marks the text as a password; without it the text would be read as the
        // user.
        rebuilt += ":" + *p + "@";
      } else if (u) {
        rebuilt += *u + "@";
      }
      if (host) {
        // Delimiters are dropped instead of encoded, because any of them would end the host or
        // turn what precedes it into credentials. "my/host" becomes "myhost".
        for (char c : *host) {
          if (c != '/' && c != '?' && c != '#' && c != '@') rebuilt.push_back(c);
        }
      } else if (parsed) {
        rebuilt += parsed->host;
      }
      if (port) {
        rebuilt += ":" + *port;
      } else if (parsed && parsed->port) {
        rebuilt += ":" + std::to_string(*parsed->port);
      }
      if (parsed && parsed->fullpath) rebuilt += *parsed->fullpath;
      base = std::move(rebuilt);
    }

    std::vector<std::string> added;
    bool prefix_used[3] = {false, false, false};  // '+', '-', ':'
    // Gives the index into prefix_used, or -1 for any other character, so a result has to be
    // tested before it is used as an index. url_entry_prefix returns only these three characters,
    // which is why its result is used directly.
    auto prefix_slot = [](char c) { return c == '+' ? 0 : c == '-' ? 1 : c == ':' ? 2 : -1; };
    for (const auto& [key, value] : options) {
      if (is_reserved(key)) continue;
      if (auto prefix = url_entry_prefix(key); prefix && value.is_map()) {
        // Set before the pairs are looked at, so even an empty headers mapping removes the URL's
        // own '+' arguments. A headers value that is not a mapping goes on below as an ordinary
        // argument.
        prefix_used[prefix_slot(*prefix)] = true;
        for (const auto& pair : value.as_map()) {
          if (auto text = yaml_value_to_url_text(pair.value)) {
            // headers with Token: 5 becomes "+Token=5". The prefix stays unencoded because it
            // marks the kind of argument. Pairs whose value has no text, such as null, are left
            // out.
            added.push_back(fmt::format("{}{}={}", *prefix,
                                        percent_encode(yaml_scalar_text(pair.key)),
                                        percent_encode(*text)));
          }
        }
        continue;
      }
      std::string name;
      if (!key.empty() && prefix_slot(key[0]) >= 0) {
        prefix_used[prefix_slot(key[0])] = true;
        name = key[0] + percent_encode(std::string_view(key).substr(1));
      } else if (param_name_pattern().match_at(key)) {
        name = percent_encode(key);
      } else {
        doc.messages.push_back(
            fmt::format("Ignoring invalid token ({}) found in YAML configuration", key));
        continue;
      }
      // Null values and lists without any text are left out silently; only a mapping gives a
      // message.
      if (auto text = yaml_value_to_url_text(value)) {
        added.push_back(name + "=" + percent_encode(*text));
      } else if (value.is_map()) {
        doc.messages.push_back(
            fmt::format("The {}:// {} keyword can only be defined from within a URL; ignoring it.",
                        schema, key));
      }
    }

    std::string query;
    auto append = [&](std::string_view arg) {
      if (!query.empty()) query += '&';
      query.append(arg);
    };
    if (!own_query.empty()) {
      std::size_t start = 0;
      while (true) {
        std::size_t amp = own_query.find('&', start);
        std::string_view arg = own_query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // The name is decoded, trimmed and lowercased for the comparison only; an argument that is
        // kept is appended in its original spelling. With a user option, "user=a&to=b" leaves
        // "to=b".
        std::string decoded = percent_decode(arg.substr(0, arg.find('=')));
        std::string name = utf8::to_ascii_lower(utf8::trim_ascii(decoded));
        bool drop = (user_given && name == "user") ||
                    (password_given && (name == "pass" || name == "password"));
        // Decoding comes first so that an escaped prefix is recognised too: "%2BToken=5" is a '+'
        // argument and is dropped when the options supplied any of that kind.
        std::string full = percent_decode(arg);
        if (!full.empty() && prefix_slot(full[0]) >= 0 && prefix_used[prefix_slot(full[0])]) {
          drop = true;
        }
        if (!drop) append(arg);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
      }
    }
    // Option arguments follow those of the URL. Apart from credentials and prefixed arguments
    // nothing is replaced, so to=a in the URL and to: b in the options both end up in the query.
    for (const auto& arg : added) append(arg);
    // The question mark is written only when arguments remain, so a URL ending in a bare "?" loses
    // it.
    std::string final_url = query.empty() ? base : base + "?" + query;
    doc.entries.push_back(ConfigEntry{std::move(final_url), std::move(tags),
                                      fmt::format("YAML entry #{}, item #{}", n, m)});
  }

  // A URL text after templates: the reason it cannot be an entry, or none.
  std::optional<std::string> url_problem(std::string_view url, std::size_t n) {
    if (auto name = unresolved_template_name(templates.get(), url, settings)) {
      return fmt::format(
          "Template variable '{}' can not be used at this position for {}://, "
          "entry #{}",
          *name, single_url_schema(url).value_or(""), n);
    }
    return std::nullopt;
  }

  void read_item(const YamlValue& item, std::size_t n) {
    if (item.is_str()) {
      // The schema is examined in the raw text, before expand_url_template rewrites the
      // placeholders.
      if (templates_active() && schema_has_placeholder(item.as_str())) {
        doc.messages.push_back(
            fmt::format("Template variables are not permitted in URL schemas (YAML entry #{})", n));
        return;
      }
      std::string url =
          templates_active() ? expand_url_template(*templates, item.as_str()) : item.as_str();
      auto schema = single_url_schema(url);
      if (!schema) {
        doc.messages.push_back(fmt::format("Invalid URL, entry #{}", n));
        return;
      }
      if (!url_is_loadable(url, settings)) {
        doc.messages.push_back(fmt::format("Unparseable URL, entry #{}", n));
        return;
      }
      if (auto problem = url_problem(url, n)) {
        doc.messages.push_back(std::move(*problem));
        return;
      }
      finish_entry(n, 1, *schema, url, {});
      return;
    }
    if (!item.is_map()) {
      doc.messages.push_back(fmt::format("Unsupported YAML entry #{}", n));
      return;
    }
    const YamlPair* url_pair = nullptr;
    std::string url;
    std::string schema;
    // The first string key that yields a schema is the URL, wherever it stands in the mapping.
    // url_pair points into item, which is not modified, so it stays valid for the rest of the
    // method.
    for (const auto& pair : item.as_map()) {
      if (!pair.key.is_str()) continue;
      const std::string& key = pair.key.as_str();
      if (templates_active() && schema_has_placeholder(key)) {
        doc.messages.push_back(
            fmt::format("Template variables are not permitted in URL schemas (YAML entry #{})", n));
        return;
      }
      std::string expanded = templates_active() ? expand_url_template(*templates, key) : key;
      if (auto s = single_url_schema(expanded)) {
        url_pair = &pair;
        url = std::move(expanded);
        schema = std::move(*s);
        break;
      }
    }
    if (!url_pair) {
      doc.messages.push_back(fmt::format("Unsupported URL, entry #{}", n));
      return;
    }
    EntryOptions item_options;
    for (const auto& pair : item.as_map()) {
      // The URL pair is recognised by address, so a second URL-like key is treated as an option.
      // Option values are expanded but their keys are not.
      if (&pair == url_pair || !pair.key.is_str() || pair.key.as_str() == "schema") continue;
      item_options.emplace_back(
          pair.key.as_str(),
          templates_active() ? expand_template_value(*templates, pair.value) : pair.value);
    }
    fold_entry_keys(item_options);
    // Stays empty when the key is not loadable by itself, for instance when the host is given as
    // an option; finish_entry then builds the address from the schema and options. Tokens in such
    // a key are refused, because its text is not carried on and they would be lost.
    std::optional<std::string> entry_url;
    if (!url_is_loadable(url, settings)) {
      if (templates_active() && url_has_tokens(*templates, url)) {
        doc.messages.push_back(
            fmt::format("A template variable can not be used at this position for {}://, entry #{}",
                        schema, n));
        return;
      }
    } else {
      if (auto problem = url_problem(url, n)) {
        doc.messages.push_back(std::move(*problem));
        return;
      }
      entry_url = url;
    }
    YamlValue value =
        templates_active() ? expand_template_value(*templates, url_pair->value) : url_pair->value;
    // A mapping gives one entry, and a list gives one for each mapping in it. Any other value,
    // null included, gives one entry from the item's options alone.
    if (value.is_map()) {
      finish_entry(n, 1, schema, entry_url, build_entry_options(item_options, value));
    } else if (value.is_seq()) {
      std::size_t m = 0;
      for (const auto& element : value.as_seq()) {
        if (!element.is_map()) continue;
        // m grows only for mappings: a list of mapping, string, mapping yields items #1 and #2.
        finish_entry(n, ++m, schema, entry_url, build_entry_options(item_options, element));
      }
    } else {
      finish_entry(n, 1, schema, entry_url, item_options);
    }
  }

  // An early return leaves the document without entries. Text that parses to null is accepted as
  // an empty document and logs nothing.
  void read(std::string_view text) {
    auto loaded = load_yaml_single(text);
    if (!loaded) {
      log::error(kLog, "Invalid YAML data specified: {}", loaded.error().display());
      return;
    }
    if (loaded->is_null()) return;
    if (!loaded->is_map()) {
      log::error(kLog, "Invalid YAML based configuration specified.");
      return;
    }
    const YamlValue& root = *loaded;
    if (const YamlValue* version = yaml_map_get(root, "version")) {
      // A missing version is accepted, as are 1 and 1.0. The quoted "1" is a Str and is refused.
      bool ok = (version->is_int() && version->as_int() == 1) ||
                (version->is_float() && version->as_float() == 1.0);
      if (!ok) {
        log::error(kLog, "Invalid YAML version specified {}.", yaml_scalar_text(*version));
        return;
      }
    }
    if (const YamlValue* section = yaml_map_get(root, "template");
        section && settings.allow_templates && !section->is_null()) {
      auto declarations = read_template_section(*section);
      if (!declarations) {
        log::error(kLog, "Invalid YAML template section. {}", declarations.error().message);
        return;
      }
      // A section that declares nothing leaves templates null, so placeholders are then handled as
      // ordinary text.
      if (!declarations->empty()) {
        auto marker = draw_template_marker(env, text);
        if (!marker) {
          log::error(kLog, "Could not prepare template variable placeholders.");
          return;
        }
        templates = std::make_shared<TemplateSet>(std::move(*marker), std::move(*declarations));
      }
    }
    if (const YamlValue* asset = yaml_map_get(root, "asset");
        asset && yaml_truthy(*asset) && asset->is_map()) {
      read_asset(*asset);
    }
    const YamlValue* tags = yaml_map_get(root, "tag");
    if (!tags) tags = yaml_map_get(root, "tags");
    if (tags && yaml_truthy(*tags) && (tags->is_str() || tags->is_collection())) {
      document_tags = tags_from_value(*tags);
    }
    // groups is declared before the index built on it, so it is destroyed after it. Both accepted
    // shapes, a mapping or a list of mappings, feed the same index.
    TagGroups groups;
    TagGroupIndex index(groups);
    if (const YamlValue* section = yaml_map_get(root, "groups")) {
      if (section->is_map()) {
        for (const auto& pair : section->as_map()) read_group_entry(index, pair.key, pair.value);
      } else if (section->is_seq()) {
        for (const auto& item : section->as_seq()) {
          if (!item.is_map()) continue;
          for (const auto& pair : item.as_map()) read_group_entry(index, pair.key, pair.value);
        }
      }
    }
    if (const YamlValue* include = yaml_map_get(root, "include")) read_includes(*include);
    if (const YamlValue* urls = yaml_map_get(root, "urls"); urls && urls->is_seq()) {
      std::size_t n = 0;
      // n counts every item, including unsupported ones, so the number in a message is the item's
      // position in the list, starting at 1.
      for (const auto& item : urls->as_seq()) read_item(item, ++n);
    }
    // Has to follow the urls loop, since only then are the entries complete and given_tags final.
    apply_document_groups(doc, index, given_tags);
    doc.templates = templates;
  }
};

}  // namespace

bool asset_key_is_described(std::string_view key) {
  return std::any_of(std::begin(kAssetKeys), std::end(kAssetKeys),
                     [&](const AssetKey& k) { return k.described && k.key == key; });
}

// Gives nothing for null, for mappings and for lists without any text. Lists are flattened and
// joined by commas: [a, [1, true], null] becomes "a,1,yes". Commas inside an element are not
// escaped.
std::optional<std::string> yaml_value_to_url_text(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Str:
      return value.as_str();
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      return yaml_scalar_text(value);
    case YamlValue::Kind::Bool:
      return std::string(value.as_bool() ? "yes" : "no");
    case YamlValue::Kind::Seq: {
      std::vector<std::string> parts;
      // Takes itself as a parameter because a lambda cannot name itself. Nested lists are handled
      // here, so the outer function is called back only for values that are not lists.
      auto flatten = [&](auto& self, const YamlValue& v) -> void {
        if (v.is_seq()) {
          for (const auto& item : v.as_seq()) self(self, item);
        } else if (auto text = yaml_value_to_url_text(v)) {
          parts.push_back(std::move(*text));
        }
      };
      flatten(flatten, value);
      if (parts.empty()) return std::nullopt;
      std::string out;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ',';
        out += parts[i];
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Escapes the characters that would split the user and password part of a URL: "p@ss" becomes
// "p%40ss". The percent sign is not among them, so "a%20b" passes unchanged.
std::string encode_url_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '@':
      case ':':
      case '/':
      case '?':
      case '#':
      case '&':
      case ' ':
      case '\\':
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<char> url_entry_prefix(std::string_view key) {
  if (key == "headers") return '+';
  if (key == "params") return '-';
  if (key == "payload") return ':';
  return std::nullopt;
}

// Renames pass to password so that merging has one name to compare. A non-null password wins over
// pass; a null one is replaced by it.
void fold_entry_keys(EntryOptions& options) {
  auto pass =
      std::find_if(options.begin(), options.end(), [](const auto& o) { return o.first == "pass"; });
  if (pass == options.end()) return;
  bool password_set = std::any_of(options.begin(), options.end(), [](const auto& o) {
    return o.first == "password" && !o.second.is_null();
  });
  if (password_set) {
    options.erase(pass);
    return;
  }
  // Copied before the erase, which invalidates the iterator.
  YamlValue value = pass->second;
  options.erase(pass);
  // Whatever password options are left here are null, and removing them leaves the appended one as
  // the only one.
  std::erase_if(options, [](const auto& o) { return o.first == "password"; });
  options.emplace_back("password", std::move(value));
}

// The mapping must be of kind Map. Its options override those of the item in place, and new ones
// are appended. A null overrides as well, which makes the item's user count as not given.
EntryOptions build_entry_options(const EntryOptions& item_options, const YamlValue& mapping) {
  EntryOptions own;
  for (const auto& pair : mapping.as_map()) {
    std::string key = yaml_scalar_text(pair.key);
    if (key == "schema") continue;
    own.emplace_back(std::move(key), pair.value);
  }
  // Folding has to precede the merge. With password: a on the item and pass: b in the mapping the
  // result is b; unfolded, both keys would survive and finish_entry would prefer a.
  fold_entry_keys(own);
  EntryOptions options = item_options;
  for (auto& [key, value] : own) {
    auto it =
        std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == key; });
    if (it != options.end()) {
      it->second = std::move(value);
    } else {
      options.emplace_back(std::move(key), std::move(value));
    }
  }
  return options;
}

// A known schema needs only a parseable URL; an unknown one must pass parse_service_url. Text
// without a schema is never loadable.
bool url_is_loadable(std::string_view url, const LoaderSettings& settings) {
  auto schema = url_schema(url);
  if (!schema) return false;
  if (service_by_schema(settings.custom_services, *schema)) return parse_url(url).has_value();
  return parse_service_url(url, settings.custom_services).has_value();
}

// Text containing "://" is split by the URL patterns. If there is none, or they find nothing,
// plain decides between splitting as a plain list and returning an empty one.
std::vector<std::string> split_url_list(std::string_view text, bool plain) {
  if (text.find("://") != std::string_view::npos) {
    auto items = split_list_variant(text, list_pattern(ListPattern::UrlItem),
                                    list_pattern(ListPattern::UrlStart), true, std::nullopt);
    if (!items.empty()) return items;
  }
  if (plain) return split_plain(text);
  return {};
}

// The result is sorted because unresolved_template_name searches it by bisection. Names can
// repeat, as the path fields are each scanned.
std::vector<std::string> token_names_in_url(const TemplateSet& set, const ParsedUrl& url) {
  std::vector<std::string> names;
  collect_token_names(set, url.host, names);
  if (url.user) collect_token_names(set, *url.user, names);
  if (url.password) collect_token_names(set, *url.password, names);
  for (const auto* part : {&url.fullpath, &url.path, &url.last_segment}) {
    if (*part) collect_token_names(set, **part, names);
  }
  for (const auto* pairs :
       {&url.query_pairs, &url.plus_pairs, &url.minus_pairs, &url.colon_pairs}) {
    for (const auto& [key, value] : *pairs) {
      collect_token_names(set, key, names);
      collect_token_names(set, value, names);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Compares the tokens in the URL text with those found in its parsed fields and returns the first,
// in sorted order, that parsing lost. With a and b in the text and only b in the fields, the
// answer is a. An unknown schema or a URL that does not parse gives no name, so callers must check
// for those themselves.
std::optional<std::string> unresolved_template_name(const TemplateSet* set, std::string_view url,
                                                    const LoaderSettings& settings) {
  if (!set) return std::nullopt;
  std::vector<std::string> in_text;
  collect_token_names(*set, url, in_text);
  if (in_text.empty()) return std::nullopt;
  auto schema = url_schema(url);
  if (!schema || !service_by_schema(settings.custom_services, *schema)) return std::nullopt;
  // A '#' directly after a slash is escaped first, since it would otherwise start a fragment and
  // tokens behind it would seem lost.
  auto parsed = parse_url(replace_hash_paths(url));
  if (!parsed) return std::nullopt;
  std::vector<std::string> kept = token_names_in_url(*set, *parsed);
  std::sort(in_text.begin(), in_text.end());
  for (const auto& name : in_text) {
    if (!std::binary_search(kept.begin(), kept.end(), name)) return name;
  }
  return std::nullopt;
}

ConfigDocument read_yaml_document(std::string_view text, const LoaderSettings& settings,
                                  const Env& env) {
  Reader reader{settings, env, {}, nullptr, {}};
  reader.read(text);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(reader.doc);
}

ConfigDocument read_yaml_document(std::string_view text, const LoaderSettings& settings) {
  return read_yaml_document(text, settings, *system_env());
}

// Only a '#' right after a slash changes: "/#a#b" becomes "/%23a#b". The extra increment skips the
// '#' already written.
std::string replace_hash_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '#') {
      out += "/%23";
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tidewing::config
