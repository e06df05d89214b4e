// The e-mail kinds' CPU work: writing one message with a 10 MiB attachment, signing SES/SNS
// requests of 1 KiB, and building the signed SES form body of a 10 MiB attachment. The Python
// references these are compared with run in bench/email_bench.sh.
#include <benchmark/benchmark.h>

#include <string>

#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/plan.hpp"
#include "core/url.hpp"
#include "services/common/aws.hpp"
#include "services/email/email.hpp"
#include "services/email/sendgrid.hpp"
#include "services/email/ses.hpp"

namespace tw = tidewing;
using namespace tw::services;

namespace {

std::string pseudo_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

const tw::Attachment& ten_mib() {
  static const tw::Attachment a = tw::attachment_from_parts("data.bin", "application/octet-stream",
                                                            pseudo_random_bytes(10 << 20));
  return a;
}

tw::PreparedMessage message_with(const tw::Attachment& attachment) {
  tw::PreparedMessage m;
  m.title = "Nightly backup";
  m.body = "The backup finished.\nSee the attached archive.";
  m.attachments = std::span(&attachment, 1);
  return m;
}

void BM_WriteMessage10MiB(benchmark::State& state) {
  auto url = tw::parse_url("mailto://ops:pw@example.org/to@example.org");
  auto email = parse_mail_url(*url, email_details, MailFlavor::Email);
  tw::Asset asset;
  asset.app_id = "Tidewing";
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env(), nullptr};
  const auto message = message_with(ten_mib());
  for (auto _ : state) {
    auto built = build_email_message(*email, message, context);
    benchmark::DoNotOptimize(built->messages[0].content.data());
  }
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}
BENCHMARK(BM_WriteMessage10MiB)->Unit(benchmark::kMillisecond);

void BM_SigV4Sign1KiB(benchmark::State& state) {
  const std::string body = "Action=SendRawEmail&RawMessage.Data=" + std::string(1024 - 36, 'A');
  const AwsSigningInput input{"AKIDEXAMPLE",
                              "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                              "us-east-1",
                              "ses",
                              "email.us-east-1.amazonaws.com",
                              std::nullopt};
  std::int64_t t = 1704164645;
  for (auto _ : state) {
    auto headers = aws_sigv4_sign(input, body, t++);
    benchmark::DoNotOptimize(headers.back().second.data());
  }
}
BENCHMARK(BM_SigV4Sign1KiB);

void BM_SesSignedBody10MiB(benchmark::State& state) {
  auto ses =
      parse_ses_url(*tw::parse_url("ses://ops@example.org/AKID/secret/us-east-1/to@example.org"));
  tw::Asset asset;
  asset.app_id = "Tidewing";
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env(), nullptr};
  const auto message = message_with(ten_mib());
  for (auto _ : state) {
    auto plan = ses->build_plan(message, context);
    auto& labelled = *plan.as<tw::plan::All>()->steps[0].as<tw::plan::Labelled>();
    auto step = labelled.inner->as<tw::plan::Deferred>()->next();
    benchmark::DoNotOptimize(step.as<tw::plan::Request>()->prepared.request.body.get());
  }
}
BENCHMARK(BM_SesSignedBody10MiB)->Unit(benchmark::kMillisecond);

void BM_SendGridBody10MiB(benchmark::State& state) {
  auto url = tw::parse_url("sendgrid://SG.key:ops@example.org/to@example.org");
  auto service = sendgrid_details.constructor(*url);
  const auto& sendgrid = static_cast<const SendGrid&>(**service);
  tw::Asset asset;
  asset.app_id = "Tidewing";
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env(), nullptr};
  const auto message = message_with(ten_mib());
  for (auto _ : state) {
    auto plan = sendgrid.build_plan(message, context);
    auto& labelled = *plan.as<tw::plan::All>()->steps[0].as<tw::plan::Labelled>();
    benchmark::DoNotOptimize(labelled.inner->as<tw::plan::Request>()->prepared.request.body.get());
  }
}
BENCHMARK(BM_SendGridBody10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
