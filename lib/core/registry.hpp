// The static registry of service kinds: one ServiceDetails record per kind, the descriptors
// of its URL tokens and query parameters, the schema lookups, and the services an
// application registers at run time.
//
// Adding a kind: write lib/services/<id>.cpp defining
//   namespace tidewing::services { extern const ServiceDetails <id>_details; ... }
// and add the line "  X(<id>) \\" to TIDEWING_SERVICE_KINDS in registry.cpp.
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

// A text of a packed table: where it lies in the table's block of characters.
struct PackedText {
  std::uint16_t offset = 0;
  std::uint16_t size = 0;
};

// Reads a table's entries by index; the entries are values made on reading.
template <class Table, class Value>
class IndexIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::random_access_iterator_tag;
  using iterator_concept = std::random_access_iterator_tag;
  using reference = Value;
  using pointer = void;

  constexpr IndexIterator() = default;
  constexpr IndexIterator(const Table* table, std::size_t index) : table_(table), index_(index) {}
  constexpr Value operator*() const { return (*table_)[index_]; }
  constexpr Value operator[](difference_type n) const {
    return (*table_)[index_ + static_cast<std::size_t>(n)];
  }
  constexpr IndexIterator& operator++() { return ++index_, *this; }
  constexpr IndexIterator operator++(int) { return {table_, index_++}; }
  constexpr IndexIterator& operator--() { return --index_, *this; }
  constexpr IndexIterator operator--(int) { return {table_, index_--}; }
  constexpr IndexIterator& operator+=(difference_type n) {
    return index_ += static_cast<std::size_t>(n), *this;
  }
  constexpr IndexIterator& operator-=(difference_type n) {
    return index_ -= static_cast<std::size_t>(n), *this;
  }
  friend constexpr IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
  friend constexpr IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
  friend constexpr IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
  friend constexpr difference_type operator-(IndexIterator a, IndexIterator b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend constexpr bool operator==(IndexIterator a, IndexIterator b) { return a.index_ == b.index_; }
  friend constexpr auto operator<=>(IndexIterator a, IndexIterator b) { return a.index_ <=> b.index_; }

 private:
  const Table* table_ = nullptr;
  std::size_t index_ = 0;
};

// A list of static texts: an array of views, or texts packed into a table's block of
// characters (text_list and arg_table below), which holds no pointers.
class TextList {
 public:
  using iterator = IndexIterator<TextList, std::string_view>;
  using const_iterator = iterator;
  using value_type = std::string_view;

  constexpr TextList() = default;
  template <std::size_t N>
  constexpr TextList(const std::string_view (&items)[N]) : views_(items), size_(N) {}
  template <std::size_t N>
  constexpr TextList(const std::array<std::string_view, N>& items)
      : views_(items.data()), size_(N) {}
  constexpr TextList(std::span<const std::string_view> items)
      : views_(items.data()), size_(items.size()) {}
  constexpr TextList(const PackedText* items, const char* text, std::size_t size)
      : packed_(items), text_(text), size_(size), is_packed_(true) {}

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr std::string_view operator[](std::size_t i) const {
    if (!is_packed_) return views_[i];
    return {text_ + packed_[i].offset, packed_[i].size};
  }
  constexpr std::string_view front() const { return (*this)[0]; }
  constexpr iterator begin() const { return {this, 0}; }
  constexpr iterator end() const { return {this, size_}; }

 private:
  const std::string_view* views_ = nullptr;
  const PackedText* packed_ = nullptr;
  const char* text_ = nullptr;
  std::size_t size_ = 0;
  bool is_packed_ = false;  // a flag, as a sanitizer build cannot test an address when compiling
};

// One URL token or query parameter. All texts are static. Services write their rows as
// arrays of these and hand them to arg_table, which packs them.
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

// An ArgSpec row as arg_table packs it: texts and lists as places in the table's blocks.
struct PackedArg {
  PackedText key, name, default_value, delim, pattern, prefix, note;
  PackedText values, aliases, sets, group;  // first item and count
  std::int64_t min = 0, max = 0;
  ArgType type = ArgType::String;
  std::uint8_t flags = 0;  // kHasMin, kHasMax, kRequired, ...

  static constexpr std::uint8_t kHasMin = 1, kHasMax = 2, kRequired = 4, kSecret = 8,
                                kInferred = 16, kIgnored = 32;
};

// The rows of a kind's tokens or parameters, read back as ArgSpec values.
//
// A table of ArgSpec rows full of views would be the largest thing the loader relocates: every
// view's address is patched at start, which writes (and copies) every page of every kind's
// rows on each run, though a run reads one kind's rows. Packed, the tables hold offsets only
// and stay in read-only pages that are read when used.
class ArgTable {
 public:
  using iterator = IndexIterator<ArgTable, ArgSpec>;
  using const_iterator = iterator;
  using value_type = ArgSpec;

  constexpr ArgTable() = default;
  constexpr ArgTable(const PackedArg* rows, const PackedText* items, const char* text,
                     std::size_t size)
      : rows_(rows), items_(items), text_(text), size_(size) {}

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  ArgSpec operator[](std::size_t i) const;
  std::string_view key(std::size_t i) const { return text(rows_[i].key); }
  // The row whose key is `key`.
  std::optional<ArgSpec> find(std::string_view key) const;
  // The first `count` rows.
  constexpr ArgTable first(std::size_t count) const { return {rows_, items_, text_, count}; }
  constexpr iterator begin() const { return {this, 0}; }
  constexpr iterator end() const { return {this, size_}; }

