/*
 * Accumulates request and notification counts in memory and prints them as Prometheus text.
 * Callers feed finished requests to record and run outcomes to count_notification; render prints
 * the totals together with a ProcessValues the caller supplies, such as the one
 * read_process_values gathers from /proc. One mutex guards the registry, so a render does not see
 * a half-recorded request. An exception during an update poisons the registry for good: from then
 * on it records nothing and renders an empty text.
 */
#include "serve/metrics.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tidewing::app::serve {

Histogram histogram_new(std::vector<double> bounds) {
  Histogram h;
  // The counts are sized before bounds is moved away; histogram_observe indexes both vectors with
  // the same i and relies on equal lengths.
  h.counts.assign(bounds.size(), 0);
  h.bounds = std::move(bounds);
  return h;
}

void histogram_observe(Histogram& h, double value) {
  for (std::size_t i = 0; i < h.bounds.size(); ++i)
    if (value <= h.bounds[i]) ++h.counts[i];
  // This total doubles as the +Inf bucket: a latency of 80 lies above the last bound, 75, and
  // shows up only here and in the sum.
  ++h.observations;
  h.sum += value;
}

std::string count_text(std::uint64_t count) { return fmt::format("{}.0", count); }

// Fixed format without a precision gives the shortest digits that read back to the same double:
// 0.025 stays "0.025" and 536870912 gets no exponent. The fallback runs only if the buffer is too
// small.
std::string number_text(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// The labels must be empty or end in a comma, because le is appended straight after them. For
// method="GET",view="health", the bucket lines get method="GET",view="health",le="0.01".
void histogram_write(std::string& out, std::string_view name, std::string_view labels,
                     const Histogram& h) {
  for (std::size_t i = 0; i < h.bounds.size(); ++i)
    out += fmt::format("{}_bucket{{{}le=\"{}\"}} {}\n", name, labels, number_text(h.bounds[i]),
                       count_text(h.counts[i]));
  out += fmt::format("{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels, count_text(h.observations));
  // The count and sum lines have no le label, so the trailing comma is cut off; with no labels the
  // braces go too.
  const std::string_view bare = labels.empty() ? labels : labels.substr(0, labels.size() - 1);
  const std::string braces = bare.empty() ? std::string() : fmt::format("{{{}}}", bare);
  out += fmt::format("{}_count{} {}\n", name, braces, count_text(h.observations));
  out += fmt::format("{}_sum{} {}\n", name, braces, number_text(h.sum));
}

const std::vector<double>& latency_bounds() {
  static const std::vector<double> kBounds{0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75,
                                           1,    2.5,   5,    7.5,   10,  25,   50,  75};
  return kBounds;
}

const std::vector<double>& body_size_bounds() {
  // Gives 31 bounds: 0, then the powers of two from 1 to 536870912 (2 to the 29th). The bound 0
  // makes empty bodies countable on their own.
  static const std::vector<double> kBounds = [] {
    std::vector<double> b{0};
    for (int i = 0; i <= 29; ++i) b.push_back(static_cast<double>(1u << i));
    return b;
  }();
  return kBounds;
}

// Folding unknown methods into "other" keeps clients from creating new map entries and label
// values at will. The comparison is case-sensitive, so "get" is "other". The result refers to
// static text and does not depend on the argument's lifetime.
std::string_view metrics_method(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "UPDATE"};
  for (std::string_view m : kKnown)
    if (m == method) return m;
  return "other";
}

namespace {

// The first line with the prefix decides: if no number follows it, the search ends without a
// value. A file that cannot be opened yields no lines and so no value either.
std::optional<double> first_number_after(const std::string& path, std::string_view prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream words(line.substr(prefix.size()));
    double v;
    if (words >> v) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

void counter_head(std::string& out, std::string_view name, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", name, help, name);
}

void histogram_head(std::string& out, std::string_view name, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
}

}  // namespace

// Each value is gathered on its own, so one unreadable source does not cost the others. The open
// descriptor count is not optional and stays 0 if its directory cannot be opened.
ProcessValues read_process_values() {
  ProcessValues p;
  // The kernel reports these sizes in kB, hence the factor 1024.
  if (auto kb = first_number_after("/proc/self/status", "VmSize:")) p.virtual_bytes = *kb * 1024;
  if (auto kb = first_number_after("/proc/self/status", "VmRSS:")) p.resident_bytes = *kb * 1024;
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself hold spaces or ")", so the split starts
  // after the last ")" in the text.
  if (const auto close = all.rfind(')'); close != std::string::npos) {
    // Fields counted from 1; field 3 is the first after the command name.
    std::istringstream rest(all.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    auto field = [&](std::size_t n) -> std::optional<double> {
      // Field 14 is fields[11]. The test for n below 3 comes first because the unsigned
      // subtraction would wrap around.
      if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
      double v;
      const auto& t = fields[n - 3];
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
      return v;
    };
    // User plus system time in clock ticks, taken as 100 a second: 250 and 50 ticks make 3
    // seconds. Both fields must parse, or the value stays absent.
    if (auto u = field(14), s = field(15); u && s) p.cpu_seconds = (*u + *s) / 100;
    // Field 22 is the start time in ticks since boot, so the boot time in epoch seconds is added
    // to it.
    if (auto start = field(22)) {
      if (auto boot = first_number_after("/proc/stat", "btime"))
        p.start_time = *boot + *start / 100;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    p.open_fds = n;
  }
  std::ifstream limits("/proc/self/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    // 14 is the length of "Max open files"; the next word is the soft limit. The word "unlimited"
    // does not parse as a number and leaves the value absent.
    std::istringstream words(line.substr(14));
    std::string soft;
    words >> soft;
    double v;
    auto [end, ec] = std::from_chars(soft.data(), soft.data() + soft.size(), v);
    if (ec == std::errc() && end == soft.data() + soft.size()) p.max_fds = v;
  }
  return p;
}

MetricsRegistry::MetricsRegistry() : latency_(histogram_new(latency_bounds())) {}

// All updates for one request happen under a single lock. If one throws, for example for lack of
// memory, the counters may disagree with each other, so the registry is marked poisoned instead of
// showing them.
void MetricsRegistry::record(const RequestRecord& r) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    const std::string method(metrics_method(r.method));
    ++requests_;
    ++responses_;
    ++by_method_[method];
    ++by_view_method_[{r.view, method}];
    ++by_status_[r.status];
    ++by_status_view_method_[{r.status, r.view, method}];
    histogram_observe(latency_, r.seconds);
    auto [it, fresh] = latency_by_view_method_.try_emplace({r.view, method});
    // A fresh map entry has no bounds and would count nothing into buckets, so it is replaced
    // before the first observation.
    if (fresh) it->second = histogram_new(latency_bounds());
    histogram_observe(it->second, r.seconds);
    if (!request_sizes_) request_sizes_ = histogram_new(body_size_bounds());
    histogram_observe(*request_sizes_, static_cast<double>(r.request_length));
    // A streamed response has no length: it goes into the streaming count and leaves the size
    // histogram untouched.
    if (r.response_length) {
      if (!response_sizes_) response_sizes_ = histogram_new(body_size_bounds());
      histogram_observe(*response_sizes_, static_cast<double>(*r.response_length));
    } else {
      ++streaming_;
    }
  } catch (...) {
    poisoned_ = true;
  }
}

void MetricsRegistry::count_notification(std::string_view outcome) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    ++notifications_[std::string(outcome)];
  } catch (...) {
    poisoned_ = true;
  }
}

