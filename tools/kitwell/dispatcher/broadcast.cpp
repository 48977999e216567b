// Broadcast: one message to every slot, and the command that asks the local
// dispatcher to send it.
#include "dispatcher/dispatcher.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;

HttpAnswer Dispatcher::handleBroadcast(const HttpServerRequest& req) {
  // A broadcast reaches every slot as work: only the dispatcher's own host
  // (the broadcast command) may send one.
  if (!req.fromLoopback()) return HttpAnswer::text(403, "broadcast is accepted from loopback only");
  auto payload = buildBroadcastPayload(req.body);
  if (!payload) return HttpAnswer::text(400, payload.error().message());
  std::vector<SlotConfig> targets;
  {
    platform::MutexLock lock(mu_);
    for (const auto& [name, s] : table_.slots()) targets.push_back(s.config);
  }
  int sent = 0;
  int failed = 0;
  for (const auto& slot : targets) {
    if (auto st = postToSlot(slot, *payload); !st) {
      logf("dispatcher: broadcast to slot {} failed: {}", slot.name, st.error().message());
      ++failed;
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  HttpAnswer answer;
  answer.contentType = "application/json";
  answer.body = fmt::format("{{\"failed\":{},\"sent\":{}}}\n", failed, sent);
  return answer;
}

Status runDispatcherBroadcast(int port, std::string_view event, std::string_view message,
                              std::ostream& out) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/broadcast", port);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = buildBroadcastCommandPayload(event, message);
  auto resp = platform::httpSend(req);
  if (!resp) return platform::fail(platform::wrap("posting to dispatcher", resp.error()));
  auto body = platform::trimSpace(resp->body);
  if (resp->status >= 300) {
    return platform::failf("dispatcher returned HTTP {}: {}", resp->status, body);
  }
  out << body << "\n";
  return {};
}

}  // namespace tolvo
