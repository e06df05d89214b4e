// The static registry of service kinds: one ServiceDetails record per kind, the descriptors
// of its URL tokens and query parameters, the schema lookups, and the services an
// application registers at run time.
//
// Adding a kind: write lib/services/<family>/<id>.cpp defining
//   namespace tidewing::services { extern const ServiceDetails <id>_details; ... }
// and add the line "  X(<id>) \\" to TIDEWING_SERVICE_KINDS in lib/services/kinds.cpp, the
// list of the built kinds that the services layer hands to this registry.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "convert/format.hpp"
#include "core/service.hpp"
#include "core/url.hpp"

namespace tidewing {

enum class ArgType : std::uint8_t {
  String = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  Email = 4,
  Choice = 5,
  List = 6
};

std::string_view arg_type_name(ArgType type);

// A list of static texts.
using TextList = std::span<const std::string_view>;

// One URL token or query parameter. All texts are static; services write their rows as
// constexpr arrays of these.
struct ArgSpec {
  std::string_view key{};
  std::string_view name{};
  ArgType type = ArgType::String;
  std::string_view default_value{};  // "" when none
  TextList values{};                 // allowed values of a choice
  std::optional<std::int64_t> min{};
  std::optional<std::int64_t> max{};
  bool required = false;
  bool secret = false;
  TextList aliases{};
  TextList sets{};
  std::string_view delim{};
  std::string_view pattern{};
  std::string_view prefix{};
  TextList group{};
  std::string_view note{};
  bool inferred = false;
  bool ignored = false;
};

// The row whose key is `key`, or null.
const ArgSpec* find_arg(std::span<const ArgSpec> specs, std::string_view key);

using ServiceConstructor = Result<std::unique_ptr<NotifyService>> (*)(const ParsedUrl& url);
// Rewrites a service's own web URL into its service URL.
using NativeUrlParser = std::optional<std::string> (*)(std::string_view text);

struct ServiceDetails {
  std::chrono::milliseconds throttle{0};
  std::string_view id{};
  std::string_view name{};
  TextList schemes{};  // lower case
  std::string_view service_url{};
  ServiceConstructor constructor = nullptr;
  std::span<const BodyFormat> formats{};
  TextList templates{};
  std::span<const ArgSpec> tokens{};
  std::span<const ArgSpec> params{};
  NativeUrlParser native_url = nullptr;
  unsigned title_maxlen = 0;
  unsigned body_maxlen = 0;
  unsigned body_max_line_count = 0;
  bool attachments = false;
};

// The general query parameters every service URL accepts, in their documented order.
extern const std::span<const ArgSpec> COMMON_URL_PARAMS;

// The records of the built kinds, sorted by id: the ones install_service_kinds received.
class ServiceTable {
 public:
  using const_iterator = const ServiceDetails* const*;
  const_iterator begin() const { return records().data(); }
  const_iterator end() const { return records().data() + records().size(); }
  std::size_t size() const { return records().size(); }
  const ServiceDetails& operator[](std::size_t i) const { return *records()[i]; }
  std::span<const ServiceDetails* const> span() const { return records(); }

 private:
  static const std::vector<const ServiceDetails*>& records();
};
inline constexpr ServiceTable SERVICE_DETAILS_TABLE{};

// Hands the built kinds to the registry. lib/services/kinds.cpp calls it as the program starts
// (before main), in every program that links the kinds; a program that does not link them
// (a test of a lower layer) has an empty table. Called after the table was first read, it
// stops the program: the table and the schema map are built once.
void install_service_kinds(std::span<const ServiceDetails* const> records);

// Schema to record; on a clash the first record in table order keeps the schema.
class SchemaMap {
 public:
  explicit SchemaMap(std::span<const ServiceDetails* const> table);
  const ServiceDetails* find(std::string_view lower_schema) const;
  // find() after lower-casing a schema that holds A to Z.
  const ServiceDetails* lookup(std::string_view schema) const;

 private:
  std::vector<std::pair<std::string_view, const ServiceDetails*>> entries_;  // sorted
};

// True when one of the record's schemes equals `schema`, folding only A to Z.
bool service_handles_schema(const ServiceDetails& record, std::string_view schema);
// Built once, lazily, from SERVICE_DETAILS_TABLE.
const SchemaMap& schema_map_init();
const ServiceDetails* static_service_for_schema(std::string_view schema);

class CustomService;

// A service registered at run time: its handler plans every message of its instances.
struct CustomNotify {
  using Handler = std::function<PlanStep(
      const PreparedMessage& message, const CustomService& instance, const SendContext& context)>;
  Handler handler;
};
using CustomNotifyHandle = std::shared_ptr<const CustomNotify>;

struct CustomRegistration {
  std::shared_ptr<const ServiceDetails> details;
  CustomNotifyHandle handle;  // may be null: the record's own constructor then applies
};
using CustomServices = std::vector<CustomRegistration>;

// The fields of a record made at run time; make_service_details keeps the texts alive.
struct ServiceDetailsSpec {
  std::string id{};
  std::string name{};
  std::vector<std::string> schemes{};
  std::string service_url{};
  ServiceConstructor constructor = nullptr;
  std::vector<BodyFormat> formats = {BodyFormat::Text};
  std::vector<std::string> templates{};
  NativeUrlParser native_url = nullptr;
  unsigned title_maxlen = 250;
  unsigned body_maxlen = 32768;
  unsigned body_max_line_count = 0;
  bool attachments = false;
  std::chrono::milliseconds throttle{0};
};
std::shared_ptr<const ServiceDetails> make_service_details(ServiceDetailsSpec spec);

// The schema map first; then the first registration whose record handles the schema.
const ServiceDetails* service_by_schema(const CustomServices& custom, std::string_view schema);
const ServiceDetails* service_by_schema_in(const SchemaMap& map, const CustomServices& custom,
                                           std::string_view schema);
// The registration of this very record (identity, not id).
CustomNotifyHandle custom_entry_for(const CustomServices& custom, const ServiceDetails& record);

// An instance of a run-time registered service.
class CustomService : public NotifyService {
 public:
  CustomService(ParsedUrl url, CustomNotifyHandle handle)
      : url_(std::move(url)), handle_(std::move(handle)) {}

  const ParsedUrl& url() const { return url_; }
  const CustomNotifyHandle& handle() const { return handle_; }
  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;

 private:
  ParsedUrl url_;
  CustomNotifyHandle handle_;
};

}  // namespace tidewing
