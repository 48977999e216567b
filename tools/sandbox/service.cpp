#include "service.hpp"

#include "platform/quote.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tolvo::sandbox {

using platform::HttpAnswer;
using platform::HttpServerRequest;

namespace {

constexpr std::size_t kMaxBody = 1024 * 1024;

// Log lines quote outside text so a comment body or URL cannot forge a line.
std::string q(std::string_view text) { return platform::quote(text); }

HttpAnswer jsonAnswer(int status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.contentType = "application/json";
  answer.body = std::move(body) + "\n";
  return answer;
}

std::string describe(const Registration& r) {
  return fmt::format("repo={} issue={} branch={} url={}", r.repo, r.issue, q(r.branch), q(r.url));
}

}  // namespace

Service::Service(ServiceOptions options, platform::HttpClient& client, LogLine log)
    : options_(options), client_(client), log_(std::move(log)) {}

void Service::addRoutes(platform::HttpServer& server) {
  server.route("/healthz",
               {.methods = {},
                .methodNotAllowedText = "method not allowed",
                .body = platform::BodyLimit::refuse(kMaxBody),
                .handler = [](const HttpServerRequest&) { return HttpAnswer::text(200, "ok"); }});
  server.route("/register",
               {.methods = {"GET", "POST", "DELETE"},
                .methodNotAllowedText = "method not allowed",
                .body = platform::BodyLimit::refuse(kMaxBody),
                .handler = [this](const HttpServerRequest& r) { return handleRegister(r); }});
  server.route("/events",
               {.methods = {"POST"},
                .methodNotAllowedText = "method not allowed",
                .body = platform::BodyLimit::refuse(kMaxBody),
                .handler = [this](const HttpServerRequest& r) { return handleEvents(r); }});
  server.fallback({.methods = {},
                   .methodNotAllowedText = "method not allowed",
                   .body = platform::BodyLimit::refuse(kMaxBody),
                   .handler = [this](const HttpServerRequest& r) { return handleComments(r); }});
}

HttpAnswer Service::handleRegister(const HttpServerRequest& request) {
  if (request.method == "GET") {
    std::string list = "[";
    for (const auto& r : registry_.all()) {
      if (list.size() > 1) list += ",";
      list += registrationJSON(r);
    }
    return jsonAnswer(200, list + "]");
  }
  auto registration = parseRegistration(request.body);
  if (!registration) {
    log_(fmt::format("relay: refused {} /register: {}", request.method,
                     registration.error().message()));
    return HttpAnswer::text(400, "invalid registration: " + registration.error().message());
  }
  if (request.method == "POST") {
    bool added = registry_.add(*registration);
    log_(fmt::format("relay: {} {}", added ? "registered" : "refreshed", describe(*registration)));
    return jsonAnswer(200, registrationJSON(*registration));
  }
  if (!registry_.remove(*registration)) {
    log_(fmt::format("relay: deregister of unknown registration {}", describe(*registration)));
    return HttpAnswer::text(404, "no such registration");
  }
  log_(fmt::format("relay: deregistered {}", describe(*registration)));
  return HttpAnswer::empty(200);
}

HttpAnswer Service::handleEvents(const HttpServerRequest& request) {
  auto event = parseEventRoute(request.body);
  if (!event) return HttpAnswer::text(400, "invalid event: " + event.error().message());
  log_(fmt::format("relay: event {} repo={} issue={} branch={}", q(event->type), event->repo,
                   event->issue, q(event->branch)));
  auto deliveries = deliver(*event, request.body);
  nlohmann::ordered_json answer;
  answer["event"] = event->type;
  answer["deliveries"] = nlohmann::json::array();
  int failed = 0;
  for (const auto& d : deliveries) {
    nlohmann::ordered_json item;
    item["url"] = d.url;
    item["sent_to"] = d.sentTo;
    item["status"] = d.status;
    if (!d.error.empty()) item["error"] = d.error;
    answer["deliveries"].push_back(std::move(item));
    if (!d.error.empty() || d.status >= 300) ++failed;
  }
  answer["failed"] = failed;
  return jsonAnswer(200, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<Delivery> Service::deliver(const EventRoute& event, const std::string& body) {
  auto targets = registry_.matching(event);
  if (targets.empty())
    log_(fmt::format("relay: no registration matches {} of {}", q(event.type), event.repo));
  std::vector<Delivery> out(targets.size());
  std::vector<std::jthread> workers;
  workers.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    workers.emplace_back([&, i] { out[i] = deliverOne(targets[i], body); });
  }
  workers.clear();  // joins
  return out;
}

Delivery Service::deliverOne(const Registration& registration, const std::string& body) {
  Delivery d;
  d.url = registration.url;
  d.sentTo = registration.url;
  if (options_.deliverToLoopback) {
    auto local = loopbackURL(registration.url);
    if (!local) {
      d.error = local.error().message();
      log_(fmt::format("relay: delivery to {} failed: {}", q(d.url), d.error));
      return d;
    }
    d.sentTo = *local;
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = d.sentTo;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.timeout = options_.deliveryTimeout;
  auto start = std::chrono::steady_clock::now();
  auto answer = client_.send(request);
  d.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (!answer) {
    d.error = answer.error().message();
    log_(fmt::format("relay: delivery to {} via {} failed after {} ms: {}", q(d.url), q(d.sentTo),
                     d.elapsed.count(), d.error));
    return d;
  }
  d.status = answer->status;
  log_(fmt::format("relay: delivered to {} via {}: HTTP {} ({} ms)", q(d.url), q(d.sentTo),
                   d.status, d.elapsed.count()));
  return d;
}

HttpAnswer Service::handleComments(const HttpServerRequest& request) {
  auto where = parseCommentsPath(request.path);
  if (!where) return HttpAnswer::text(404, "404 page not found");
  if (request.method == "GET") {
    std::string list = "[";
    for (const auto& c : comments_.list(*where)) {
      if (list.size() > 1) list += ",";
      list += commentJSON(c);
    }
    return jsonAnswer(200, list + "]");
  }
  if (request.method != "POST") return HttpAnswer::text(405, "method not allowed");
  auto token = tokenFromAuthorization(request.header("Authorization"));
  if (token.empty()) return HttpAnswer::text(401, "token is required");
  auto object = nlohmann::json::parse(request.body, nullptr, false);
  auto body = object.is_object() ? object.find("body") : object.end();
  if (!object.is_object() || body == object.end() || !body->is_string() ||
      body->get_ref<const std::string&>().empty()) {
    return HttpAnswer::text(422, "\"body\" must be a non-empty string");
  }
  auto comment = comments_.add(*where, body->get<std::string>(), tokenFingerprint(token));
  log_(fmt::format("forge: comment #{} on {}#{} by token {}: {}", comment.id, where->repo,
                   where->issue, comment.tokenFingerprint, q(comment.body)));
  return jsonAnswer(201, commentJSON(comment));
}

}  // namespace tolvo::sandbox
