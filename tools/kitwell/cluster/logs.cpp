/*
 * Implements the logs command, which fetches recent pod log lines from Loki's query_range endpoint
 * and prints them oldest first. runLogs turns the label flags into a LogQL selector with
 * buildQuery and works out a nanosecond time window from --since. queryRangeURL checks the base
 * URL with checkBaseURL, merges the query parameters through parseQuery and encodeQuery, and
 * builds the request URL. The JSON answer is flattened by collectEntries into tagged Entry values.
 * These are stably sorted by timestamp, filtered again by the --grep regex and written out in one
 * piece.
 */
#include "cluster/logs.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/site.hpp"
#include "platform/duration.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::Result;
using platform::Status;

// Appended after whatever path the base URL already has.
constexpr std::string_view kQueryRangePath = "/loki/api/v1/query_range";

// tsNano orders the output. line already carries its "[pod][container] " tag.
struct Entry {
  std::int64_t tsNano = 0;
  std::string line;
};

// ---- the LogQL query ----------------------------------------------------

bool hasRegexCharacters(std::string_view value) {
  // Any of these characters switches the pod matcher from = to =~. So a plain name like forgejo-0
  // matches exactly, and kube-slot-.* matches as a regex.
  return value.find_first_of(".*+?[](){}|^$") != std::string_view::npos;
}

Result<std::string> buildQuery(std::string_view ns, std::string_view pod,
                               std::string_view container, std::string_view grep) {
  std::vector<std::string> matchers;
  if (!ns.empty()) matchers.push_back("namespace=" + platform::quote(ns));
  if (!pod.empty()) {
    matchers.push_back((hasRegexCharacters(pod) ? "pod=~" : "pod=") + platform::quote(pod));
  }
  if (!container.empty()) matchers.push_back("container=" + platform::quote(container));
  if (matchers.empty()) {
    return fail("at least one of --namespace, --pod, or --container is required");
  }
  // The doubled braces are fmt's escape for literal braces. Two matchers give {namespace=…,
  // pod=~…}, joined by ", ".
  std::string query = fmt::format("{{{}}}", fmt::join(matchers, ", "));
  // The grep pattern becomes a LogQL line filter, so Loki drops non-matching lines before they
  // count against --limit.
  if (!grep.empty()) query += " |~ " + platform::quote(grep);
  return query;
}

// ---- the request URL ----------------------------------------------------

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pairs that cannot be decoded (a ";" in them, a bad escape) are dropped, as
// Go's url.ParseQuery drops them.
QueryValues parseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The last pair has no &, so raw is emptied to end the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs from a&&b are skipped. So are pairs containing ';': a=1&b;c=2 keeps only a.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = platform::percentDecode(pair.substr(0, eq), /*plusIsSpace=*/true);
    // A pair without '=' keeps its key with an empty value, so flag gives flag=[""].
    auto value = platform::percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1),
                                         /*plusIsSpace=*/true);
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

// Keys sorted by name; the values of one key in their order.
std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      // std::map iterates keys in sorted order, so the result is
      // direction=…&end=…&limit=…&query=…&start=… no matter how the parameters were written.
      if (!out.empty()) out += '&';
      out += platform::queryEscape(key) + "=" + platform::queryEscape(value);
    }
  }
  return out;
}

// The base URL mistakes that a URL parser refuses outright, in its words;
// whatever passes here and still cannot be fetched fails the request.
Status checkBaseURL(std::string_view url) {
  auto refuse = [&](std::string_view reason) {
    // Every refusal wraps the quoted URL, as in parse "…": missing protocol scheme.
    return failf("parse {}: {}", platform::quote(url), reason);
  };
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return refuse("net/url: invalid control character in URL");
  }
  std::string_view rest = url.substr(0, url.find('#'));
  // Only the part before the query and fragment is inspected, so a ':' in the query string cannot
  // count as a scheme or a port.
  rest = rest.substr(0, rest.find('?'));

  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to
  // the first ":"; anything else before a ":" means there is none.
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading colon, as in :3100, has an empty scheme.
      if (i == 0) return refuse("missing protocol scheme");
      hasScheme = true;
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (!hasScheme) {
    const std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) {
      return refuse("first path segment in URL cannot contain colon");
    }
    return {};
  }
  // A scheme with no authority, such as mailto:x, has no host to check.
  if (!rest.starts_with("//")) return {};
  // For //loki:3100/x the next '/' is at 11, giving loki:3100. With no further '/', npos - 2 still
  // exceeds the size and substr takes everything to the end.
  std::string_view host = rest.substr(2, rest.find('/', 2) - 2);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    // User information up to the last '@' is not part of the host or port.
    host.remove_prefix(at + 1);
  }
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse("missing ']' in host");
    host.remove_prefix(close + 1);
    // For [::1]:3100 only :3100 is left to check below. For [::1]x the remainder x is refused as a
    // port.
    if (!host.empty() && !host.starts_with(':')) {
      return refuse(fmt::format("invalid port {} after host", platform::quote(host)));
    }
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    // The colon itself is skipped. An empty port, as in loki:, passes, and :31a0 is refused.
    if (!std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(fmt::format("invalid port {} after host", platform::quote(port)));
    }
  }
  return {};
}

