/*
 * Two commands over the Sourcebot HTTP API: repos lists the indexed repositories, and search sends
 * a query and prints the matching files and lines. Both fetch an API key, make one request through
 * callSourcebot, decode the JSON body into plain structs with MemberReader, and write text to
 * standard output. Decoding stops at the first member the reader rejects, and that failure is
 * wrapped as "parsing response".
 */
#include "cluster/codesearch.hpp"

#include <chrono>
#include <cstdint>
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

namespace tolvo {
namespace {

using platform::ArgRule;
using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::MemberReader;
using platform::Result;
using platform::Status;

// Applied to every request made by both commands.
constexpr std::chrono::seconds kSourcebotTimeout{15};

struct Chunk {
  std::string content;
  std::int64_t line = 0;  // of the first match, else of the chunk's first line
};

struct FileHit {
  std::string path;
  std::string repository;
  std::string language;
  std::string webURL;
  std::vector<Chunk> chunks;
};

// The counts are as Sourcebot reports them; durationNanos is in nanoseconds and is converted to
// milliseconds only when printed.
struct SearchAnswer {
  std::vector<FileHit> files;
  bool exhaustive = false;
  std::int64_t totalMatchCount = 0;
  std::int64_t fileCount = 0;
  std::int64_t durationNanos = 0;
};

struct Repo {
  std::string name;
  std::string webURL;
};

// Returns a shared static null value for an absent member, so a nested MemberReader can be built
// without a null check; how that reader treats null is up to the reader.
const Json& orNull(const Json* value) {
  static const Json kNull;
  return value != nullptr ? *value : kNull;
}

// Decodes each element of a JSON array (nullptr reads as empty) with decode,
// stopping at the first failure.
template <class T, class Decode>
Result<std::vector<T>> decodeList(const Json* list, Decode decode) {
  // An absent list gives an empty vector, and a later element is never decoded once an earlier one
  // fails.
  std::vector<T> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const Json& item : *list) {
    Result<T> one = decode(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<Chunk> decodeChunk(const Json& item) {
  MemberReader r(item);
  Chunk chunk;
  chunk.content = r.string("content");
  const Json* contentStart = r.object("contentStart");
  const Json* ranges = r.array("matchRanges");
  if (!r.ok()) return fail(r.error());
  MemberReader start(orNull(contentStart));
  chunk.line = start.integer("lineNumber");
  if (!start.ok()) return fail(start.error());
  if (ranges != nullptr && !ranges->empty()) {
    MemberReader range(ranges->front());
    MemberReader first(orNull(range.object("start")));
    // This check also covers the start object read on the line above.
    if (!range.ok()) return fail(range.error());
    chunk.line = first.integer("lineNumber");
    if (!first.ok()) return fail(first.error());
  }
  return chunk;
}

// The path is the text member of the nested fileName object; chunks are decoded only after every
// flat member read cleanly.
Result<FileHit> decodeFile(const Json& item) {
  MemberReader r(item);
  FileHit file;
  const Json* fileName = r.object("fileName");
  file.repository = r.string("repository");
  file.language = r.string("language");
  file.webURL = r.string("webUrl");
  const Json* chunks = r.array("chunks");
  if (!r.ok()) return fail(r.error());
  MemberReader name(orNull(fileName));
  file.path = name.string("text");
  if (!name.ok()) return fail(name.error());
  auto decoded = decodeList<Chunk>(chunks, decodeChunk);
  if (!decoded) return fail(decoded.error());
  file.chunks = std::move(*decoded);
  return file;
}

// The stats member named duration is stored in durationNanos; files are decoded last.
Result<SearchAnswer> decodeSearchAnswer(const Json& doc) {
  MemberReader r(doc);
  SearchAnswer answer;
  const Json* files = r.array("files");
  answer.exhaustive = r.boolean("isSearchExhaustive");
  const Json* stats = r.object("stats");
  if (!r.ok()) return fail(r.error());
  MemberReader s(orNull(stats));
  answer.totalMatchCount = s.integer("totalMatchCount");
  answer.fileCount = s.integer("fileCount");
  answer.durationNanos = s.integer("duration");
  if (!s.ok()) return fail(s.error());
  auto decoded = decodeList<FileHit>(files, decodeFile);
  if (!decoded) return fail(decoded.error());
  answer.files = std::move(*decoded);
  return answer;
}

// A null body reads as an empty list, and any top-level value other than an array or null fails
// with its type name. Each repository takes repoName and webUrl.
Result<std::vector<Repo>> decodeRepos(const Json& doc) {
  if (!doc.is_null() && !doc.is_array()) {
    return failf("json: cannot unmarshal {} into a list of repositories", doc.type_name());
  }
  return decodeList<Repo>(doc.is_null() ? nullptr : &doc, [](const Json& item) -> Result<Repo> {
    MemberReader r(item);
    Repo repo{r.string("repoName"), r.string("webUrl")};
    if (!r.ok()) return fail(r.error());
    return repo;
  });
}

// serviceKey is given the variable name and the file name, and the error names both places.
Result<std::string> sourcebotKey() {
  if (auto key = serviceKey("SOURCEBOT_TOKEN", "sourcebot-token")) return std::move(*key);
  return fail(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/tolvo/sourcebot-token");
}

// One exchange with the Sourcebot API; gives the decoded body of a success.
Result<Json> callSourcebot(const std::string& host, const std::string& key, std::string method,
                           std::string_view path, std::string body = {}) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = "https://" + host + std::string(path);
  request.headers = {{"X-Sourcebot-Api-Key", key}};
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  request.timeout = kSourcebotTimeout;
  auto response = platform::httpSend(request);
  if (!response) return fail(response.error());
  // Any status of 300 or more, redirects included, is an error that carries the trimmed body; a
  // success body that is not JSON fails as "parsing response".
  if (response->status >= 300) {
    return failf("Sourcebot returned HTTP {}: {}", response->status,
                 platform::trimSpace(response->body));
  }
  auto doc = platform::parse(response->body);
  if (!doc) return fail(platform::wrap("parsing response", doc.error()));
  return std::move(*doc);
}

std::string searchRequestBody(const std::string& query, int matches, int contextLines,
                              int maxFiles) {
  // With "foo", 5, 0 and 10 the members are query, matches 5 and maxFileCount 10, in that order,
  // and contextLines is left out. Negative values are sent as given.
  platform::OrderedJson body = {{"query", query}};
  // A zero is left out so that the service's own default applies.
  if (matches != 0) body["matches"] = matches;
  if (contextLines != 0) body["contextLines"] = contextLines;
  if (maxFiles != 0) body["maxFileCount"] = maxFiles;
  return platform::dump(body, platform::Escaping::Go);
}

// Only trailing '\n' chars are removed; newlines inside the chunk remain.
std::string_view withoutTrailingNewlines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

std::string formatSearchAnswer(const SearchAnswer& answer, bool withStats) {
  // An empty file list prints only "No results.", even with --stats.
  if (answer.files.empty()) return "No results.\n";
  std::string out =
      fmt::format("# {} match(es) across {} file(s)", answer.totalMatchCount, answer.fileCount);
  if (!answer.exhaustive) out += " (results truncated — use --files or narrow your query)";
  out += "\n\n";
  for (const FileHit& file : answer.files) {
    if (file.language.empty()) {
      out += fmt::format("## {}  [{}]\n", file.path, file.repository);
    } else {
      out += fmt::format("## {}  [{}]  ({})\n", file.path, file.repository, file.language);
    }
    if (!file.webURL.empty()) out += fmt::format("   {}\n", file.webURL);
    for (const Chunk& chunk : file.chunks) {
      out += fmt::format("   L{}: {}\n", chunk.line, withoutTrailingNewlines(chunk.content));
    }
    out += "\n";
  }
  if (withStats) {
    // Nanoseconds become milliseconds by integer division, so 2,999,999 ns shows as 2ms. Files
    // shown is the number returned, which can be below the reported total.
    out += fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n",
                       answer.files.size(), answer.fileCount, answer.totalMatchCount,
                       answer.durationNanos / 1'000'000, answer.exhaustive);
  }
  return out;
}

// Names are padded to 50 runes so the URLs line up.
Status runRepos(Invocation& inv) {
  auto key = sourcebotKey();
  if (!key) return fail(key.error());
  auto doc = callSourcebot(inv.flagText("host"), *key, "GET", "/api/repos");
  if (!doc) return fail(doc.error());
  auto repos = decodeRepos(*doc);
  if (!repos) return fail(platform::wrap("parsing response", repos.error()));
  if (repos->empty()) {
    inv.out() << "No repositories indexed.\n";
    return {};
  }
  std::string out;
  for (const Repo& repo : *repos) {
    out += fmt::format("{}  {}\n", platform::padRightRunes(repo.name, 50), repo.webURL);
  }
  inv.out() << out;
  return {};
}

// Defaults 5, 0 and 10 send matches and maxFileCount and leave contextLines out;
// ArgRule::exactly(1) ensures arg(0) exists.
Status runSearch(Invocation& inv) {
  auto key = sourcebotKey();
  if (!key) return fail(key.error());
  std::string body = searchRequestBody(inv.arg(0), inv.flagInt("matches"), inv.flagInt("context"),
                                       inv.flagInt("files"));
  auto doc = callSourcebot(inv.flagText("host"), *key, "POST", "/api/search", std::move(body));
  if (!doc) return fail(doc.error());
  auto answer = decodeSearchAnswer(*doc);
  if (!answer) return fail(platform::wrap("parsing response", answer.error()));
  inv.out() << formatSearchAnswer(*answer, inv.flagBool("stats"));
  return {};
}

constexpr const char* kSearchDescription =
    "Search code across every repository that Sourcebot indexes, and print the\n"
    "matching files and lines in a compact form.\n"
    "\n"
    "The API key comes from SOURCEBOT_TOKEN, else from the file\n"
    "~/.config/tolvo/sourcebot-token.\n"
    "\n"
    "The query is passed to Sourcebot unchanged and uses the Zoekt query language:\n"
    "  foo bar            files containing both foo and bar\n"
    "  \"foo bar\"          the exact phrase\n"
    "  case:yes Foo       case-sensitive match\n"
    "  open.*File         a regular expression (terms are regular expressions)\n"
    "  f:\\.go$            restrict to file paths matching a regular expression\n"
    "  lang:python        restrict to a language\n"
    "  sym:ParseConfig    match symbol definitions\n"
    "  repo:tolvo         restrict to repositories whose name matches\n"
    "  foo OR bar         either term (terms side by side mean AND)\n"
    "  -f:_test.go        exclude what a term or filter matches";

constexpr const char* kSearchExamples =
    "  tolvo codesearch search 'resolveToken'\n"
    "  tolvo codesearch search 'sym:Dispatcher lang:go'\n"
    "  tolvo codesearch search 'repo:tolvo f:\\.yaml$ kubectl' --files 20\n"
    "  tolvo codesearch search '\"slot table\" -f:_test' --context 2 --stats";

}  // namespace

// --host is a persistent flag of the group, so both subcommands accept it, with
// site::sourcebotHost() as the default.
void registerCodesearchCommands(platform::Command& root) {
  platform::Command& codesearch =
      root.add({.usage = "codesearch", .summary = "Search code via Sourcebot"});
  codesearch.addPersistentFlag(Flag::text("host", site::sourcebotHost(), "Sourcebot hostname"));
  codesearch.add({
      .usage = "repos",
      .summary = "List repositories indexed by Sourcebot",
      .args = ArgRule::none(),
      .run = runRepos,
  });
  codesearch
      .add({
          .usage = "search <query>",
          .summary = "Search code across indexed repositories",
          .description = kSearchDescription,
          .examples = kSearchExamples,
          .args = ArgRule::exactly(1),
          .run = runSearch,
      })
      .addFlag(Flag::integer("matches", 5, "max matching chunks per file"))
      .addFlag(Flag::integer("context", 0, "lines of context around each match"))
      .addFlag(Flag::integer("files", 10, "max number of files to return"))
      .addFlag(Flag::boolean("stats", false,
                             "print search statistics (match count, duration, exhaustiveness)"));
}

}  // namespace tolvo
