/*
 * Holds the records of the built-in services and finds the one that handles a URL schema. Records
 * must be installed before the first read of ServiceTable, because that read freezes the list and
 * a later install aborts the program. A SchemaMap is built once from the frozen list, and lookups
 * try it before walking the custom services. Custom services get their records from
 * make_service_details, which keeps the text and the views into it together, and their plans from
 * a handler supplied by the caller. The URL parameters shared by services are described here as
 * well.
 */
#include "core/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"

namespace tidewing {

namespace {

constexpr std::string_view kFormatValues[] = {"text", "html", "markdown"};
constexpr std::string_view kOverflowValues[] = {"upstream", "truncate", "split"};
constexpr std::string_view kPasswordAliases[] = {"pass"};

// Defaults are written as text whatever the argument type, so the Int parameter "retry" has the
// default "0". Entries such as "tag" and "user" name no default.
constexpr ArgSpec kCommonParams[] = {
    {.key = "format",
     .name = "Body format the service receives",
     .type = ArgType::Choice,
     .values = kFormatValues,
     .note = "default: the service's own"},
    {.key = "overflow",
     .name = "What to do with messages over the service's limits",
     .type = ArgType::Choice,
     .default_value = "upstream",
     .values = kOverflowValues},
    {.key = "verify",
     .name = "Verify TLS certificates",
     .type = ArgType::Bool,
     .default_value = "yes"},
    {.key = "redirect",
     .name = "Follow HTTP redirects",
     .type = ArgType::Bool,
     .default_value = "yes"},
    {.key = "cto",
     .name = "Connect timeout, in seconds",
     .type = ArgType::Float,
     .default_value = "5"},
    {.key = "rto",
     .name = "Read timeout, in seconds",
     .type = ArgType::Float,
     .default_value = "30"},
    {.key = "retry",
     .name = "Extra attempts after a retryable failure",
     .type = ArgType::Int,
     .default_value = "0",
     .min = 0,
     .max = 10},
    {.key = "wait",
     .name = "Pause before each retry, in seconds",
     .type = ArgType::Float,
     .default_value = "0.5",
     .min = 0,
     .max = 20},
    {.key = "store",
     .name = "Use the persistent store on disk",
     .type = ArgType::Bool,
     .default_value = "yes"},
    {.key = "tag", .name = "Tags for `--tag` filtering", .type = ArgType::List, .delim = ", "},
    {.key = "tz",
     .name = "Time zone name",
     .type = ArgType::String,
     .note = "an unknown zone rejects the URL; e-mail and syslog dates use it"},
    {.key = "user", .name = "User name; replaces the one in the URL", .type = ArgType::String},
    {.key = "password",
     .name = "Password; replaces the one in the URL",
     .type = ArgType::String,
     .secret = true,
     .aliases = kPasswordAliases},
    {.key = "port",
     .name = "Port; replaces the one in the URL",
     .type = ArgType::Int,
     .min = 1,
     .max = 65535},
    {.key = "optional",
     .name = "Optional",
     .type = ArgType::Bool,
     .default_value = "no",
     .ignored = true},
    {.key = "emojis",
     .name = "Replace `:shortcode:` emoji",
     .type = ArgType::Bool,
     .default_value = "no",
     .note = "unless the asset turns them off"},
};

}  // namespace

// With constinit the span is set up at compile time, so code that runs before main can already
// read it.
constinit const std::span<const ArgSpec> COMMON_URL_PARAMS = kCommonParams;

// Matches the key exactly, including case, and does not look at aliases: "password" is found in
// the common parameters but "pass" is not. The pointer leads into the caller's specs and lasts
// only as long as they do.
const ArgSpec* find_arg(std::span<const ArgSpec> specs, std::string_view key) {
  for (const ArgSpec& spec : specs)
    if (spec.key == key) return &spec;
  return nullptr;
}

// The switch has no default case, so a compiler can warn when a new ArgType is not handled. The
// return after it covers values outside the enumerators.
std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "string";
    case ArgType::Int:
      return "int";
    case ArgType::Float:
      return "float";
    case ArgType::Bool:
      return "bool";
    case ArgType::Email:
      return "email";
    case ArgType::Choice:
      return "choice";
    case ArgType::List:
      return "list";
  }
  return "string";
}

