#include "matrix_support.hpp"

#include "core/url.hpp"
#include "services/matrix/server/auth.hpp"

namespace tidewing::test::matrix {

mx::Config config_of(std::string_view url) {
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed) << url;
  if (!parsed) return {};
  auto cfg = mx::matrix_config_from_url(*parsed);
  EXPECT_TRUE(cfg) << url << ": " << (cfg ? "" : cfg.error().display());
  return cfg ? *cfg : mx::Config{};
}

std::string refusal_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return "unparsed";
  auto cfg = mx::matrix_config_from_url(*parsed);
  return cfg ? std::string() : cfg.error().display();
}

PreparedMessage message(std::string body, std::string title, BodyFormat format, bool format_unset) {
  PreparedMessage m;
  m.body = std::move(body);
  m.title = std::move(title);
  m.body_format = format;
  m.input_format = format;
  m.input_format_unset = format_unset;
  return m;
}

Frame::Frame(std::string_view url) : start_(mx::one_shot_counts()) {
  cfg = std::make_shared<const mx::Config>(config_of(url));
  store = open_store(std::nullopt, "matrix-test", platform->env_handle());
  context = std::make_unique<SendContext>(
      SendContext{asset, store, memory, {}, {}, platform->env_handle()});
  plan.platform = platform;
}

Frame::~Frame() {
  const auto now = mx::one_shot_counts();
  if constexpr (mx::detail::kCountOneShots) {
    EXPECT_EQ(now.made - start_.made, now.called - start_.called)
        << "a continuation was not called";
    EXPECT_EQ(now.dropped, start_.dropped) << "a continuation was dropped uncalled";
    EXPECT_EQ(now.misfired, start_.misfired) << "a continuation was called twice";
  }
}

mx::MatrixSession Frame::session(std::optional<std::string> token) {
  mx::MatrixSession s = mx::load_matrix_session(cfg, store, platform->env_handle(), memory);
  s.context = context.get();
  if (token) s.access_token = std::move(token);
  return s;
}

bool Frame::run(PlanStep step) {
  WarningsScope installed(warnings);
  return run_sync(run_plan_step(plan, std::nullopt, std::move(step)));
}

mx::MatrixContinuation Frame::keep() {
  return [this](mx::MatrixSession s, mx::MatrixResponse r) {
    got = std::move(r);
    got_session = std::move(s);
    return PlanStep::done();
  };
}

}  // namespace tidewing::test::matrix
