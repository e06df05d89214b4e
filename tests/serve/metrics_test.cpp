// The metrics text: a fresh registry, counted requests and notifications in their orders,
// the histogram rules, number formats, and the text checked by Python's prometheus_client
// parser, and by promtool when it is installed.
#include <gtest/gtest.h>

#include <fstream>

#include "serve/metrics.hpp"
#include "shell.hpp"

namespace tidewing::app::serve {
namespace metrics_test {

// Fills a metrics registry by hand, renders it to text and checks single lines, their order, and
// that outside parsers accept the result. The match covers a whole line, so a sample cannot pass
// as part of a longer one; starts_with covers the first line, which has no newline before it. A
// last line is found only if it ends in a newline. Each test that renders builds its own registry,
// so no counts carry over.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

TEST(Metrics, NumberFormats) {
  // Counts carry a trailing .0 while number_text prints whole numbers bare, so one text holds both
  // 0.0 samples and a latency sum of plain 0.
  EXPECT_EQ(count_text(7), "7.0");
  EXPECT_EQ(number_text(0.025), "0.025");
  EXPECT_EQ(number_text(1), "1");
  EXPECT_EQ(number_text(536870912), "536870912");
  EXPECT_EQ(number_text(0.3), "0.3");
  // Small and large values alike are written out in decimal digits, without an exponent.
  EXPECT_EQ(number_text(0.00001), "0.00001");
  EXPECT_EQ(number_text(1e20), "100000000000000000000");
}

TEST(Metrics, FreshRegistry) {
  MetricsRegistry r;
  const std::string text = r.render(ProcessValues{});
  EXPECT_TRUE(has_line(text, "bellcry_django_http_requests_before_middlewares_total 0.0"));
  EXPECT_TRUE(
      has_line(text, "bellcry_django_http_requests_latency_including_middlewares_seconds_sum 0"));
  EXPECT_TRUE(
      has_line(text, "bellcry_django_http_requests_body_total_bytes_bucket{le=\"536870912\"} 0.0"));
  // With no notification counted, the last family is just its HELP and TYPE lines, whereas
  // unlabelled counters already show 0.0.
  EXPECT_TRUE(
      text.ends_with("# HELP bellcry_notifications_total Notification calls by result "
                     "(tidewing).\n# TYPE bellcry_notifications_total counter\n"));
  EXPECT_EQ(text.find("method="), std::string::npos);
}

TEST(Metrics, CountsInOrder) {
  MetricsRegistry r;
  r.record({"health", "GET", 200, 0.25, 0, 2});
  r.record({std::string(kUnnamedView), "GET", 404, 0.001, 5, 0});
  // BREW is counted under the method label "other", and the missing response size is what makes
  // this the one streaming response.
  r.record({"health", "BREW", 405, 0.3, 0, std::nullopt});
  r.count_notification("success");
  r.count_notification("nomatch");
  const std::string text = r.render(ProcessValues{});
  // Buckets are cumulative and include their bound: 0.25 seconds counts in le="0.25" but not in
  // le="0.1". Body sizes 0, 5 and 0 give 2 at le="0", still 2 at le="4", and 3 at le="8".
  for (const char* line : {
           "bellcry_django_http_requests_total_by_method_total{method=\"GET\"} 2.0",
           "bellcry_django_http_requests_total_by_method_total{method=\"other\"} 1.0",
           "bellcry_django_http_requests_total_by_view_transport_method_total{method=\"GET\","
           "transport=\"http\",view=\"<unnamed view>\"} 1.0",
           "bellcry_django_http_responses_total_by_status_view_method_total{method=\"GET\",status="
           "\"200\",view=\"health\"} 1.0",
           "bellcry_django_http_requests_latency_seconds_by_view_method_bucket{method=\"GET\",view="
           "\"health\",le=\"0.25\"} 1.0",
           "bellcry_django_http_requests_latency_seconds_by_view_method_bucket{method=\"GET\",view="
           "\"health\",le=\"0.1\"} 0.0",
           "bellcry_django_http_requests_latency_seconds_by_view_method_count{method=\"GET\",view="
           "\"health\"} 1.0",
           "bellcry_django_http_requests_body_total_bytes_bucket{le=\"0\"} 2.0",
           "bellcry_django_http_requests_body_total_bytes_bucket{le=\"4\"} 2.0",
           "bellcry_django_http_requests_body_total_bytes_bucket{le=\"8\"} 3.0",
           "bellcry_django_http_responses_streaming_total 1.0",
       })
    EXPECT_TRUE(has_line(text, line)) << line;
  // Status order is numeric, views sort "<unnamed view>" before "health".
  EXPECT_LT(text.find("status=\"200\"}"), text.find("status=\"404\"}"));
  // Results are sorted by label, not by arrival: success was counted first but nomatch comes
  // first.
  EXPECT_LT(text.find("{status=\"nomatch\"} 1.0"), text.find("{status=\"success\"} 1.0"));
  EXPECT_LT(text.find("view=\"<unnamed view>\"} 1.0"), text.find("view=\"health\"} 1.0"));
}

TEST(Metrics, ExternalParsersAcceptTheText) {
  MetricsRegistry r;
  r.record({"health", "GET", 200, 0.02, 0, 2});
  r.count_notification("partial");
  const std::string text = r.render(read_process_values());
  // The leading newline and trailing space match the sample line itself, not the HELP or TYPE line
  // that also holds the name.
  for (const char* sample : {"\nprocess_open_fds ", "\nprocess_resident_memory_bytes ",
                             "\nprocess_start_time_seconds ", "\nprocess_max_fds "})
    EXPECT_NE(text.find(sample), std::string::npos) << sample;
  const std::string path = ::testing::TempDir() + "/metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the commands below read it.
  std::ofstream(path) << text;
  if (!test::command_output("command -v promtool").empty()) {
    EXPECT_EQ(test::command_line("promtool check metrics < " + path + " 2>&1; echo rc=$?"), "rc=0");
  }
  const std::string parsed = test::command_line(
      "/usr/bin/python3 -c \"import sys\ntry:\n from prometheus_client.parser import "
      "text_string_to_metric_families as f\nexcept ImportError:\n print('absent'); sys.exit()\n"
      "print(sum(len(m.samples) for m in f(open(sys.argv[1]).read())))\" " +
      path);
  // Must come before std::stoi, which would throw on "absent". Unlike promtool, the Python parser
  // is required.
  ASSERT_NE(parsed, "absent") << "python3-prometheus-client is not installed";
  EXPECT_GT(std::stoi(parsed), 50) << parsed;
}

}  // namespace metrics_test
}  // namespace tidewing::app::serve
