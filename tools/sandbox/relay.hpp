// The sandbox's webhook relay: registrations of wakeup URLs and the choice
// of which of them an incoming forge event reaches.
//
// A registration names a repository and optionally narrows it to one issue
// (or pull request) and/or one branch; with neither it is a wildcard for the
// whole repository. An event reaches a registration of its own repository
// when the registration is a wildcard, watches the event's issue, or watches
// the event's branch.
#pragma once

#include "platform/errors.hpp"
#include "platform/mutex.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::sandbox {

struct Registration {
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  std::string url;

  bool wildcard() const { return issue == 0 && branch.empty(); }
  friend bool operator==(const Registration&, const Registration&) = default;
};

// The parts of an http(s) URL that delivery needs. `port` is filled in from
// the scheme when the URL names none; `target` is the path and query ("/"
// when empty).
struct HttpURL {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string target;
};

platform::Result<HttpURL> parseHttpURL(std::string_view url);

// The same URL sent to 127.0.0.1 with its scheme, port and target kept.
// Everything runs on one machine in the sandbox, while the services register
// URLs built from the machine's LAN address, which must never be contacted.
platform::Result<std::string> loopbackURL(std::string_view url);

// Decodes and checks a registration record (the body of POST and DELETE
// /register). The error text is meant for the caller as a 400 answer.
platform::Result<Registration> parseRegistration(std::string_view body);

// The members of an event that matching reads.
struct EventRoute {
  std::string type;
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
};

// Decodes and checks one event posted to the intake: a JSON object with a
// non-empty "event" and an owner/name "repo"; "issue", when present, a
// non-negative integer; "branch", when present, a string.
platform::Result<EventRoute> parseEventRoute(std::string_view body);

bool registrationMatches(const Registration& registration, const EventRoute& event);

// The registrations, thread-safe. Registering the same record twice keeps
// one (the services refresh their registration periodically).
class Registry {
 public:
  // True when the record was new.
  bool add(const Registration& registration);
  // True when the record was present.
  bool remove(const Registration& registration);
  std::vector<Registration> matching(const EventRoute& event) const;
  std::vector<Registration> all() const;

 private:
  mutable platform::Mutex mu_;
  std::vector<Registration> registrations_ GUARDED_BY(mu_);  // oldest first
};

std::string registrationJSON(const Registration& registration);

}  // namespace tolvo::sandbox
