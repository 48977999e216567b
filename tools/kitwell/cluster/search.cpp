/*
 * Implements the search command, which sends one full-text query to up to three Typesense
 * collections and prints the hits of each. runSearch gets the API key from serviceKey and the
 * server from typesenseBaseURL. It then walks kTargets in order, skipping targets not selected
 * when any switch is set. For each target, queryCollection sends the request and
 * decodeCollectionAnswer reads found and hits, then the target's printDoc formats each document. A
 * collection whose request or answer fails becomes a warning on stderr, and the others are still
 * searched.
 */
#include "cluster/search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cluster/service_key.hpp"
#include "common/site.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tolvo {
namespace {

using platform::ArgRule;
using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::Result;
using platform::Status;

// Applies to each request separately, so searching all three collections can take up to three of
// these.
constexpr std::chrono::seconds kTypesenseTimeout{15};

using Printer = std::string (*)(const Json& document);

// coll is the collection name used in the request path, and queryBy is the comma-separated field
// list that Typesense matches against.
struct SearchTarget {
  const char* label;
  const char* coll;
  const char* queryBy;
  const char* flag;  // the switch that selects it
  Printer printDoc;
};

// A field the printers show: its text when it is a JSON string, else empty,
// so that one odd document never hides the others.
std::string field(const Json& document, const char* name) {
  const auto it = document.find(name);
  if (it == document.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Documents without a url string get no second line.
std::string urlLine(const Json& document) {
  std::string url = field(document, "url");
  return url.empty() ? "" : fmt::format("  {}\n", url);
}

std::string printIssue(const Json& document) {
  return fmt::format("  [{}/{}] {} ({})\n", field(document, "repo"), field(document, "kind"),
                     field(document, "title"), field(document, "state")) +
         urlLine(document);
}

std::string printMedia(const Json& document) {
  double year = 0;
  // A missing or non-numeric year stays 0, so no year is shown.
  if (const auto it = document.find("year"); it != document.end() && it->is_number()) {
    year = it->get<double>();
  }
  std::string first;
  if (year > 0) {
    // The year is shown whole; a fraction is dropped, never rounded up.
    const double whole = std::trunc(std::min(year, 9.0e18));
    first = fmt::format("  [{}] {} ({})\n", field(document, "kind"), field(document, "title"),
                        static_cast<std::int64_t>(whole));
  } else {
    first = fmt::format("  [{}] {}\n", field(document, "kind"), field(document, "title"));
  }
  return first + urlLine(document);
}

std::string printBook(const Json& document) {
  const std::string author = field(document, "author");
  std::string first =
      author.empty() ? fmt::format("  [{}] {}\n", field(document, "kind"), field(document, "title"))
                     : fmt::format("  [{}] {} — {}\n", field(document, "kind"),
                                   field(document, "title"), author);
  return first + urlLine(document);
}

// The order of this table is the order in which collections are queried and printed.
constexpr SearchTarget kTargets[] = {
    {"Forgejo issues/PRs", "forgejo_issues", "title,body", "forgejo", printIssue},
    {"Jellyfin media", "jellyfin_media", "title,overview", "jellyfin", printMedia},
    {"AudiobookShelf", "audiobookshelf_items", "title,author,description", "abs", printBook},
};

struct CollectionAnswer {
  std::int64_t found = 0;
  std::vector<Json> documents;  // each an object
};

Result<CollectionAnswer> decodeCollectionAnswer(const Json& doc) {
  platform::MemberReader r(doc);
  CollectionAnswer answer;
  // found is the collection's total match count and can exceed the documents returned. With found
  // 42 and --per-page 10, the header says 42 result(s) over ten entries.
  answer.found = r.integer("found");
  const Json* hits = r.array("hits");
  if (!r.ok()) return fail(r.error());
  // A missing hits array gives an answer with no documents but with whatever found said.
  if (hits == nullptr) return answer;
  for (const Json& hit : *hits) {
    platform::MemberReader h(hit);
    const Json* document = h.object("document");
    if (!h.ok()) return fail(h.error());
    // A hit without a document object becomes an empty object, and its printer prints a line with
    // empty fields.
    answer.documents.push_back(document != nullptr ? *document : Json::object());
  }
  return answer;
}

Result<CollectionAnswer> queryCollection(const std::string& baseURL, const std::string& key,
                                         const SearchTarget& target, const std::string& query,
                                         int perPage) {
  platform::HttpRequest request;
  // The query and field list are percent-encoded. The base URL and collection name go in
  // unchanged.
  request.url = fmt::format("{}/collections/{}/documents/search?per_page={}&q={}&query_by={}",
                            baseURL, target.coll, perPage, platform::percentEncode(query),
                            platform::percentEncode(target.queryBy));
  request.headers = {{"X-TYPESENSE-API-KEY", key}};
  request.timeout = kTypesenseTimeout;
  auto response = platform::httpSend(request);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    return failf("Typesense returned HTTP {}: {}", response->status,
                 platform::trimSpace(response->body));
  }
  auto doc = platform::parse(response->body);
  if (!doc) return fail(platform::wrap("parsing response", doc.error()));
  auto answer = decodeCollectionAnswer(*doc);
  if (!answer) return fail(platform::wrap("parsing response", answer.error()));
  return std::move(*answer);
}

// TYPESENSE_URL wins over --host, scheme and all.
std::string typesenseBaseURL(const Invocation& inv) {
  // An empty TYPESENSE_URL counts as unset.
  if (const char* url = std::getenv("TYPESENSE_URL"); url != nullptr && *url != '\0') return url;
  return "http://" + inv.flagText("host");
}

// The site keeps Typesense's in-cluster address as a URL; --host takes
// host:port, so the scheme goes and the service's usual port stands in when
// none is named.
std::string defaultHost() {
  std::string host = site::typesenseHost();
  if (host.starts_with("http://")) host.erase(0, 7);
  while (host.ends_with('/')) host.pop_back();
  if (host.find(':') == std::string::npos) host += ":8108";
  return host;
}

Status runSearch(Invocation& inv) {
  auto key = serviceKey("TYPESENSE_API_KEY", "typesense-token");
  if (!key) {
    return fail(
        "no Typesense token found; set TYPESENSE_API_KEY or write token to "
        "~/.config/tolvo/typesense-token");
  }
  const std::string baseURL = typesenseBaseURL(inv);
  bool anySwitch = false;
  // No switch means every target. Any switch limits the search to the switched ones, so --jellyfin
  // --abs skips Forgejo.
  for (const SearchTarget& target : kTargets) anySwitch = anySwitch || inv.flagBool(target.flag);

  bool printed = false;
  for (const SearchTarget& target : kTargets) {
    if (anySwitch && !inv.flagBool(target.flag)) continue;
    auto answer = queryCollection(baseURL, *key, target, inv.arg(0), inv.flagInt("per-page"));
    if (!answer) {
      inv.err() << fmt::format("warn: {}: {}\n", target.label, answer.error().message());
      continue;
    }
    // A collection with no matches prints nothing and does not count as printed.
    if (answer->found == 0) continue;
    std::string out = fmt::format("## {} ({} result(s))\n\n", target.label, answer->found);
    for (const Json& document : answer->documents) out += target.printDoc(document) + "\n";
    // Flushing after each section shows results as each collection answers.
    inv.out() << out << std::flush;
    printed = true;
  }
  // Also printed when every request failed; in that case the warnings have already gone to stderr.
  if (!printed) inv.out() << "No results.\n";
  return {};
}

constexpr const char* kDescription =
    "Run one full-text query against the cluster's Typesense index, which holds\n"
    "three sources, each in a collection of its own:\n"
    "  Forgejo issues and pull requests   (forgejo_issues)\n"
    "  Jellyfin media                     (jellyfin_media)\n"
    "  AudiobookShelf items               (audiobookshelf_items)\n"
    "\n"
    "All three collections are searched unless --forgejo, --jellyfin or --abs\n"
    "restrict the search to the ones named. A collection that cannot be searched\n"
    "is reported as a warning and the others are still shown.\n"
    "\n"
    "The API key comes from TYPESENSE_API_KEY, else from the file\n"
    "~/.config/tolvo/typesense-token. The server is TYPESENSE_URL when set\n"
    "(scheme included), else http:// followed by --host.";

constexpr const char* kExamples =
    "  tolvo search 'dispatcher queue'\n"
    "  tolvo search --forgejo 'relay timeout'\n"
    "  tolvo search --jellyfin --abs 'dune'\n"
    "  TYPESENSE_URL=https://typesense.example tolvo search --per-page 3 'kubernetes'";

}  // namespace

void registerSearchCommands(platform::Command& root) {
  root.add({
               .usage = "search <query>",
               .summary = "Search cluster content via Typesense",
               .description = kDescription,
               .examples = kExamples,
               .args = ArgRule::exactly(1),
               .run = runSearch,
           })
      .addFlag(
          Flag::text("host", defaultHost(), "Typesense host:port (overridden by TYPESENSE_URL)"))
      .addFlag(Flag::integer("per-page", 10, "results per collection"))
      .addFlag(Flag::boolean("forgejo", false, "search Forgejo issues/PRs only"))
      .addFlag(Flag::boolean("jellyfin", false, "search Jellyfin media only"))
      .addFlag(Flag::boolean("abs", false, "search AudiobookShelf only"));
}

}  // namespace tolvo