// The base as written plus the endpoint path; query parameters the base
// already carries are kept, and ours replace any of the same name.
Result<std::string> queryRangeURL(std::string_view base, const QueryValues& params) {
  if (auto checked = checkBaseURL(base); !checked) return fail(checked.error());
  // The fragment is dropped before the base's own query is parsed.
  base = base.substr(0, base.find('#'));
  QueryValues values;
  if (const std::size_t q = base.find('?'); q != std::string_view::npos) {
    values = parseQuery(base.substr(q + 1));
    base = base.substr(0, q);
  }
  // Assignment replaces the whole list. A base of …/?limit=5&org=a keeps org=a, and its limit
  // gives way to ours.
  for (const auto& [key, list] : params) values[key] = list;
  return std::string(base) + std::string(kQueryRangePath) + "?" + encodeQuery(values);
}

// ---- the answer ---------------------------------------------------------

// A decimal timestamp as Loki writes it; anything else counts as 0 so that
// one odd value does not hide the rest of the logs.
std::int64_t parseTimestamp(std::string_view text) {
  if (text.starts_with('+')) {
    // std::from_chars accepts no leading '+', so one is stripped by hand. The check below keeps
    // +-5 from being read as -5.
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value);
  // Overflow, trailing text (as in 12abc) and an empty or lone + all give 0.
  if (ec != std::errc() || end != last || text.empty()) return 0;
  return value;
}

std::string_view withoutTrailingNewlines(std::string_view line) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

// Every entry of every stream, tagged with its pod and container, in the
// order received.
Result<std::vector<Entry>> collectEntries(const Json& body) {
  auto data = platform::readObject(body, "data");
  if (!data) return fail(data.error());
  // No data object at all means no logs, not an error. The same holds for a missing result array
  // below.
  if (*data == nullptr) return std::vector<Entry>();
  auto streams = platform::readArray(**data, "result");
  if (!streams) return fail(platform::wrap("data", streams.error()));
  if (*streams == nullptr) return std::vector<Entry>();

  std::vector<Entry> entries;
  for (std::size_t s = 0; s < (*streams)->size(); ++s) {
    const Json& stream = (**streams)[s];
    const std::string where = fmt::format("data.result[{}]", s);
    // A null stream passes this check and goes to MemberReader like an object does.
    if (!stream.is_object() && !stream.is_null()) {
      return failf("{}: cannot read a stream from {}", where, stream.type_name());
    }
    platform::MemberReader reader(stream);
    const Json* labels = reader.object("stream");
    const Json* values = reader.array("values");
    if (!reader.ok()) return fail(platform::wrap(where, reader.error()));
    std::string pod;
    std::string container;
    if (labels != nullptr) {
      platform::MemberReader labelReader(*labels);
      pod = labelReader.string("pod");
      container = labelReader.string("container");
      if (!labelReader.ok()) return fail(platform::wrap(where + ".stream", labelReader.error()));
    }
    const std::string tag =
        pod.empty() && container.empty() ? "" : fmt::format("[{}][{}] ", pod, container);
    // A stream without values still passed the label checks above, so bad labels fail even on an
    // empty stream.
    if (values == nullptr) continue;
    for (std::size_t v = 0; v < values->size(); ++v) {
      const Json& pair = (*values)[v];
      // Elements beyond the first two are ignored. Anything shorter or not made of strings fails
      // the whole answer, naming the position, for example data.result[0].values[3].
      if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return failf("{}.values[{}]: want a [timestamp, line] pair of strings, got {}", where, v,
                     platform::dump(pair));
      }
      const auto& ts = pair[0].get_ref<const std::string&>();
      const auto& line = pair[1].get_ref<const std::string&>();
      // Loki lines may end in newlines; they are cut here because the printer adds exactly one per
      // entry.
      entries.push_back({parseTimestamp(ts), tag + std::string(withoutTrailingNewlines(line))});
    }
  }
  return entries;
}

// ---- the command --------------------------------------------------------

