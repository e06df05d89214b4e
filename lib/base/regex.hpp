// Regular expressions over PCRE2, compiled once and matched with a limit so that no input can
// hang a thread. Patterns are UTF-8 with Unicode properties; `$` matches only at the very end
// of the text; inline flags such as `(?i)` and Python-style named groups `(?P<name>...)` work.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing {

struct RegexOptions {
  bool case_insensitive = false;
  bool multiline = false;  // `^`/`$` at line breaks
  bool dot_all = false;
};

// One successful match: group 0 is the whole match. Views point into the subject text.
class RegexMatch {
 public:
  std::size_t group_count() const { return spans_.size(); }
  bool matched(std::size_t group) const;
  std::string_view group(std::size_t group) const;  // empty when the group did not take part
  std::optional<std::string_view> named(std::string_view name) const;
  std::size_t start(std::size_t group = 0) const;
  std::size_t end(std::size_t group = 0) const;
  std::string_view subject() const { return subject_; }

 private:
  friend class Regex;
  struct Span {
    std::size_t begin = std::string_view::npos, end = std::string_view::npos;
  };
  std::string_view subject_;
  std::vector<Span> spans_;
  std::shared_ptr<const void> code_;  // keeps the names table alive
};

class Regex {
 public:
  // Compile errors come back as "<message> at offset <n>".
  static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                   RegexOptions options = {});
  // For patterns fixed in the source: a compile error is a programming fault and aborts.
  static Regex fixed(std::string_view pattern, RegexOptions options = {});

  const std::string& pattern() const;

  // Searches from `start` (a byte offset). A match-limit overrun counts as no match.
  std::optional<RegexMatch> find(std::string_view text, std::size_t start = 0) const;
  // True when the pattern matches anywhere in `text`.
  bool search(std::string_view text) const { return find(text).has_value(); }
  // True when the pattern matches the whole of `text`.
  bool full_match(std::string_view text) const;
  // Matches anchored at `start` only.
  std::optional<RegexMatch> match_at(std::string_view text, std::size_t start = 0) const;
  // The end of a match anchored at `start`, without the groups: cheaper than match_at.
  std::optional<std::size_t> match_end_at(std::string_view text, std::size_t start = 0) const;

  // How `text` stands to the pattern when matched from its first byte: it matches there (not
  // necessarily to its end); it does not, but a longer text beginning with it might; or no
  // text that begins with it can match. `Unknown` when the match limit was reached.
  enum class Fit : unsigned char { Match, Prefix, Never, Unknown };
  Fit prefix_fit(std::string_view text) const;
  // By byte: false when no text beginning with it can match from its start (the bytes of
  // multi-byte characters are always true). Built on first use.
  const std::array<bool, 256>& first_bytes() const;

  std::vector<RegexMatch> find_all(std::string_view text) const;
  // Replaces every match. In `replacement`, `$1`, `${1}` and `${name}` insert groups and `$$`
  // inserts a dollar sign; a reference to a group that did not take part inserts nothing.
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // Splits `text` at every match (like Python's re.split without groups).
  std::vector<std::string_view> split(std::string_view text) const;

  // Upper bound of backtracking steps for every match.
  static constexpr unsigned kMatchLimit = 1'000'000;

 public:
  struct Impl;  // defined in regex.cpp

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::optional<RegexMatch> run(std::string_view text, std::size_t start, bool anchored,
                                bool whole) const;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tidewing
