/*
 * Wraps PCRE2 patterns for searching, splitting and replacing in UTF-8 text. compile builds a
 * shared Impl, which each Regex and each RegexMatch keeps alive through a shared pointer. Matching
 * runs in scratch data owned by the thread, and results are copied out before the next match
 * reuses it. find, match_at and full_match go through run and record the groups; match_end_at and
 * prefix_fit skip them for speed. The matched text itself is not copied, so it must outlive the
 * RegexMatch objects and the pieces that split returns.
 */
#include "base/regex.hpp"

// Must come before the include: it makes the unsuffixed pcre2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tidewing {

// The mutable members change under const methods that several threads may call at once, so each is
// an atomic or is filled under a once_flag. The compiled code itself is not altered after compile
// returns.
struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;  // never JIT-compiled: safe to read from every thread
  pcre2_match_context* context = nullptr;
  // Capturing groups without group 0, so arrays of spans need one more entry.
  std::size_t captures = 0;
  // Anchored by the pattern itself: an anchored match needs no match-time option, so the JIT
  // code serves it (the JIT does not take PCRE2_ANCHORED at match time).
  bool anchored = false;
  uint32_t anchor_option() const { return anchored ? 0 : PCRE2_ANCHORED; }

  // A pattern earns machine code once it has been used a few times: most patterns of one
  // command-line run match once or twice, where compiling them would cost more than it saves.
  // The machine code goes into a copy, published whole, so no thread ever sees the pattern
  // it is matching change.
  static constexpr unsigned kJitAfterUses = 8;
  mutable std::atomic<unsigned> uses{0};
  mutable std::once_flag jit_once;
  mutable std::atomic<pcre2_code*> jit_code{nullptr};  // complete and soft-partial modes

  // The code to match with and whether it is the JIT copy.
  std::pair<const pcre2_code*, bool> code_for_match() const {
    if (pcre2_code* jit = jit_code.load(std::memory_order_acquire)) return {jit, true};
    // fetch_add returns the count before this use, so the eighth use triggers the compilation. The
    // count needs no ordering, as the once_flag admits one thread and the acquire load pairs with
    // the release store. If JIT compilation fails it is not tried again, and later matches go on
    // with the plain code.
    if (uses.fetch_add(1, std::memory_order_relaxed) + 1 >= kJitAfterUses) {
      std::call_once(jit_once, [this] {
        pcre2_code* copy = pcre2_code_copy(code);
        if (copy && pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_SOFT) == 0) {
          jit_code.store(copy, std::memory_order_release);
        } else if (copy) {
          pcre2_code_free(copy);
        }
      });
      if (pcre2_code* jit = jit_code.load(std::memory_order_acquire)) return {jit, true};
    }
    return {code, false};
  }

  // Built on first use: the table of possible first bytes.
  mutable std::once_flag first_bytes_once;
  mutable std::array<bool, 256> first_bytes{};

  ~Impl() {
    if (context) pcre2_match_context_free(context);
    // The JIT copy is a separate allocation from `code`, so both are freed.
    if (pcre2_code* jit = jit_code.load()) pcre2_code_free(jit);
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Match data reused by every match of a thread, grown to the largest group count seen:
// a match allocates nothing.
pcre2_match_data* scratch_match_data(std::size_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    std::size_t pairs = 0;
    ~Holder() {
      if (data) pcre2_match_data_free(data);
    }
  };
  thread_local Holder holder;
  if (holder.pairs < pairs) {
    if (holder.data) pcre2_match_data_free(holder.data);
    holder.data = pcre2_match_data_create(static_cast<uint32_t>(pairs), nullptr);
    holder.pairs = pairs;
  }
  return holder.data;
}

// Group number of a named group, or -1.
int group_number(const pcre2_code* code, std::string_view name) {
  const std::string owned(name);
  // The library wants a terminated name, hence the copy. An unknown name gives a negative error
  // code that need not be -1, so callers test for below zero.
  return pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(owned.c_str()));
}

}  // namespace

// Tells a group that took no part from one that matched the empty text; group() returns an empty
// view for both.
bool RegexMatch::matched(std::size_t g) const {
  return g < spans_.size() && spans_[g].begin != std::string_view::npos;
}

std::string_view RegexMatch::group(std::size_t g) const {
  if (!matched(g)) return {};
  return subject_.substr(spans_[g].begin, spans_[g].end - spans_[g].begin);
}

std::optional<std::string_view> RegexMatch::named(std::string_view name) const {
  // code_ was set in run to the pattern's Impl, so the cast restores its type, and the names can
  // be looked up even after the Regex is gone.
  const auto* impl = static_cast<const Regex::Impl*>(code_.get());
  const int n = group_number(impl->code, name);
  if (n < 0 || !matched(static_cast<std::size_t>(n))) return std::nullopt;
  return group(static_cast<std::size_t>(n));
}

