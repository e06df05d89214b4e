// The JSON message templates the chat services share: where a template comes from, what the
// engine must load for it, its text at send time and the filling of its placeholders.
#include "services/common/chat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "core/asset.hpp"
#include "core/prepared.hpp"

namespace templates_test {

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

struct SourceCase {
  std::string_view value;
  std::optional<std::string_view> file;    // expected File path
  std::optional<std::string_view> remote;  // expected Remote URL
};

TEST(ChatTemplateSource, ParsesPathsFileAndWebUrls) {
  const SourceCase cases[] = {
      {"FILE:///tmp/a%20b.json?v=2", "/tmp/a b.json", {}},
      {" FILE:///tmp/a%20b.json", {}, {}},  // no white space before file://
      {"file://", {}, {}},
      {"file://?x=1", {}, {}},
      {"  https://example.invalid/t.json \n", {}, "https://example.invalid/t.json"},
      {"HTTP://example.invalid/t", {}, "HTTP://example.invalid/t"},
      {"ftp://example.invalid/t.json", {}, {}},
      {"gopher://x", {}, {}},
      {"template.json", "template.json", {}},
      {"C:\\temp\\a.json", "C:\\temp\\a.json", {}},
      {" /tmp/spaced ", " /tmp/spaced ", {}},  // a plain path is kept as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto source = sv::parse_template_source(c.value);
    if (!c.file && !c.remote) {
      EXPECT_FALSE(source);
      continue;
    }
    ASSERT_TRUE(source);
    if (c.file) {
      const auto* file = std::get_if<sv::TemplateSource::File>(&source->where);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->path, *c.file);
    } else {
      const auto* remote = std::get_if<sv::TemplateSource::Remote>(&source->where);
      ASSERT_TRUE(remote);
      EXPECT_EQ(remote->url, *c.remote);
      EXPECT_FALSE(remote->cache->text);
    }
    EXPECT_EQ(source->debug().find("tmp"), std::string::npos) << "the option is secret";
  }
}

// A send context over hand-made loaded files and fetch results.
struct Loaded {
  tw::Asset asset = tw::default_asset();
  std::vector<tw::LoadedFile> files;
  std::vector<tw::FetchedResource> fetches;

  void file(const std::string& path, const std::string& bytes) {
    files.emplace_back(tw::fileop::Probe{path},
                       tw::FileOutcome{tw::fileoutcome::Probe{tw::FileInfo{bytes.size(), true}}});
    files.emplace_back(tw::fileop::Read{path, 0}, tw::FileOutcome{tw::fileoutcome::Bytes{bytes}});
  }
  void fetched(const std::string& url, tw::Result<tw::HttpResponse> answer) {
    fetches.emplace_back(tw::new_request(tw::HttpMethod::Get, url), std::move(answer));
  }
  tw::SendContext context() const {
    return tw::SendContext{asset, nullptr, nullptr, files, fetches, tw::system_env()};
  }
};

tw::HttpResponse answer(std::uint16_t status, std::string body) {
  tw::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ChatTemplateLoad, FileLimitsAndReasons) {
  Loaded loaded;
  loaded.file("/t/exact.json", std::string(35000, 'x'));
  loaded.file("/t/over.json", std::string(35001, 'x'));
  loaded.file("/t/bad.json", "{\"a\": \"\xff\xfe\"}");
  // Probed but the read failed.
  loaded.files.emplace_back(tw::fileop::Probe{"/t/unread.json"},
                            tw::FileOutcome{tw::fileoutcome::Probe{tw::FileInfo{3, true}}});
  loaded.files.emplace_back(
      tw::fileop::Read{"/t/unread.json", 0},
      tw::Result<tw::FileOutcome>(std::unexpect, tw::NotifyError::service("EIO")));
  const auto context = loaded.context();
  const auto load = [&](std::string path) {
    return sv::load_template_text(context, sv::TemplateSource{sv::TemplateSource::File{path}});
  };
  ASSERT_TRUE(load("/t/exact.json"));
  EXPECT_EQ(load("/t/exact.json")->size(), 35000u);
  EXPECT_EQ(load("/t/over.json").error(), "could not be accessed");
  EXPECT_EQ(load("/t/missing.json").error(), "could not be accessed");
  EXPECT_EQ(load("/t/bad.json").error(), "could not be read");
  EXPECT_EQ(load("/t/unread.json").error(), "could not be read");
}