Status runLogs(Invocation& inv) {
  const std::string& grep = inv.flagText("grep");
  auto query =
      buildQuery(inv.flagText("namespace"), inv.flagText("pod"), inv.flagText("container"), grep);
  if (!query) return fail(query.error());

  const std::string& sinceText = inv.flagText("since");
  auto since = platform::parseDuration(sinceText);
  if (!since) {
    return fail(platform::wrap(
        fmt::format("invalid duration {} (use e.g. 15m, 1h, 2h30m)", platform::quote(sinceText)),
        since.error()));
  }

  const auto now = std::chrono::system_clock::now();
  // Loki takes start and end as nanoseconds since the epoch, so both are sent in that unit.
  const std::int64_t end =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A window reaching past the representable range starts at its edge.
  std::int64_t start = 0;
  if (__builtin_sub_overflow(end, since->count(), &start)) {
    // A positive --since that runs below the int64 minimum starts at the minimum. A negative one
    // that runs above the maximum starts at the maximum.
    start = since->count() > 0 ? std::numeric_limits<std::int64_t>::min()
                               : std::numeric_limits<std::int64_t>::max();
  }
  auto url =
      queryRangeURL(inv.flagText("loki-url"), {{"direction", {"forward"}},
                                               {"end", {std::to_string(end)}},
                                               {"limit", {std::to_string(inv.flagInt("limit"))}},
                                               {"query", {*query}},
                                               {"start", {std::to_string(start)}}});
  if (!url) return fail(url.error());

  platform::HttpRequest request;
  request.url = std::move(*url);
  auto response = platform::httpSend(request);
  if (!response) return fail(platform::wrap("loki request", response.error()));
  if (response->status != 200) {
    return failf("loki HTTP {}: {}", response->status, platform::trimSpace(response->body));
  }
  auto body = platform::parse(response->body);
  if (!body) return fail(platform::wrap("parsing response", body.error()));
  auto entries = collectEntries(*body);
  if (!entries) return fail(platform::wrap("parsing response", entries.error()));

  // Streams arrive one after another, so sorting merges them by time. Stability keeps equal
  // timestamps, including unreadable ones counted as 0, in arrival order.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const Entry& a, const Entry& b) { return a.tsNano < b.tsNano; });
  // This check comes before the regex is compiled, so an empty answer prints this message even
  // when --grep is not a valid RE2 pattern.
  if (entries->empty()) {
    inv.out() << "No logs found.\n";
    return {};
  }

  // Loki has already filtered by the pattern; checking again here, on the
  // tagged line, keeps the output honest when the store ignores the filter.
  std::optional<RE2> pattern;
  if (!grep.empty()) {
    RE2::Options options;
    // Keeps RE2 from logging a bad pattern itself; the error is returned through failf instead.
    options.set_log_errors(false);
    pattern.emplace(grep, options);
    if (!pattern->ok()) return failf("invalid --grep regex: {}", pattern->error());
  }
  std::string out;
  for (const Entry& entry : *entries) {
    // The match runs on the tagged line, so a pattern can also match the [pod][container] text.
    if (pattern && !RE2::PartialMatch(entry.line, *pattern)) continue;
    out += entry.line;
    out += '\n';
  }
  // Output is built in full and written once, so nothing is printed when an error occurs earlier.
  inv.out() << out;
  return {};
}

constexpr const char* kLogsDescription =
    "Query the in-cluster Loki instance for pod logs.\n"
    "\n"
    "Builds a LogQL stream selector from the label flags (at least one of\n"
    "--namespace, --pod or --container), fetches the lines of the last --since,\n"
    "and prints them in chronological order across all matching streams as\n"
    "\"[pod][container] line\".\n"
    "\n"
    "Examples:\n"
    "  tolvo logs -n agents -p 'kube-slot-.*' --since 30m\n"
    "  tolvo logs -n forgejo -p forgejo-0 -c forgejo --since 1h\n"
    "  tolvo logs -n agents -c agent --grep 'error|panic'\n"
    "  tolvo logs -p dispatcher --since 2h30m --limit 500";

}  // namespace

// The default for --loki-url comes from site::lokiURL() at registration time.
void registerLogsCommands(platform::Command& root) {
  root.add({
               .usage = "logs",
               .summary = "Query Loki for pod logs",
               .description = kLogsDescription,
               .run = runLogs,
           })
      .addFlag(Flag::text("namespace", "", "Kubernetes namespace").withShorthand('n'))
      .addFlag(Flag::text("pod", "", "Pod name or regex (e.g. kube-slot-.*)").withShorthand('p'))
      .addFlag(Flag::text("container", "", "Container name").withShorthand('c'))
      .addFlag(Flag::text("since", "15m", "How far back to fetch logs (e.g. 15m, 1h, 2h30m)"))
      .addFlag(Flag::integer("limit", 100, "Maximum number of log lines to return"))
      .addFlag(Flag::text("grep", "", "Regex filter applied to log lines"))
      .addFlag(Flag::text("loki-url", site::lokiURL(), "Loki base URL"));
}

}  // namespace tolvo