// An unset group reports 0 for both ends, the same as an empty match at the start of the text;
// check matched() where that matters.
std::size_t RegexMatch::start(std::size_t g) const { return matched(g) ? spans_[g].begin : 0; }
std::size_t RegexMatch::end(std::size_t g) const { return matched(g) ? spans_[g].end : 0; }

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  // "$" matches only at the very end, not before a final newline, unless multiline is set. Texts
  // with invalid UTF-8 may still be searched, so callers need not validate them first.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                             &error, &offset, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(std::string(reinterpret_cast<const char*>(buffer)) + " at offset " +
                           std::to_string(offset));
  }
  impl->context = pcre2_match_context_create(nullptr);
  // The limits turn runaway backtracking into an error code. run and match_end_at report that as
  // no match; only prefix_fit tells it apart, as Unknown.
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, 10'000);
  uint32_t captures = 0;
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // PCRE2 sets the anchored flag itself for a pattern such as "^abc" compiled without multiline,
  // so the flag is read back from the compiled code rather than from `flags`.
  uint32_t all_options = 0;
  pcre2_pattern_info(impl->code, PCRE2_INFO_ALLOPTIONS, &all_options);
  impl->anchored = (all_options & PCRE2_ANCHORED) != 0;
  impl->captures = captures;
  return Regex(std::move(impl));
}

