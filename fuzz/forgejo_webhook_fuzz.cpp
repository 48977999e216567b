// The forge's webhook deliveries once their signature holds: the event type
// header, the encoding and the JSON, which a forge (or whoever holds the
// secret) chooses. Input: event type, NUL, "form" or anything else, NUL,
// delivery id, NUL, the JSON.
#include "dispatcher/forgejo_webhook.hpp"
#include "fuzz_input.hpp"
#include "platform/hmac.hpp"
#include "platform/url.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  using Kind = WebhookDelivery::Kind;
  constexpr std::string_view kSecret = "fuzz-secret";
  // Remembers at most its fixed number of ids, whatever the run feeds it.
  static ForgejoWebhook hook(std::string(kSecret), {.label = "agent", .assignee = "bot"});

  auto fields = fuzz::splitFields(fuzz::asText(data, size), 4);
  const std::string json(fields[3]);
  platform::HttpServerRequest req;
  const bool form = fields[1] == "form";
  req.headers = {{"Content-Type", form ? "application/x-www-form-urlencoded" : "application/json"},
                 {"X-Forgejo-Event-Type", std::string(fields[0])},
                 {"X-Forgejo-Delivery", std::string(fields[2])}};
  req.body = form ? "payload=" + platform::queryEscape(json) : json;

  req.headers.emplace_back("X-Forgejo-Signature", platform::hmacSha256Hex("other", json));
  if (hook.read(req).kind != Kind::BadSignature) fuzz::violated("another secret was accepted");

  req.headers.back().second = platform::hmacSha256Hex(kSecret, json);
  const WebhookDelivery d = hook.read(req);
  switch (d.kind) {
    case Kind::BadSignature:
      fuzz::violated("the right signature was refused");
    case Kind::Repeated:
    case Kind::Ignored:
    case Kind::Malformed:
      if (!(d.evt == WakeupEvent{}) || !d.intent.empty()) fuzz::violated("a partial event");
      break;
    case Kind::Comment:
    case Kind::PullRequestClosed:
    case Kind::Trigger:
      if (d.evt.repo.empty() || d.evt.issue < 1) fuzz::violated("an event without its issue");
      if (d.kind == Kind::Trigger && !d.intent.starts_with(d.evt.title)) {
        fuzz::violated("a trigger's intent without its title");
      }
      break;
    case Kind::Review:
      if (d.evt.repo.empty() || d.evt.issue < 1)
        fuzz::violated("a review without its pull request");
      if (d.evt.user.empty()) fuzz::violated("a review without its reviewer");
      break;
  }
  return 0;
}