namespace {

// The built kinds as the services layer hands them in, sorted by id; `read` is set by the
// first look at them (install_service_kinds runs before main, on one thread).
struct InstalledKinds {
  // These pointers are borrowed, so the installed records must stay alive for as long as the
  // registry is used.
  std::vector<const ServiceDetails*> records;
  bool read = false;
};

// A function-local static is created on first use, so an install that runs during static
// initialisation finds it ready whatever order the source files are initialised in.
InstalledKinds& installed_kinds() {
  static InstalledKinds kinds;
  return kinds;
}

}  // namespace

// Replaces the whole list, so a second call before the first read discards what the first call
// installed.
void install_service_kinds(std::span<const ServiceDetails* const> records) {
  InstalledKinds& kinds = installed_kinds();
  // The table and the schema map are built once; kinds handed in after a lookup would be
  // missing from them.
  if (kinds.read) {
    std::fputs("tidewing: service kinds installed after the registry was first read\n", stderr);
    std::abort();
  }
  kinds.records.assign(records.begin(), records.end());
  const auto by_id = [](const ServiceDetails* a, const ServiceDetails* b) { return a->id < b->id; };
  // The list is kept in id order; sorting is for a line put in the wrong place.
  if (!std::is_sorted(kinds.records.begin(), kinds.records.end(), by_id))
    std::sort(kinds.records.begin(), kinds.records.end(), by_id);
}

const std::vector<const ServiceDetails*>& ServiceTable::records() {
  // The lambda runs once, on the first call, and marks the list as read before handing out the
  // reference. From then on install_service_kinds aborts, so the vector behind this reference does
  // not change.
  static const std::vector<const ServiceDetails*>& table = []() -> auto& {
    installed_kinds().read = true;
    return installed_kinds().records;
  }
  ();
  return table;
}

// Flattens the records into one entry for each schema and sorts them for binary search. When two
// records claim the same schema, the one earlier in the table keeps it.
SchemaMap::SchemaMap(std::span<const ServiceDetails* const> table) {
  std::size_t count = 0;
  for (const ServiceDetails* record : table) count += record->schemes.size();
  entries_.reserve(count);
  for (const ServiceDetails* record : table)
    for (const std::string_view schema : record->schemes) entries_.emplace_back(schema, record);
  // Equal schemas keep their table order, so the first of each run is the earlier record's.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // unique keeps the first entry of each run of equal schemas, which is why the sort above has to
  // be stable.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 entries_.end());
}