namespace {

// The name of a request metric.
std::string http_name(std::string_view name) { return fmt::format("bellcry_django_http_{}", name); }

// The process values that could be read, each with its help and type.
void render_process(std::string& out, const ProcessValues& process) {
  auto line = [&](std::string_view n, std::string_view type, std::string_view help,
                  std::optional<double> v) {
    // An absent value leaves out its HELP and TYPE lines too, not just the sample.
    if (!v) return;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", n, help, n, type, n, number_text(*v));
  };
  line("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
       process.virtual_bytes);
  line("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       process.resident_bytes);
  line("process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds.", process.start_time);
  line("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       process.cpu_seconds);
  line("process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
  line("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.max_fds);
}

}  // namespace

// The lock is held for the whole text, so all families describe the same moment and updates wait
// meanwhile.
std::string MetricsRegistry::render(const ProcessValues& process) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return {};
  std::string out;
  render_counts(out);
  render_latency(out);
  render_body_sizes(out);
  render_process(out, process);
  counter_head(out, "bellcry_notifications_total", "Notification calls by result (tidewing).");
  for (const auto& [s, c] : notifications_)
    out += fmt::format("bellcry_notifications_total{{status=\"{}\"}} {}\n", s, count_text(c));
  return out;
}

void MetricsRegistry::render_counts(std::string& out) const {
  counter_head(out, http_name("requests_before_middlewares_total"),
               "Total count of requests before middlewares run.");
  out +=
      fmt::format("{} {}\n", http_name("requests_before_middlewares_total"), count_text(requests_));
  counter_head(out, http_name("responses_before_middlewares_total"),
               "Total count of responses before middlewares run.");
  out += fmt::format("{} {}\n", http_name("responses_before_middlewares_total"),
                     count_text(responses_));
  counter_head(out, http_name("requests_total_by_method_total"), "Count of requests by method.");
  for (const auto& [m, c] : by_method_)
    out += fmt::format("{}{{method=\"{}\"}} {}\n", http_name("requests_total_by_method_total"), m,
                       count_text(c));
  counter_head(out, http_name("requests_total_by_transport_total"),
               "Count of requests by transport.");
  // There is only the http transport, so the overall request count is reused here.
  out += fmt::format("{}{{transport=\"http\"}} {}\n",
                     http_name("requests_total_by_transport_total"), count_text(requests_));
  counter_head(out, http_name("requests_total_by_view_transport_method_total"),
               "Count of requests by view, transport, method.");
  // The key holds the view first and the method second, while the labels are printed as method,
  // transport, view; hence second before first.
  for (const auto& [vm, c] : by_view_method_)
    out += fmt::format("{}{{method=\"{}\",transport=\"http\",view=\"{}\"}} {}\n",
                       http_name("requests_total_by_view_transport_method_total"), vm.second,
                       vm.first, count_text(c));
  counter_head(out, http_name("responses_total_by_status_total"), "Count of responses by status.");
  for (const auto& [s, c] : by_status_)
    out += fmt::format("{}{{status=\"{}\"}} {}\n", http_name("responses_total_by_status_total"), s,
                       count_text(c));
  counter_head(out, http_name("responses_total_by_status_view_method_total"),
               "Count of responses by status, view, method.");
  // The tuple is status, view, method; the indices 2, 0, 1 match the printed label order.
  for (const auto& [svm, c] : by_status_view_method_)
    out += fmt::format("{}{{method=\"{}\",status=\"{}\",view=\"{}\"}} {}\n",
                       http_name("responses_total_by_status_view_method_total"), std::get<2>(svm),
                       std::get<0>(svm), std::get<1>(svm), count_text(c));
}

void MetricsRegistry::render_latency(std::string& out) const {
  const std::string all = http_name("requests_latency_including_middlewares_seconds");
  histogram_head(out, all,
                 "Histogram of requests processing time (including middleware processing time).");
  histogram_write(out, all, "", latency_);
  const std::string by_view = http_name("requests_latency_seconds_by_view_method");
  histogram_head(out, by_view, "Histogram of request processing time labelled by view.");
  // The label text ends in a comma, as histogram_write requires.
  for (const auto& [vm, h] : latency_by_view_method_)
    histogram_write(out, by_view, fmt::format("method=\"{}\",view=\"{}\",", vm.second, vm.first),
                    h);
}

// The body sizes, and the count of streamed responses, which have none.
void MetricsRegistry::render_body_sizes(std::string& out) const {
  // Stands in until a first size has been observed, so the family is printed with zero counts
  // instead of being left out.
  const Histogram empty = histogram_new(body_size_bounds());
  const std::string requests = http_name("requests_body_total_bytes");
  histogram_head(out, requests, "Histogram of requests by body size.");
  histogram_write(out, requests, "", request_sizes_ ? *request_sizes_ : empty);
  const std::string responses = http_name("responses_body_total_bytes");
  histogram_head(out, responses, "Histogram of responses by body size.");
  histogram_write(out, responses, "", response_sizes_ ? *response_sizes_ : empty);
  const std::string streaming = http_name("responses_streaming_total");
  counter_head(out, streaming, "Count of streaming responses.");
  out += fmt::format("{} {}\n", streaming, count_text(streaming_));
}

}  // namespace tidewing::app::serve