TEST(ChatTemplateLoad, RemoteReasonsAndTheSharedCache) {
  const std::string url = "https://example.invalid/t.json";
  auto source = sv::parse_template_source(url);
  ASSERT_TRUE(source);
  const auto& cache = std::get<sv::TemplateSource::Remote>(source->where).cache;
  const tw::Asset asset = tw::default_asset();

  // The fetch the engine runs before planning: a GET with the agent and the template limit.
  auto fetches = sv::template_remote_fetches(asset, source);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].method, tw::HttpMethod::Get);
  EXPECT_EQ(fetches[0].url, url);
  EXPECT_EQ(fetches[0].body_limit, 35000u);
  ASSERT_EQ(fetches[0].headers.size(), 1u);
  EXPECT_EQ(fetches[0].headers[0], tw::Header("User-Agent", "Tidewing"));

  struct Case {
    std::optional<tw::Result<tw::HttpResponse>> fetched;
    std::string_view reason;
  };
  const Case failures[] = {
      {std::nullopt, "was not fetched"},
      {tw::Result<tw::HttpResponse>(std::unexpect, tw::NotifyError::transient("too large")),
       "could not be downloaded"},
      {answer(404, "{}"), "was refused"},
      {answer(200, "\xc3\x28"), "could not be read"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.reason);
    Loaded loaded;
    if (c.fetched) loaded.fetched(url, *c.fetched);
    EXPECT_EQ(sv::load_template_text(loaded.context(), *source).error(), c.reason);
    EXPECT_FALSE(cache->text) << "a failed load leaves the slot empty";
  }

  Loaded ok;
  ok.fetched(url, answer(200, "{\"blocks\": []}"));
  EXPECT_EQ(sv::load_template_text(ok.context(), *source).value(), "{\"blocks\": []}");
  // Every copy of the record sees the filled slot: no further fetch, and no fetch result needed.
  const auto copy = *source;
  EXPECT_TRUE(sv::template_remote_fetches(asset, copy).empty());
  EXPECT_EQ(sv::load_template_text(Loaded{}.context(), copy).value(), "{\"blocks\": []}");
}

TEST(ChatTemplateTokens, FillsPlaceholdersAsJsonStringInsides) {
  struct Case {
    std::string_view text;
    sv::TemplateTokens tokens;
    std::optional<std::string_view> filled;
  };
  const Case cases[] = {
      {"{{app_body}}", {}, "{{app_body}}"},
      {"[{{ team }}]", {{"team", "a"}, {"team", "b"}}, "[b]"},
      {"{{a.b}} {{aXb}}", {{"a.b", "v"}}, "v {{aXb}}"},
      {"{{ App_Body }}", {{"app_body", "x"}}, std::nullopt},
      {"\"{{v}}\"", {{"v", "q\" b\\ t\t n\n"}}, R"("q\" b\\ t\t n\n")"},
      {"{{\n\t v \r\n}}|{{v}}", {{"v", "1"}}, "1|1"},
      {"{{ unknown }} {{v}}", {{"v", "é"}}, "{{ unknown }} é"},
      {"{{(x)}} {{x}}", {{"(x)", "p"}, {"x", "q"}}, "p q"},
      {"{{v}}", {{"v", std::string("\x01", 1)}}, "\\u0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sv::apply_template_tokens(c.text, c.tokens), c.filled);
  }
}

TEST(ChatTemplateTokens, BuiltinsComeLastAndWin) {
  tw::PreparedMessage message;
  message.title = "T";
  message.body = "B";
  message.notify_type = tw::NotifyType::Warning;
  const tw::Asset asset = tw::default_asset();
  const auto values = sv::builtin_token_values(message, asset, std::nullopt);
  const auto tokens =
      sv::with_builtin_tokens({{"team", "ops"}, {"app_title", "mine"}, {"app_body", "x"}}, values);
  const sv::TemplateTokens expected = {
      {"team", "ops"},          {"app_body", "B"},
      {"app_title", "T"},       {"app_type", "warning"},
      {"app_id", "Tidewing"},   {"app_desc", "Tidewing Notifications"},
      {"app_color", "#CACF29"}, {"app_color_hex", "#CACF29"},
      {"app_image_url", ""},    {"app_url", std::string(tw::kProjectUrl)},
  };
  EXPECT_EQ(tokens, expected);
  EXPECT_EQ(sv::apply_template_tokens("{{app_title}}/{{team}}", tokens), "T/ops");
}

}  // namespace

}  // namespace templates_test