// Expects a lower-case schema; lookup takes care of that. lower_bound stops at the first entry
// that is not less than the key, so the entry must still be compared for equality: a search for
// "b" among "a" and "c" stops at "c" and returns null.
const ServiceDetails* SchemaMap::find(std::string_view lower_schema) const {
  const auto at =
      std::lower_bound(entries_.begin(), entries_.end(), lower_schema,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  return at != entries_.end() && at->first == lower_schema ? at->second : nullptr;
}

// Compares without regard to ASCII case. Custom records are checked this way because they are not
// in the sorted map.
bool service_handles_schema(const ServiceDetails& record, std::string_view schema) {
  return std::any_of(record.schemes.begin(), record.schemes.end(),
                     [&](std::string_view s) { return utf8::iequals(s, schema); });
}

// The first call reads ServiceTable, which also closes the list to further installs. Later calls
// return the same map.
const SchemaMap& schema_map_init() {
  static const SchemaMap map(SERVICE_DETAILS_TABLE.span());
  return map;
}

// A lower-cased copy is made only when the schema contains a capital letter, so the usual
// lower-case lookup allocates nothing. The temporary string lives until find has returned, and the
// result points to a record, not into that string.
const ServiceDetails* SchemaMap::lookup(std::string_view schema) const {
  if (std::any_of(schema.begin(), schema.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return find(utf8::to_ascii_lower(schema));
  return find(schema);
}

const ServiceDetails* static_service_for_schema(std::string_view schema) {
  return schema_map_init().lookup(schema);
}

const ServiceDetails* service_by_schema(const CustomServices& custom, std::string_view schema) {
  return service_by_schema_in(schema_map_init(), custom, schema);
}

// Built-in records come first, so a custom service cannot take over a schema that is already in
// the map. Among custom services the first match in list order wins, and entries without details
// are skipped. A custom result is a plain pointer, valid only while something still owns those
// details.
const ServiceDetails* service_by_schema_in(const SchemaMap& map, const CustomServices& custom,
                                           std::string_view schema) {
  if (const ServiceDetails* record = map.lookup(schema)) return record;
  for (const auto& entry : custom)
    if (entry.details && service_handles_schema(*entry.details, schema)) return entry.details.get();
  return nullptr;
}

// Compares addresses, not ids, so the record must be the very object held by the entry, as
// service_by_schema returns it. A built-in record matches no entry and gives null.
CustomNotifyHandle custom_entry_for(const CustomServices& custom, const ServiceDetails& record) {
  for (const auto& entry : custom)
    if (entry.details.get() == &record) return entry.handle;
  return nullptr;
}

namespace {

// Keeps the spec's strings next to the views and the record built from them, so that they share
// one lifetime. Copying or moving a filled object could leave its views pointing into the old one.
struct OwnedDetails {
  ServiceDetailsSpec spec;
  std::vector<std::string_view> schemes;
  std::vector<std::string_view> templates;
  ServiceDetails details;
};

}  // namespace

std::shared_ptr<const ServiceDetails> make_service_details(ServiceDetailsSpec spec) {
  auto owned = std::make_shared<OwnedDetails>();
  // The spec is moved to its final place before any view is taken. A short string may store its
  // characters inside the string object, so moving it afterwards would leave the views dangling.
  owned->spec = std::move(spec);
  const ServiceDetailsSpec& s = owned->spec;
  for (const auto& schema : s.schemes) owned->schemes.push_back(schema);
  for (const auto& t : s.templates) owned->templates.push_back(t);
  owned->details = ServiceDetails{
      .throttle = s.throttle,
      .id = s.id,
      .name = s.name,
      .schemes = owned->schemes,
      .service_url = s.service_url,
      .constructor = s.constructor,
      .formats = s.formats,
      .templates = owned->templates,
      .native_url = s.native_url,
      .title_maxlen = s.title_maxlen,
      .body_maxlen = s.body_maxlen,
      .body_max_line_count = s.body_max_line_count,
      .attachments = s.attachments,
  };
  // This shared_ptr points at the details member but shares ownership of the whole OwnedDetails,
  // so the strings and view lists live as long as a copy of the returned pointer does.
  return std::shared_ptr<const ServiceDetails>(owned, &owned->details);
}

// Only the schema is put in the debug text, so other parts of the URL, such as a password, do not
// end up in it.
std::string CustomService::debug() const {
  return DebugStruct("CustomNotify").field("scheme", url_.schema).finish();
}

// A missing handle or an empty handler gives a failed step, so the handler is never called when
// there is none. Otherwise the handler also receives this service object, and the step it returns
// is passed on unchanged.
PlanStep CustomService::build_plan(const PreparedMessage& message,
                                   const SendContext& context) const {
  if (!handle_ || !handle_->handler)
    return PlanStep::failed(NotifyError::unsupported("custom service without a handler"));
  return handle_->handler(message, *this, context);
}

}  // namespace tidewing