// For patterns written into the program, where a failure to compile is a programming mistake: it
// prints the error and ends the process.
Regex Regex::fixed(std::string_view pattern, RegexOptions options) {
  auto compiled = compile(pattern, options);
  if (!compiled) {
    std::fprintf(stderr, "fixed pattern does not compile: %.*s: %s\n", int(pattern.size()),
                 pattern.data(), compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

const std::string& Regex::pattern() const { return impl_->pattern; }

// `start` is an offset into the whole text, so lookbehind and "^" still see what comes before it;
// passing a shortened view instead would change what matches.
std::optional<RegexMatch> Regex::run(std::string_view text, std::size_t start, bool anchored,
                                     bool whole) const {
  if (start > text.size()) return std::nullopt;
  pcre2_match_data* data = scratch_match_data(impl_->captures + 1);
  uint32_t options = 0;
  if (anchored) options |= impl_->anchor_option();
  // A whole match sets both anchors at match time, which the JIT code does not take; pcre2_match
  // then falls back to its interpreter by itself.
  if (whole) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  const auto [code, jit] = impl_->code_for_match();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                             options, data, impl_->context);
  if (rc < 0) return std::nullopt;
  RegexMatch m;
  m.subject_ = text;
  m.code_ = impl_;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  m.spans_.resize(impl_->captures + 1);
  for (std::size_t g = 0; g <= impl_->captures; ++g) {
    // rc is one more than the highest group that matched. For "(a)|(b)|(c)" on "b" it is 3: group
    // 1 is below it but unset, and group 3 is beyond it. Both keep their default span.
    if (g < static_cast<std::size_t>(rc) && ovector[2 * g] != PCRE2_UNSET) {
      m.spans_[g].begin = ovector[2 * g];
      m.spans_[g].end = ovector[2 * g + 1];
    }
  }
  return m;
}

namespace {

// The JIT entry point when the pattern has JIT code for the mode (it skips the checks of
// pcre2_match that these calls never need), else pcre2_match.
int match_with(bool jit, const pcre2_code* code, std::string_view text, std::size_t start,
               uint32_t options, pcre2_match_data* data, pcre2_match_context* context) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  if (jit && (options & PCRE2_ANCHORED) == 0)
    return pcre2_jit_match(code, subject, text.size(), start, options, data, context);
  return pcre2_match(code, subject, text.size(), start, options, data, context);
}

}  // namespace

std::optional<std::size_t> Regex::match_end_at(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  // Only the end of the whole match is wanted, so one pair is enough. A pattern with groups may
  // then return 0, meaning the pairs ran out, which is still a match; hence the test for rc < 0.
  pcre2_match_data* data = scratch_match_data(1);
  const auto [code, jit] = impl_->code_for_match();
  const int rc = match_with(jit, code, text, start, impl_->anchor_option(), data, impl_->context);
  if (rc < 0) return std::nullopt;
  return pcre2_get_ovector_pointer(data)[1];
}

// Tests the text from its first byte. For "abc", the text "ab" is a Prefix, "x" is Never, and
// "abcd" is a Match because the match need not reach the end. Soft partial matching prefers a
// complete match where there is one.
Regex::Fit Regex::prefix_fit(std::string_view text) const {
  const Impl& impl = *impl_;
  pcre2_match_data* data = scratch_match_data(1);
  const auto [code, jit] = impl.code_for_match();
  const int rc =
      match_with(jit, code, text, 0, impl.anchor_option() | PCRE2_PARTIAL_SOFT, data, impl.context);
  if (rc >= 0) return Fit::Match;
  if (rc == PCRE2_ERROR_PARTIAL) return Fit::Prefix;
  if (rc == PCRE2_ERROR_NOMATCH) return Fit::Never;
  return Fit::Unknown;
}

const std::array<bool, 256>& Regex::first_bytes() const {
  const Impl& impl = *impl_;
  // The probes below count as uses of the pattern and so also trigger its JIT compilation. That
  // runs under a different once_flag, so the nested call cannot deadlock.
  std::call_once(impl.first_bytes_once, [&] {
    for (unsigned b = 0; b < 256; ++b) {
      // A byte from 0x80 up is only a piece of a character and cannot be tried alone, so it is
      // assumed possible.
      if (b >= 0x80) {
        impl.first_bytes[b] = true;
        continue;
      }
      const char one = static_cast<char>(b);
      // Unknown counts as possible too, so callers may skip a position on false but must still run
      // the match on true. A pattern that can match the empty text, such as "a*", sets every
      // entry.
      impl.first_bytes[b] = prefix_fit(std::string_view(&one, 1)) != Fit::Never;
    }
  });
  return impl.first_bytes;
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t start) const {
  return run(text, start, false, false);
}

bool Regex::full_match(std::string_view text) const { return run(text, 0, true, true).has_value(); }

std::optional<RegexMatch> Regex::match_at(std::string_view text, std::size_t start) const {
  return run(text, start, true, false);
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  // The bound includes text.size() so that an empty match at the end is found. For "x*" on "axb"
  // the matches are empty at 0, "x" at 1, empty at 2 and empty at 3.
  while (pos <= text.size()) {
    auto m = find(text, pos);
    if (!m) break;
    const std::size_t b = m->start(), e = m->end();
    out.push_back(std::move(*m));
    if (e == b) {
      // Empty match: step over one whole character.
      if (e >= text.size()) break;
      pos = e + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = e;
    }
  }
  return out;
}

namespace {

// Appends `repl` with "$$" as a dollar sign and "$n", "${n}" and "${name}" as groups. A group that
// is unset, out of range or unknown adds nothing, and a "$" before anything else is copied.
void expand(std::string& out, const RegexMatch& m, std::string_view repl, const pcre2_code* code) {
  for (std::size_t i = 0; i < repl.size(); ++i) {
    const char c = repl[i];
    if (c != '$' || i + 1 >= repl.size()) {
      out.push_back(c);
      continue;
    }
    const char n = repl[i + 1];
    if (n == '$') {
      out.push_back('$');
      ++i;
    } else if (n >= '0' && n <= '9') {
      // All following digits belong to the number: "$12" is group 12, while "${1}2" is group 1 and
      // then a "2".
      std::size_t j = i + 1, g = 0;
      while (j < repl.size() && repl[j] >= '0' && repl[j] <= '9') g = g * 10 + (repl[j++] - '0');
      out.append(m.group(g));
      // The loop's own ++i then lands on the first character after the number.
      i = j - 1;
    } else if (n == '{') {
      const std::size_t close = repl.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is copied here; the loop copies the "{" and what
        // follows as ordinary text.
        out.push_back(c);
        continue;
      }
      const std::string_view name = repl.substr(i + 2, close - i - 2);
      bool numeric = !name.empty();
      std::size_t g = 0;
      for (char d : name) {
        if (d < '0' || d > '9')
          numeric = false;
        else
          g = g * 10 + (d - '0');
      }
      if (numeric) {
        out.append(m.group(g));
      } else {
        const int num = group_number(code, name);
        if (num >= 0) out.append(m.group(static_cast<std::size_t>(num)));
      }
      i = close;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

// Copies the text between matches and expands the replacement for each one: "a1b22" with "[0-9]+"
// and "<$0>" gives "a<1>b<22>". Inserted text is not searched again.
std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (const RegexMatch& m : find_all(text)) {
    out.append(text.substr(last, m.start() - last));
    expand(out, m, replacement, impl_->code);
    last = m.end();
  }
  out.append(text.substr(last));
  return out;
}

std::vector<std::string_view> Regex::split(std::string_view text) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for (const RegexMatch& m : find_all(text)) {
    // An empty match right where the last separator ended would only add an empty piece, so it is
    // skipped, except at the start of the text. "x*" on "axb" gives "", "a", "b" and "".
    if (m.end() == m.start() && m.start() == last && m.start() != 0) continue;
    out.push_back(text.substr(last, m.start() - last));
    last = m.end();
  }
  // The rest is added even when empty, so the result has at least one piece, and a text without a
  // match comes back whole.
  out.push_back(text.substr(last));
  return out;
}

}  // namespace tidewing
