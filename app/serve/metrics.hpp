// The server's metrics registry and its Prometheus text (exposition format 0.0.4): request
// and response counts by method, view and status, latency and body-size histograms, process
// values from /proc, and notification runs by outcome.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tidewing::app::serve {

struct Histogram {
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;  // cumulative, one per bound
  std::uint64_t observations = 0;
  double sum = 0;
};

Histogram histogram_new(std::vector<double> bounds);
void histogram_observe(Histogram& histogram, double value);
// The sample lines; `labels` is a prefix such as method="GET",view="health",
void histogram_write(std::string& out, std::string_view name, std::string_view labels,
                     const Histogram& histogram);
const std::vector<double>& latency_bounds();
const std::vector<double>& body_size_bounds();

// Counts written as "7.0"; other numbers in their shortest decimal form without exponent.
std::string count_text(std::uint64_t count);
std::string number_text(double value);

// The method name counted in the maps: one of the ten known methods, else "other".
std::string_view metrics_method(std::string_view method);

inline constexpr std::string_view kUnnamedView = "<unnamed view>";

struct RequestRecord {
  std::string view;  // kUnnamedView when no route was reached
  std::string method;
  std::uint16_t status = 0;
  double seconds = 0;
  std::uint64_t request_length = 0;
  std::optional<std::uint64_t> response_length;  // none: streamed
};

// The values read from /proc (each absent when it could not be determined).
struct ProcessValues {
  std::optional<double> virtual_bytes, resident_bytes, start_time, cpu_seconds, max_fds;
  double open_fds = 0;
};
ProcessValues read_process_values();

class MetricsRegistry {
 public:
  MetricsRegistry();
  void record(const RequestRecord& record);
  void count_notification(std::string_view outcome);
  // The whole text; empty when an earlier update failed half-way.
  std::string render(const ProcessValues& process) const;

 private:
  // The parts of the text in their order, under the lock.
  void render_counts(std::string& out) const;
  void render_latency(std::string& out) const;
  void render_body_sizes(std::string& out) const;

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::uint64_t requests_ = 0, responses_ = 0, streaming_ = 0;
  std::map<std::string, std::uint64_t> by_method_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> by_view_method_;
  std::map<std::uint16_t, std::uint64_t> by_status_;
  std::map<std::tuple<std::uint16_t, std::string, std::string>, std::uint64_t>
      by_status_view_method_;
  Histogram latency_;
  std::map<std::pair<std::string, std::string>, Histogram> latency_by_view_method_;
  std::optional<Histogram> request_sizes_, response_sizes_;
  std::map<std::string, std::uint64_t> notifications_;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tidewing::app::serve