 private:
  std::string_view text(PackedText t) const { return {text_ + t.offset, t.size}; }
  TextList list(PackedText t) const { return {items_ + t.offset, text_, t.size}; }

  const PackedArg* rows_ = nullptr;
  const PackedText* items_ = nullptr;
  const char* text_ = nullptr;
  std::size_t size_ = 0;
};

namespace detail {

struct PackSizes {
  std::size_t items = 0;
  std::size_t chars = 0;
};

template <std::size_t Items, std::size_t Chars>
struct TextStorage {
  PackedText items[Items ? Items : 1]{};
  char text[Chars ? Chars : 1]{};
};

template <std::size_t Rows, std::size_t Items, std::size_t Chars>
struct ArgStorage {
  PackedArg rows[Rows ? Rows : 1]{};
  PackedText items[Items ? Items : 1]{};
  char text[Chars ? Chars : 1]{};
};

// Not constexpr: reaching it stops the compilation.
void packed_table_over_64k();

// Appends texts to a block of characters, giving each its place.
struct TextPacker {
  char* text;
  std::size_t used = 0;
  constexpr PackedText add(std::string_view t) {
    if (used + t.size() > 0xffff) packed_table_over_64k();
    const PackedText place{static_cast<std::uint16_t>(used), static_cast<std::uint16_t>(t.size())};
    for (const char c : t) text[used++] = c;
    return place;
  }
};

template <class Texts>
consteval PackSizes text_sizes(const Texts& texts) {
  PackSizes sizes;
  for (const std::string_view t : texts) ++sizes.items, sizes.chars += t.size();
  return sizes;
}

template <PackSizes S, class Texts>
consteval TextStorage<S.items, S.chars> pack_texts(const Texts& texts) {
  TextStorage<S.items, S.chars> out;
  TextPacker packer{out.text};
  std::size_t i = 0;
  for (const std::string_view t : texts) out.items[i++] = packer.add(t);
  return out;
}

template <class Rows>
consteval PackSizes arg_sizes(const Rows& rows) {
  PackSizes sizes;
  for (const ArgSpec& r : rows) {
    for (const std::string_view t : {r.key, r.name, r.default_value, r.delim, r.pattern, r.prefix,
                                     r.note})
      sizes.chars += t.size();
    for (const TextList& list : {r.values, r.aliases, r.sets, r.group}) {
      const PackSizes more = text_sizes(list);
      sizes.items += more.items;
      sizes.chars += more.chars;
    }
  }
  return sizes;
}

template <std::size_t Rows, PackSizes S, class Source>
consteval ArgStorage<Rows, S.items, S.chars> pack_args(const Source& rows) {
  ArgStorage<Rows, S.items, S.chars> out;
  TextPacker packer{out.text};
  std::size_t row = 0, item = 0;
  const auto list = [&](const TextList& texts) {
    const PackedText place{static_cast<std::uint16_t>(item),
                           static_cast<std::uint16_t>(texts.size())};
    for (const std::string_view t : texts) out.items[item++] = packer.add(t);
    return place;
  };
  for (const ArgSpec& r : rows) {
    PackedArg& p = out.rows[row++];
    p.key = packer.add(r.key);
    p.name = packer.add(r.name);
    p.default_value = packer.add(r.default_value);
    p.delim = packer.add(r.delim);
    p.pattern = packer.add(r.pattern);
    p.prefix = packer.add(r.prefix);
    p.note = packer.add(r.note);
    p.values = list(r.values);
    p.aliases = list(r.aliases);
    p.sets = list(r.sets);
    p.group = list(r.group);
    p.min = r.min.value_or(0);
    p.max = r.max.value_or(0);
    p.type = r.type;
    p.flags = static_cast<std::uint8_t>(
        (r.min ? PackedArg::kHasMin : 0) | (r.max ? PackedArg::kHasMax : 0) |
        (r.required ? PackedArg::kRequired : 0) | (r.secret ? PackedArg::kSecret : 0) |
        (r.inferred ? PackedArg::kInferred : 0) | (r.ignored ? PackedArg::kIgnored : 0));
  }
  return out;
}

template <const auto& Texts>
inline constexpr auto text_storage = pack_texts<text_sizes(Texts)>(Texts);

template <const auto& Rows>
inline constexpr auto arg_storage = pack_args<std::size(Rows), arg_sizes(Rows)>(Rows);

}  // namespace detail

// A static array of texts as a packed TextList: `.schemes = text_list<kSchemes>`.
template <const auto& Texts>
inline constexpr TextList text_list{detail::text_storage<Texts>.items,
                                    detail::text_storage<Texts>.text,
                                    std::size(Texts)};

// A static array of ArgSpec rows as a packed table: `.tokens = arg_table<kTokens>`.
template <const auto& Rows>
inline constexpr ArgTable arg_table{detail::arg_storage<Rows>.rows, detail::arg_storage<Rows>.items,
                                    detail::arg_storage<Rows>.text, std::size(Rows)};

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
  ArgTable tokens{};
  ArgTable params{};
  NativeUrlParser native_url = nullptr;
  unsigned title_maxlen = 0;
  unsigned body_maxlen = 0;
  unsigned body_max_line_count = 0;
  bool attachments = false;
};

// The general query parameters every service URL accepts, in their documented order.
extern const ArgTable COMMON_URL_PARAMS;

// The records of the built kinds, sorted by id; built on first use.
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
