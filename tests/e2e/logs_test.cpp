// The logs command through the built binary, against a fake Loki on
// 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "support/clock.hpp"
#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"

namespace tolvo::testing {
namespace {

// kNoStreams is a successful reply with no streams; for it, tolvo prints "No logs found.".
constexpr const char* kQueryRange = "/loki/api/v1/query_range";
constexpr const char* kNoStreams = R"({"status":"success","data":{"result":[]}})";

// A query component as a server reads it: "+" is a blank, %XX a byte.
std::string unescape(std::string_view text) {
  // A '%' is decoded only when two characters follow it; otherwise it is kept as it is. stoi reads
  // the two characters as hex. Example: "a+b%2F" becomes "a b/".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parameters in the order sent, names and values decoded.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view raw) {
  // Splits on each '&', then at the first '='. A name without '=' gets an empty value. Order and
  // duplicates are kept. Example: "limit=7&x" gives (limit, 7) and (x, "").
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    out.emplace_back(unescape(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
  }
  return out;
}

// Returns the first match. "<missing>" stands in for an absent name, so an expected empty value
// cannot pass by accident.
std::string parameter(const RecordedRequest& request, std::string_view name) {
  for (auto& [key, value] : parameters(request.query)) {
    if (key == name) return value;
  }
  return "<missing>";
}

class LogsTest : public ::testing::Test {
 protected:
  // Prepends "logs" and points tolvo at the fake through TOLVO_SITE_LOKI_URL, with no --loki-url
  // flag.
  RunResult logs(std::vector<std::string> args) {
    args.insert(args.begin(), "logs");
    RunOptions options;
    options.env = {{"TOLVO_SITE_LOKI_URL", loki_.url()}};
    return runTolvo(args, options);
  }

  FakeHttpServer loki_;
};

TEST_F(LogsTest, StreamsMergeInTimeOrderWithTags) {
  // Out of order within a stream, equal stamps within and across streams,
  // labels missing, a stamp that is no number.
  loki_.on("GET", kQueryRange, {.body = R"({"status":"success","data":{"resultType":"streams",
    "result":[
      {"stream":{"pod":"web-1","container":"app","namespace":"agents"},
       "values":[["300","b1\n"],["100","b0"],["300","b1b"],["500","b2\n\n"]]},
      {"stream":{"pod":"web-2","container":"app"},"values":[["300","c1"],["200","c0"]]},
      {"stream":{"pod":"db-0"},"values":[["300","d1"]]},
      {"stream":{"job":"x"},"values":[["bogus","bare"],["400","  spaced  \r\n"]]}
    ]}})"});
  // before and after bracket the run, so the sent end stamp must fall between them.
  const std::int64_t before = nowNanos();
  RunResult r = logs({"--namespace", "agents", "-c", "agent"});
  const std::int64_t after = nowNanos();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Lines are sorted by stamp. Equal stamps keep stream order, then entry order: at 300 come b1,
  // b1b, c1, then d1. The non-numeric stamp sorts first. A tag is [pod][container], with [] for a
  // missing container and no tag at all without a pod. Trailing newlines are dropped and one is
  // added, so "b2\n\n" prints once, while spaces and \r stay.
  EXPECT_EQ(r.out,
            "bare\n"
            "[web-1][app] b0\n"
            "[web-2][app] c0\n"
            "[web-1][app] b1\n"
            "[web-1][app] b1b\n"
            "[web-2][app] c1\n"
            "[db-0][] d1\n"
            "  spaced  \r\n"
            "[web-1][app] b2\n");

  auto sent = loki_.requests("GET", kQueryRange);
  ASSERT_EQ(sent.size(), 1U);
  const auto params = parameters(sent[0].query);
  // Parameters go out sorted by name. The default limit is 100 and the selector joins -n and -c.
  // The default window is 15 min: 15 × 60 × 10^9 = 900,000,000,000 ns between start and end.
  ASSERT_EQ(params.size(), 5U) << sent[0].query;
  const std::vector<std::string> names = {params[0].first, params[1].first, params[2].first,
                                          params[3].first, params[4].first};
  EXPECT_EQ(names, (std::vector<std::string>{"direction", "end", "limit", "query", "start"}));
  EXPECT_EQ(params[0].second, "forward");
  EXPECT_EQ(params[2].second, "100");
  EXPECT_EQ(params[3].second, R"({namespace="agents", container="agent"})");
  const std::int64_t end = std::stoll(params[1].second);
  const std::int64_t start = std::stoll(params[4].second);
  EXPECT_GE(end, before);
  EXPECT_LE(end, after);
  EXPECT_EQ(end - start, std::int64_t{15} * 60 * 1'000'000'000);
}

TEST_F(LogsTest, ManyEqualStampsKeepStreamOrder) {
  // Enough entries that an unstable sort would reorder equal stamps: two
  // streams of 40 lines over three stamps.
  std::string body = R"({"data":{"result":[)";
  // Since 7 ≡ 1 (mod 3), the stamp cycles 0, 1, 2 with i. Each stamp bucket then expects a's lines
  // in order before b's.
  std::vector<std::string> expected[3];
  for (const char* pod : {"a", "b"}) {
    // A comma goes before the second stream only.
    body += std::string(pod == std::string("a") ? "" : ",") + R"({"stream":{"pod":")" + pod +
            R"("},"values":[)";
    for (int i = 0; i < 40; ++i) {
      const int stamp = (i * 7) % 3;
      // Emits ["stamp","podN"], with a comma before all entries but the first.
      body += fmt::format(R"({}["{}","{}{}"])", i == 0 ? "" : ",", stamp, pod, i);
      expected[stamp].push_back(fmt::format("[{}][] {}{}\n", pod, pod, i));
    }
    body += "]}";
  }
  body += "]}}";
  loki_.on("GET", kQueryRange, {.body = body});
  RunResult r = logs({"-p", "x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string out;
  for (const auto& stamp : expected) {
    for (const auto& line : stamp) out += line;
  }
  EXPECT_EQ(r.out, out);
}

TEST_F(LogsTest, SelectorsAreQuotedForLogQL) {
  loki_.on("GET", kQueryRange, {.body = kNoStreams});
  struct Case {
    std::vector<std::string> flags;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{"--pod", "kube-slot-.*"}, R"({pod=~"kube-slot-.*"})"},
      {{"-p", "forgejo-0"}, R"({pod="forgejo-0"})"},
      {{"-p", "a|b"}, R"({pod=~"a|b"})"},
      {{"-p", "x^"}, R"({pod=~"x^"})"},
      {{"-p", "back\\slash"}, R"({pod="back\\slash"})"},
      {{"-n", "ns", "-p", "web-(1)", "-c", "app"},
       R"q({namespace="ns", pod=~"web-(1)", container="app"})q"},
      {{"-n", "say \"hi\"\\now"}, R"({namespace="say \"hi\"\\now"})"},
      {{"-c", "tab\there\nnl\x01\x7f"}, R"({container="tab\there\nnl\x01\x7f"})"},
      {{"-c", "caf\xc3\xa9 \xe2\x80\x8b"}, "{container=\"caf\xc3\xa9 \\u200b\"}"},
      {{"-c", "app", "--grep", "err\"or|\\d+"}, R"({container="app"} |~ "err\"or|\\d+")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Cleared per case, so requests() holds only this run's request.
    loki_.clearRequests();
    RunResult r = logs(c.flags);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No logs found.\n");
    auto sent = loki_.requests("GET", kQueryRange);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(parameter(sent[0], "query"), c.query);
  }

