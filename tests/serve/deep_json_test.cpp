// Bodies nested far deeper than any real payload, against a running server: refused as
// unreadable JSON, and the server answers the next request.
#include <gtest/gtest.h>

#include "server_harness.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing::test {
namespace deep_json_test {

// The server must answer 400 for each body and go on running. A parser that called itself once per
// level could use up the stack and end the process, which the status request after each row would
// show.
TEST(ServerDeepJson, DeepBodiesAreRefusedAndTheServerGoesOn) {
  Server s({"--storage-mode", "memory"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string urls = R"("urls":"json://127.0.0.1:9/x")";
  const std::string attach = s.dir.file("attach.json"), mapped = s.dir.file("mapped.json");
  const std::size_t n = 150'000, m = 1'000'000;
  write_file(attach, "{\"body\":\"b\"," + urls + ",\"attach\":" + std::string(n, '[') +
                         std::string(n, ']') + "}");
  std::string deep;
  // Each level costs six bytes, five for the opening {"a": and one for its closing brace, and the
  // 16 spare bytes hold the innermost "b".
  deep.reserve(6 * m + 16);
  for (std::size_t i = 0; i < m; ++i) deep += "{\"a\":";
  deep += "\"b\"" + std::string(m, '}');
  write_file(mapped, "{" + urls + ",\"a\":" + deep + "}");
  // Stores a configuration under k first, so that the /notify/k row names a key that exists.
  ASSERT_EQ(curl("-X POST -d 'urls=json://127.0.0.1:9/x' " + s.url("/add/k")).status, 200);

  // The body goes through a file because megabytes of text do not fit in a command-line argument.
  const std::string post = "-X POST -H 'Content-Type: application/json' --data-binary @";
  const struct {
    std::string file, path;
  } rows[] = {
      {attach, "/notify"},
      {attach, "/notify/k"},
      {mapped, "/notify?:a.a.a=body"},
  };
  for (const auto& row : rows) {
    const Reply r = curl(post + row.file + " " + s.url(row.path));
    EXPECT_EQ(r.status, 400) << row.path;
    EXPECT_EQ(r.body, R"({"error":"Invalid JSON Payload provided"})") << row.path;
    EXPECT_EQ(curl(s.url("/status")).status, 200) << row.path;
  }
}

}  // namespace deep_json_test
}  // namespace tidewing::test
