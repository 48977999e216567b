#include "service.hpp"

#include "platform/quote.hpp"
#include "platform/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <thread>
#include <variant>

namespace tolvo::sandbox {

using platform::HttpAnswer;
using platform::HttpServerRequest;

namespace {

// Every route, the fallback included, refuses a body above this: 1024 * 1024 = 1048576 bytes.
constexpr std::size_t kMaxBody = 1024 * 1024;

// Log lines quote outside text so a comment body or URL cannot forge a line.
std::string q(std::string_view text) { return platform::quote(text); }

// The status passes through unchanged; the body gets a trailing line break so every JSON answer
// ends in one.
HttpAnswer jsonAnswer(int status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.contentType = "application/json";
  answer.body = std::move(body) + "\n";
  return answer;
}

// A query parameter as a whole number; `fallback` when absent or not one.
int queryInt(const HttpServerRequest& request, std::string_view name, int fallback) {
  auto text = platform::formValue(request.query, name);
  int value = 0;
  if (!text) return fallback;
  // The whole text must be consumed: "12" gives 12, while "12x" stops early so `end` differs and
  // `fallback` is returned; "-3" parses to -3, and a number out of int range fails with
  // result_out_of_range and also yields `fallback`.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc() && end == text->data() + text->size() ? value : fallback;
}

// Log form of a hook: never its secret.
std::string describe(const Hook& h) {
  std::string events;
  // Joins with commas and no leading one: {"push", "issue_comment"} becomes "push,issue_comment".
  for (const auto& e : h.events) events += (events.empty() ? "" : ",") + e;
  return fmt::format("url={} content_type={} events={} active={}", q(h.url), h.contentType, events,
                     h.active);
}

std::string describe(const Registration& r) {
  return fmt::format("repo={} issue={} branch={} url={}", r.repo, r.issue, q(r.branch), q(r.url));
}

// What a new or edited comment brings: its author's token and its text.
struct CommentInput {
  std::string token;
  std::string body;
};

// The token and the non-empty "body" of a comment request, or the answer
// that refuses it.
std::variant<CommentInput, HttpAnswer> readCommentInput(const HttpServerRequest& request) {
  // The token is checked before the body, so a request without Authorization gets 401 even when
  // its body is also invalid.
  auto token = tokenFromAuthorization(request.header("Authorization"));
  if (token.empty()) return HttpAnswer::text(401, "token is required");
  // Parsing with exceptions off turns invalid JSON into a discarded value, which is not an object
  // and so falls into the 422 branch below.
  auto object = nlohmann::json::parse(request.body, nullptr, false);
  auto body = object.is_object() ? object.find("body") : object.end();
  if (!object.is_object() || body == object.end() || !body->is_string() ||
      body->get_ref<const std::string&>().empty()) {
    return HttpAnswer::text(422, "\"body\" must be a non-empty string");
  }
  return CommentInput{std::move(token), body->get<std::string>()};
}

}  // namespace

// The deliverer is built from options_ rather than the moved-from parameter; it can read options_,
// client_ and log_ because members initialize in declaration order and hookDeliverer_ is declared
// last.
Service::Service(ServiceOptions options, platform::HttpClient& client, LogLine log)
    : options_(std::move(options)),
      client_(client),
      log_(std::move(log)),
      hookDeliverer_(
          {.deliverToLoopback = options_.deliverToLoopback, .timeout = options_.deliveryTimeout},
          client_, log_) {}

void Service::addRoutes(platform::HttpServer& server) {
  server.route("/healthz",
               {.methods = {},
                .methodNotAllowedText = "method not allowed",
                .body = platform::BodyLimit::refuse(kMaxBody),
                .handler = [](const HttpServerRequest&) { return HttpAnswer::text(200, "ok"); }});
  // Only GET, POST and DELETE reach handleRegister, which is why its last branch can treat the
  // request as a DELETE.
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
  // Every unrouted path goes to handleForge, whose handlers check the method themselves and answer
  // 405 for the rest.
  server.fallback({.methods = {},
                   .methodNotAllowedText = "method not allowed",
                   .body = platform::BodyLimit::refuse(kMaxBody),
                   .handler = [this](const HttpServerRequest& r) { return handleForge(r); }});
}

HttpAnswer Service::handleRegister(const HttpServerRequest& request) {
  if (request.method == "GET") {
    // A list of only "[" has size 1, so the comma goes before every element after the first.
    std::string list = "[";
    for (const auto& r : registry_.all()) {
      if (list.size() > 1) list += ",";
      list += registrationJSON(r);
    }
    return jsonAnswer(200, list + "]");
  }
  // POST and DELETE both carry a full registration record; a record that does not parse is logged
  // and answered 400 for either method.
  auto registration = parseRegistration(request.body);
  if (!registration) {
    log_(fmt::format("relay: refused {} /register: {}", request.method,
                     registration.error().message()));
    return HttpAnswer::text(400, "invalid registration: " + registration.error().message());
  }
  if (request.method == "POST") {
    // A duplicate leaves the registry unchanged but is still answered 200 with the record, and
    // logged as a refresh.
    bool added = registry_.add(*registration);
    log_(fmt::format("relay: {} {}", added ? "registered" : "refreshed", describe(*registration)));
    return jsonAnswer(200, registrationJSON(*registration));
  }
  // Removal needs a record equal in all four members (the defaulted operator==), so a DELETE that
  // differs from the POST only in url answers 404.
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
  // The original request body is forwarded as is, not re-encoded from the parsed route.
  auto deliveries = deliver(*event, request.body);
  nlohmann::ordered_json answer;
  answer["event"] = event->type;
  answer["deliveries"] = nlohmann::json::array();
  // A delivery counts as failed when it has a transport error or a status of 300 or more; with
  // targets answering 200, 404 and a timeout, failed is 2. /events itself still answers 200.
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
  // The replace error handler turns invalid UTF-8 in the strings into U+FFFD instead of throwing
  // from dump.
  return jsonAnswer(200, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<Delivery> Service::deliver(const EventRoute& event, const std::string& body) {
  // matching returns its own vector, so the threads below read targets without going through the
  // registry again; no match means no threads and an empty result.
  auto targets = registry_.matching(event);
  if (targets.empty())
    log_(fmt::format("relay: no registration matches {} of {}", q(event.type), event.repo));
  // Pre-sized so each thread writes only its own slot and no lock is needed on out.
  std::vector<Delivery> out(targets.size());
  std::vector<std::jthread> workers;
  workers.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The lambda captures out, targets and body by reference, which stays valid because every
    // thread is joined before this function returns.
    workers.emplace_back([&, i] { out[i] = deliverOne(targets[i], body); });
  }
  // Destroying the jthreads joins them, so deliver returns only when the slowest delivery has
  // ended; each send carries the same deliveryTimeout.
  workers.clear();  // joins
  return out;
}

Delivery Service::deliverOne(const Registration& registration, const std::string& body) {
  Delivery d;
  d.url = registration.url;
  d.sentTo = registration.url;
  // When the loopback rewrite fails, nothing is sent: status stays 0 and error holds the reason.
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
  // Only the send is timed, on the steady clock so wall-clock changes cannot skew elapsed.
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
  // Any answer status is recorded, 4xx and 5xx included; handleEvents decides what counts as
  // failed.
  d.status = answer->status;
  log_(fmt::format("relay: delivered to {} via {}: HTTP {} ({} ms)", q(d.url), q(d.sentTo),
                   d.status, d.elapsed.count()));
  return d;
}

HttpAnswer Service::handleForge(const HttpServerRequest& request) {
  // The parsers are tried in this order and the first that accepts the path handles the request; a
  // path none accepts gets 404.
  if (auto where = parseCommentsPath(request.path)) return handleComments(request, *where);
  if (auto edit = parseCommentEditPath(request.path)) {
    return handleCommentEdit(request, edit->first, edit->second);
  }
  if (auto where = parseHooksPath(request.path)) return handleHooks(request, *where);
  if (auto where = parseIssuePath(request.path)) return handleIssue(request, *where);
  return HttpAnswer::text(404, "404 page not found");
}

std::string Service::loginOf(const std::string& fingerprint) const {
  auto it = options_.forgeLogins.find(fingerprint);
  // An unknown fingerprint is its own login.
  return it == options_.forgeLogins.end() ? fingerprint : it->second;
}

HttpAnswer Service::handleComments(const HttpServerRequest& request, const IssueRef& where) {
  // Listing comments needs no token.
  if (request.method == "GET") {
    std::string list = "[";
    for (const auto& c : comments_.list(where)) {
      if (list.size() > 1) list += ",";
      list += commentJSON(c);
    }
    return jsonAnswer(200, list + "]");
  }
  if (request.method != "POST") return HttpAnswer::text(405, "method not allowed");
  auto input = readCommentInput(request);
  // A 401 or 422 from readCommentInput is returned unchanged.
  if (auto* refusal = std::get_if<HttpAnswer>(&input)) return std::move(*refusal);
  auto& [token, body] = std::get<CommentInput>(input);
  auto fingerprint = tokenFingerprint(token);
  // Only the token's fingerprint and its login are passed to the store.
  auto comment = comments_.add(where, body, fingerprint, loginOf(fingerprint));
  log_(fmt::format("forge: comment #{} on {}#{} by token {}: {}", comment.id, where.repo,
                   where.issue, comment.tokenFingerprint, q(comment.body)));
  auto receivers = hooks_.receiving(where.repo, "issue_comment");
  if (!receivers.empty()) {
    // The payload is built once and shared by every receiving hook; the title is whatever titles_
    // holds for this issue.
    auto payload = issueCommentPayload(comment, titles_.get(where));
    for (auto& hook : receivers) {
      hookDeliverer_.enqueue(std::move(hook), "issue_comment", payload,
                             fmt::format("comment #{}", comment.id));
    }
  }
  // 201 for the created comment, returned without waiting for the queued hook deliveries.
  return jsonAnswer(201, commentJSON(comment));
}

HttpAnswer Service::handleCommentEdit(const HttpServerRequest& request, const std::string& repo,
                                      std::int64_t id) {
  if (request.method != "PATCH") return HttpAnswer::text(405, "method not allowed");
  auto input = readCommentInput(request);
  if (auto* refusal = std::get_if<HttpAnswer>(&input)) return std::move(*refusal);
  auto& [token, body] = std::get<CommentInput>(input);
  const auto fingerprint = tokenFingerprint(token);
  // The store checks both that the comment exists in this repository and that the fingerprint
  // matches its author.
  auto edited = comments_.edit(repo, id, body, fingerprint);
  if (const auto* refusal = std::get_if<CommentStore::EditRefusal>(&edited)) {
    // NotFound answers 404; any other refusal answers 403.
    const bool notFound = *refusal == CommentStore::EditRefusal::NotFound;
    log_(fmt::format("forge: edit of comment #{} on {} by token {} refused: {}", id, repo,
                     fingerprint, notFound ? "no such comment" : "not its author"));
    return notFound ? HttpAnswer::text(404, "comment not found")
                    : HttpAnswer::text(403, "only the author may edit a comment");
  }
  const auto& comment = std::get<Comment>(edited);
  log_(fmt::format("forge: comment #{} on {}#{} edited by token {}: {}", comment.id,
                   comment.where.repo, comment.where.issue, fingerprint, q(comment.body)));
  return jsonAnswer(200, commentJSON(comment));
}

HttpAnswer Service::handleIssue(const HttpServerRequest& request, const IssueRef& where) {
  // Each shown issue reports state "open"; the title comes from titles_ at the time of the answer.
  auto shown = [&](int status) {
    nlohmann::ordered_json out;
    out["number"] = where.issue;
    out["title"] = titles_.get(where);
    out["state"] = "open";
    return jsonAnswer(status, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  // Reading an issue needs no token.
  if (request.method == "GET") return shown(200);
  if (request.method != "PATCH") return HttpAnswer::text(405, "method not allowed");
  // Editing needs a token, though it is used only for the fingerprint in the log line.
  auto token = tokenFromAuthorization(request.header("Authorization"));
  if (token.empty()) return HttpAnswer::text(401, "token is required");
  auto object = nlohmann::json::parse(request.body, nullptr, false);
  auto title = object.is_object() ? object.find("title") : object.end();
  if (!object.is_object() || title == object.end() || !title->is_string() ||
      title->get_ref<const std::string&>().empty()) {
    return HttpAnswer::text(422, "\"title\" must be a non-empty string");
  }
  // Only "title" is read; any other members of the body are ignored.
  titles_.set(where, title->get<std::string>());
  log_(fmt::format("forge: issue {}#{} titled {} by token {}", where.repo, where.issue,
                   q(title->get<std::string>()), tokenFingerprint(token)));
  // Forgejo answers an edited issue with 201.
  return shown(201);
}

HttpAnswer Service::handleHooks(const HttpServerRequest& request, const HooksPath& where) {
  // Every hooks request needs a token, listing included.
  auto token = tokenFromAuthorization(request.header("Authorization"));
  if (token.empty()) return HttpAnswer::text(401, "token is required");
  const auto by = tokenFingerprint(token);
  // An id of 0 marks the collection path rather than one hook.
  if (where.id == 0 && request.method == "GET") {
    // Forgejo's paging: pages from 1, 30 a page unless asked, 50 at most.
    const int page = std::max(1, queryInt(request, "page", 1));
    int limit = queryInt(request, "limit", 30);
    if (limit <= 0) limit = 30;
    limit = std::min(limit, 50);
    auto all = hooks_.list(where.repo);
    std::string list = "[";
    // Both factors are cast before multiplying so the product cannot overflow int; a page past the
    // end leaves first beyond all.size() and yields "[]".
    const auto first = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(limit);
    for (std::size_t i = first; i < all.size() && i < first + static_cast<std::size_t>(limit);
         ++i) {
      if (list.size() > 1) list += ",";
      list += hookJSON(all[i]);
    }
    auto answer = jsonAnswer(200, list + "]");
    answer.headers = {{"X-Total-Count", std::to_string(all.size())}};
    return answer;
  }
  if (where.id == 0 && request.method == "POST") {
    // Settings that do not parse are logged and answered 422 with the parser's message.
    auto settings = parseHookCreate(request.body);
    if (!settings) {
      log_(fmt::format("forge: hook for {} refused: {}", where.repo, settings.error().message()));
      return HttpAnswer::text(422, settings.error().message());
    }
    auto hook = hooks_.add(where.repo, std::move(*settings));
    log_(fmt::format("forge: hook #{} created on {} by token {}: {}", hook.id, where.repo, by,
                     describe(hook)));
    return jsonAnswer(201, hookJSON(hook));
  }
  // Any other method on the collection path is 405.
  if (where.id == 0) return HttpAnswer::text(405, "method not allowed");
  if (request.method == "GET") {
    auto hook = hooks_.find(where.repo, where.id);
    if (!hook) return HttpAnswer::text(404, "hook not found");
    return jsonAnswer(200, hookJSON(*hook));
  }
  if (request.method != "PATCH") return HttpAnswer::text(405, "method not allowed");
  // Two levels of result: an empty outer value means no such hook (404), an error inside means the
  // members were refused (422), otherwise it holds the edited hook.
  auto edited = hooks_.edit(where.repo, where.id, request.body);
  if (!edited) return HttpAnswer::text(404, "hook not found");
  if (!*edited) {
    log_(fmt::format("forge: edit of hook #{} on {} refused: {}", where.id, where.repo,
                     edited->error().message()));
    return HttpAnswer::text(422, edited->error().message());
  }
  log_(fmt::format("forge: hook #{} edited on {} by token {}: {}", where.id, where.repo, by,
                   describe(**edited)));
  return jsonAnswer(200, hookJSON(**edited));
}

platform::Result<std::pair<std::string, std::string>> parseForgeUser(std::string_view text) {
  // Splits at the first '=', so the token may itself contain '=': "bot=ab=c" gives login "bot" and
  // token "ab=c".
  auto eq = text.find('=');
  auto login = text.substr(0, eq);
  auto validLogin = !login.empty() && std::ranges::all_of(login, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  // Refuses text without '=', a login that is empty or has other characters, and an empty token
  // such as "bot=".
  if (eq == std::string_view::npos || !validLogin || eq + 1 == text.size()) {
    return platform::fail(
        "--forge-user takes LOGIN=TOKEN, a login of letters, digits, -_. and a "
        "token");
  }
  // Only the token's fingerprint is returned, never the token.
  return std::pair{std::string(login), tokenFingerprint(text.substr(eq + 1))};
}

}  // namespace tolvo::sandbox