  // The form on the wire: everything but letters, digits and -_.~ escaped.
  loki_.clearRequests();
  // In the wire form a space is sent as '+', while { = " * | are percent-escaped. In the pattern,
  // \\+ matches a literal plus.
  ASSERT_EQ(logs({"-p", "kube-slot-.*", "--grep", "a b"}).exitCode, 0);
  ASSERT_EQ(loki_.requests().size(), 1U);
  EXPECT_TRUE(RE2::FullMatch(loki_.requests()[0].query,
                             "direction=forward&end=[0-9]+&limit=100&"
                             "query=%7Bpod%3D~%22kube-slot-.%2A%22%7D\\+%7C~\\+%22a\\+b%22&"
                             "start=[0-9]+"))
      << loki_.requests()[0].query;
}

TEST_F(LogsTest, BaseURLKeepsItsSlashAndParameters) {
  loki_.setDefault({.body = kNoStreams});
  // The base URL's trailing slash stays, so the path begins with two slashes. Its own parameters
  // merge into the sorted set: --limit 7 replaces limit=900, tenant is re-encoded as a+b, and
  // z=%2F is kept. 1h30m gives 90 × 60 × 10^9 ns.
  RunResult r = runTolvo({"logs", "-p", "x", "--limit", "7", "--since", "1h30m", "--loki-url",
                          loki_.url() + "/?tenant=a+b&limit=900&z=%2F"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto sent = loki_.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].path, "//loki/api/v1/query_range");
  EXPECT_TRUE(RE2::FullMatch(
      sent[0].query,
      "direction=forward&end=[0-9]+&limit=7&query=%7Bpod%3D%22x%22%7D&start=[0-9]+&tenant=a\\+b&"
      "z=%2F"))
      << sent[0].query;
  EXPECT_EQ(std::stoll(parameter(sent[0], "end")) - std::stoll(parameter(sent[0], "start")),
            std::int64_t{90} * 60 * 1'000'000'000);
}

// --grep matches the line after tagging. So ^\[p\] hits the tag, and ^error matches only the
// untagged stream.
TEST_F(LogsTest, GrepFiltersTheTaggedLineLocally) {
  loki_.on("GET", kQueryRange, {.body = R"({"data":{"result":[
      {"stream":{"pod":"p","container":"c"},"values":[["1","error: one"],["2","fine"]]},
      {"stream":{},"values":[["3","error: bare"]]}]}})"});
  struct Case {
    std::string grep;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"error", "[p][c] error: one\nerror: bare\n"},
      {"^error", "error: bare\n"},
      {"^\\[p\\]", "[p][c] error: one\n[p][c] fine\n"},
      // Lines came back, none passes: nothing at all is printed.
      {"^never", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grep);
    RunResult r = logs({"-n", "ns", "--grep", c.grep});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  // The bad pattern is reported once lines have come back.
  expectFailure(logs({"-n", "ns", "--grep", "err[or"}), "invalid --grep regex: missing ]: [or");

