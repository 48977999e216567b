// The sandbox service: the relay's registration and intake endpoints and the
// forge stand-in, served together on one loopback port.
//
//   GET    /healthz                                       200 "ok"
//   POST   /register      registration record             200, or 400 with the reason
//   DELETE /register      the same record                 200, 404 when not registered
//   GET    /register                                      the registrations (JSON list)
//   POST   /events        one forge event (JSON object)   200 with the delivery results
//   POST   /api/v1/repos/{owner}/{repo}/issues/{n}/comments   201 with the comment
//   GET    the same path                                  the issue's comments (JSON list)
//   PATCH  /api/v1/repos/{owner}/{repo}/issues/{n}  {"title":...}   201, names the issue
//   GET    the same path                                  the issue's number and title
//   GET    /api/v1/repos/{owner}/{repo}/hooks?page=&limit=   the hooks (JSON list)
//   POST   the same path, a hook                          201 with the hook
//   GET    /api/v1/repos/{owner}/{repo}/hooks/{id}        the hook
//   PATCH  the same path, the members to change           200 with the hook
//
// An event is delivered to every matching registration at once, each
// delivery with the same time limit, and /events answers when all have
// ended. A new comment is also sent, signed, as an issue_comment webhook to
// the repository's active hooks, after the API has answered. Every
// registration, delivery, comment and hook change is logged; a token only
// as its fingerprint, a hook's secret never.
#pragma once

#include "forge.hpp"
#include "hook_delivery.hpp"
#include "hooks.hpp"
#include "relay.hpp"

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvo::sandbox {

struct ServiceOptions {
  // Send each delivery to 127.0.0.1 with the registered port and target
  // instead of the registered host.
  bool deliverToLoopback = false;
  std::chrono::milliseconds deliveryTimeout{30000};
  // The forge login of each token the stand-in knows, by the token's
  // fingerprint; an unknown token's login is its fingerprint.
  std::map<std::string, std::string> forgeLogins;
};

struct Delivery {
  std::string url;     // as registered
  std::string sentTo;  // where the request went
  int status = 0;      // 0 when no answer came
  std::string error;   // transport failure, empty otherwise
  std::chrono::milliseconds elapsed{0};
};

// One log line, without its line break; must be safe to call from any thread.
using LogLine = std::function<void(const std::string&)>;

class Service {
 public:
  Service(ServiceOptions options, platform::HttpClient& client, LogLine log);

  void addRoutes(platform::HttpServer& server);

  platform::HttpAnswer handleRegister(const platform::HttpServerRequest& request);
  platform::HttpAnswer handleEvents(const platform::HttpServerRequest& request);
  // The forge API: comments, issue titles and hooks.
  platform::HttpAnswer handleForge(const platform::HttpServerRequest& request);

  // Delivers `body` to every registration that matches `event`, in parallel.
  std::vector<Delivery> deliver(const EventRoute& event, const std::string& body);

 private:
  Delivery deliverOne(const Registration& registration, const std::string& body);
  platform::HttpAnswer handleCommentEdit(const platform::HttpServerRequest& request,
                                         const std::string& repo, std::int64_t id);
  platform::HttpAnswer handleComments(const platform::HttpServerRequest& request,
                                      const IssueRef& where);
  platform::HttpAnswer handleIssue(const platform::HttpServerRequest& request,
                                   const IssueRef& where);
  platform::HttpAnswer handleHooks(const platform::HttpServerRequest& request,
                                   const HooksPath& where);
  std::string loginOf(const std::string& fingerprint) const;

  const ServiceOptions options_;
  platform::HttpClient& client_;
  const LogLine log_;
  Registry registry_;
  CommentStore comments_;
  IssueTitles titles_;
  HookStore hooks_;
  HookDeliverer hookDeliverer_;  // after what it reads, so it stops first
};

// "LOGIN=TOKEN" as `serve --forge-user` takes it: the login and the token's
// fingerprint (the token itself is not kept).
platform::Result<std::pair<std::string, std::string>> parseForgeUser(std::string_view text);

}  // namespace tolvo::sandbox