  // With nothing returned the pattern is never compiled here.
  FakeHttpServer empty;
  // No lines come back here, so the same bad pattern never fails.
  empty.setDefault({.body = kNoStreams});
  RunResult none = runTolvo({"logs", "-n", "ns", "--grep", "err[or", "--loki-url", empty.url()});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "No logs found.\n");
}

TEST_F(LogsTest, FailuresBeforeTheRequestSendNothing) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // Each case fails on a missing selector, a bad --since or a bad --loki-url before anything is
  // sent. A bare number, a day unit and an empty value are all refused as durations.
  const std::vector<Case> cases = {
      {{}, "at least one of --namespace, --pod, or --container is required"},
      {{"--since", "15m", "--limit", "3"},
       "at least one of --namespace, --pod, or --container is required"},
      {{"-p", "x", "--since", "15"},
       R"(invalid duration "15" (use e.g. 15m, 1h, 2h30m): time: missing unit in duration "15")"},
      {{"-p", "x", "--since", "2d"},
       R"(invalid duration "2d" (use e.g. 15m, 1h, 2h30m): time: unknown unit "d" in duration "2d")"},
      {{"-p", "x", "--since", ""},
       R"(invalid duration "" (use e.g. 15m, 1h, 2h30m): time: invalid duration "")"},
      {{"-p", "x", "--loki-url", "127.0.0.1:3100"},
       R"(parse "127.0.0.1:3100": first path segment in URL cannot contain colon)"},
      {{"-p", "x", "--loki-url", "http://127.0.0.1:31x0"},
       R"(parse "http://127.0.0.1:31x0": invalid port ":31x0" after host)"},
      {{"-p", "x", "--loki-url", "http://loki\n:3100"},
       R"(parse "http://loki\n:3100": net/url: invalid control character in URL)"},
      {{"-p", "x", "--loki-url", "://loki"}, R"(parse "://loki": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expectFailure(logs(c.flags), c.message);
  }
  // The shared fake saw no request in any case.
  EXPECT_TRUE(loki_.requests().empty());
}

TEST_F(LogsTest, ServiceFailures) {
  struct Case {
    FakeAnswer answer;
    std::string message;
  };
  // Any status other than success fails as "loki HTTP <code>: <body>", with surrounding whitespace
  // trimmed, and 204 is no exception. A body that is not JSON, or that has wrong types, fails with
  // the path of the bad element.
  const std::vector<Case> cases = {
      {{.status = 504, .body = "  upstream request timeout\n"},
       "loki HTTP 504: upstream request timeout"},
      {{.status = 400, .body = "parse error at line 1, col 12: invalid char escape\n"},
       "loki HTTP 400: parse error at line 1, col 12: invalid char escape"},
      {{.status = 204}, "loki HTTP 204: "},
      {{.body = "<html>gateway</html>"},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {{.body = R"({"data":{"result":[{"stream":{"pod":7},"values":[]}]}})"},
       "parsing response: data.result[0].stream: json: cannot unmarshal number 7 into member "
       "\"pod\" of type string"},
      {{.body = R"({"data":{"result":[{"stream":{},"values":[["1"]]}]}})"},
       R"(parsing response: data.result[0].values[0]: want a [timestamp, line] pair of strings, got ["1"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeHttpServer loki;
    loki.setDefault(c.answer);
    expectFailure(runTolvo({"logs", "-p", "x", "--loki-url", loki.url()}), c.message);
    // Each failure still comes from a single request, with no retry.
    EXPECT_EQ(loki.requests().size(), 1U);
  }

  // A freePort with no listener. The error quotes the full URL, whose query is matched loosely by
  // [^"]*.
  const std::string refused = "http://127.0.0.1:" + std::to_string(freePort());
  RunResult r = runTolvo({"logs", "-p", "x", "--loki-url", refused});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(RE2::PartialMatch(
      r.err, "\nloki request: Get \"" + RE2::QuoteMeta(refused) +
                 "/loki/api/v1/query_range\\?[^\"]*\": connect: connection refused\n$"))
      << r.err;
  // Nothing reaches stdout when the request fails.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tolvo::testing
