/*
 * Renders the dispatcher's status page as one HTML document, and the same view as JSON for the
 * page's script. renderStatusPage builds the slots table, queue list and finished table on the
 * server from a StatusView, escaping each dispatcher-supplied string, so the page reads as a
 * snapshot with scripts off. The embedded script fetches "/status", rebuilds the bodies with ids
 * "slots", "queue" and "history" from statusViewJson's members, and schedules the next fetch two
 * seconds after each one settles. The two renderings must agree on column order, CSS classes,
 * empty-row placeholders and member names, so a column added to one belongs in the other.
 * showKinds switches the Kind column and the JSON "kind" members together.
 */
#include "dispatcher/status_page.hpp"

#include <fmt/format.h>

#include "platform/html.hpp"
#include "platform/json.hpp"

namespace tolvo {
namespace {

using platform::escapeHtml;

// Shared by the server's snapshot and the script, so both draw alike.
constexpr const char* kStyle = R"(
body{font:14px/1.45 system-ui,sans-serif;margin:1.5rem;color:#1d2330;background:#f7f8fa}
h1{font-size:1.3rem;margin:0 0 .2rem}h2{font-size:1.05rem;margin:1.4rem 0 .5rem}
a{color:#1f5fbf}#live{color:#667;font-size:.85rem}
table{border-collapse:collapse;background:#fff;min-width:60%}
th,td{border:1px solid #d8dce3;padding:.35rem .6rem;text-align:left;vertical-align:top}
th{background:#eef1f5;font-weight:600}
.state{font-weight:600;border-radius:3px;padding:0 .4rem}
.busy{background:#fde8c8;color:#8a4b00}.free{background:#d9f2df;color:#17672e}
.intent{white-space:pre-wrap;max-width:36rem}
.down{color:#a1261b;font-size:.85rem}
.alert{background:#fbe0dd;color:#7d1d13;border:1px solid #e9a59c;padding:.4rem .7rem;display:inline-block}
[hidden]{display:none}
ol{background:#fff;border:1px solid #d8dce3;padding:.5rem 2rem;min-width:55%;display:inline-block}
li{margin:.2rem 0}.empty{color:#667;font-style:italic}li.empty{list-style:none}
.kind{font-family:ui-monospace,monospace;color:#4a3d8f}
.outcome{font-weight:600}.done{color:#17672e}.stopped{color:#8a4b00}
.dropped,.refused{color:#a1261b}.reason{font-size:.85rem;color:#667}
)";

// Builds every data-bearing node with textContent: nothing from the
// dispatcher is ever parsed as HTML.
constexpr const char* kScript = R"JS(
(function () {
  "use strict";
  var forge = document.body.getAttribute("data-forge") || "";
  var home = document.body.getAttribute("data-repo") || "";
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function link(path, text) {
    if (!forge) return el("span", text);
    var a = el("a", text);
    a.href = forge + "/" + path;
    return a;
  }
  function issueNode(repo, issue) {
    if (!repo) return el("span", "chat request");
    if (!issue) return el("span", repo);
    return link(repo + "/issues/" + issue, repo + "#" + issue);
  }
  function cell(tr, child) {
    var td = el("td");
    if (child) td.appendChild(child);
    tr.appendChild(td);
    return td;
  }
  function render(s) {
    var rows = (s.slots || []).map(function (slot) {
      var tr = el("tr");
      tr.setAttribute("data-slot", slot.name);
      cell(tr, el("span", slot.name));
      if (slot.kind !== undefined) cell(tr, el("span", slot.kind, "kind"));
      var st = cell(tr, el("span", slot.busy ? "busy" : "free", "state " + (slot.busy ? "busy" : "free")));
      if (slot.unreachable_until) {
        st.appendChild(el("div", "unreachable (" + slot.failed_calls + " failed) · retried " +
                                 slot.unreachable_until, "down"));
      }
      cell(tr, slot.busy ? issueNode(slot.repo, slot.issue) : el("span", "—"));
      cell(tr, el("span", slot.busy ? (slot.intent || "—") : "—")).className = "intent";
      cell(tr, el("span", slot.busy ? slot.since : "—"));
      cell(tr, slot.opened_pr ? link(home + "/pulls/" + slot.opened_pr, "#" + slot.opened_pr)
                              : el("span", "—"));
      return tr;
    });
    document.getElementById("slots").replaceChildren.apply(document.getElementById("slots"), rows);
    var saves = document.getElementById("saves");
    saves.textContent = s.saves_failing_since
        ? "The state file has not been written since " + s.saves_failing_since : "";
    saves.hidden = !s.saves_failing_since;
    var items = (s.queue || []).map(function (w) {
      var li = el("li");
      li.appendChild(issueNode(w.repo, w.issue));
      li.appendChild(el("span", " — " + w.intent + (w.user ? " (" + w.user + ")" : "")));
      if (w.kind !== undefined) li.appendChild(el("span", " · " + w.kind, "kind"));
      return li;
    });
    var q = document.getElementById("queue");
    if (items.length === 0) items = [el("li", "empty", "empty")];
    q.replaceChildren.apply(q, items);
    var done = (s.history || []).map(function (f) {
      var tr = el("tr");
      cell(tr, el("span", f.finished_at));
      cell(tr, issueNode(f.repo, f.issue));
      cell(tr, el("span", f.user || "—"));
      cell(tr, el("span", f.intent || "—")).className = "intent";
      cell(tr, el("span", f.slot || "—"));
      var ended = cell(tr, el("span", f.outcome, "outcome " + f.outcome));
      if (f.reason) ended.appendChild(el("div", f.reason, "reason"));
      cell(tr, el("span", f.waited || "—"));
      cell(tr, el("span", f.worked || "—"));
      return tr;
    });
    if (done.length === 0) {
      var none = el("tr");
      cell(none, el("span", "nothing has finished yet")).colSpan = 8;
      none.className = "empty";
      done = [none];
    }
    var h = document.getElementById("history");
    h.replaceChildren.apply(h, done);
    document.getElementById("live").textContent = "live · updated " + new Date().toLocaleTimeString();
  }
  function tick() {
    fetch("/status", {cache: "no-store"})
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(render)
      .catch(function (e) {
        document.getElementById("live").textContent = "not updating: " + e.message;
      })
      .finally(function () { setTimeout(tick, 2000); });
  }
  tick();
})();
)JS";

// Without a forge URL there is nothing to link to, so the text is shown as a plain span. Otherwise
// the href is forge + "/" + path, and both href and text are escaped so a quote in a repository
// name cannot close the attribute.
std::string linkHtml(const std::string& forge, const std::string& path, const std::string& text) {
  if (forge.empty()) return "<span>" + escapeHtml(text) + "</span>";
  return fmt::format("<a href=\"{}\">{}</a>", escapeHtml(forge + "/" + path), escapeHtml(text));
}

// Takes the same three cases as the script's issueNode. An empty repo is a chat request, and issue
// 0 is a repo with no particular issue. Otherwise it builds a link, e.g. repo "o/r" with issue 12
// gives path "o/r/issues/12" and text "o/r#12".
std::string issueHtml(const std::string& forge, const std::string& repo, std::int64_t issue) {
  if (repo.empty()) return "<span>chat request</span>";
  if (issue == 0) return "<span>" + escapeHtml(repo) + "</span>";
  return linkHtml(forge, fmt::format("{}/issues/{}", repo, issue),
                  fmt::format("{}#{}", repo, issue));
}

// Only the four outcomes that have CSS rules (.done, .stopped, .dropped, .refused) become a class.
// Any other outcome gets an empty class and plain styling, so the server-rendered class attribute
// only ever holds one of these constants.
const char* outcomeClass(const std::string& outcome) {
  for (const char* known : {"done", "stopped", "dropped", "refused"}) {
    if (outcome == known) return known;
  }
  return "";
}

// An empty field shows the dash placeholder the script also uses, and non-empty text is escaped.
std::string orDash(const std::string& text) { return text.empty() ? "—" : escapeHtml(text); }

}  // namespace

// Keeps the two largest units that apply and truncates the rest rather than rounding. For example,
// 59 gives "59s", 192 gives "3m 12s", 7500 gives "2h 5m" (7500/3600 = 2, remainder 300/60 = 5),
// and 273600 gives "3d 4h". Negative input is clamped to zero, so a clock step backwards reads
// "0s".
std::string spanText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  constexpr std::int64_t kMinute = 60;
  constexpr std::int64_t kHour = 60 * kMinute;
  constexpr std::int64_t kDay = 24 * kHour;
  if (seconds < kMinute) return fmt::format("{}s", seconds);
  if (seconds < kHour) return fmt::format("{}m {}s", seconds / kMinute, seconds % kMinute);
  if (seconds < kDay) return fmt::format("{}h {}m", seconds / kHour, seconds % kHour / kMinute);
  return fmt::format("{}d {}h", seconds / kDay, seconds % kDay / kHour);
}

// Builds each section's markup as a string first, then splices the strings into a single page
// template. The finished table has eight columns: its header, each history row and the colspan of
// its empty row must all keep that count.
std::string renderStatusPage(const StatusView& view) {
  const std::string& forge = view.forgeURL;
  std::string rows;
  for (const auto& s : view.slots) {
    // The same word is both the visible state and its CSS class, matching the .busy and .free
    // rules.
    const char* state = s.busy ? "busy" : "free";
    std::string down;
    // The unreachable note appears only while unreachableUntil is set, and sits under the state
    // badge in the same cell. This mirrors the script's unreachable_until check.
    if (!s.unreachableUntil.empty()) {
      down = fmt::format("<div class=\"down\">unreachable ({} failed) · retried {}</div>",
                         s.failedCalls, escapeHtml(s.unreachableUntil));
    }
    // The Kind cell is emitted only with showKinds. The template's optional Kind header uses the
    // same flag, so cells and headers stay aligned.
    const std::string kind =
        view.showKinds ? "<td><span class=\"kind\">" + escapeHtml(s.kind) + "</span></td>" : "";
    // Columns run slot, optional kind, state, issue, intent, since, opened PR. Issue, intent and
    // since are filled only on busy slots, while an opened PR shows on either state. The PR link
    // is built under view.repo, the served repository, not the slot's repo. The name is escaped
    // into both the data-slot attribute and the first cell.
    rows += fmt::format(
        "<tr data-slot=\"{}\"><td><span>{}</span></td>{}<td><span class=\"state {}\">{}</span>{}"
        "</td><td>{}</td><td class=\"intent\"><span>{}</span></td><td><span>{}</span></td><td>{}"
        "</td></tr>\n",
        escapeHtml(s.name), escapeHtml(s.name), kind, state, state, down,
        s.busy ? issueHtml(forge, s.repo, s.issue) : "<span>—</span>",
        s.busy && !s.intent.empty() ? escapeHtml(s.intent) : "—",
        s.busy ? escapeHtml(s.since) : "—",
        s.openedPR != 0 ? linkHtml(forge, fmt::format("{}/pulls/{}", view.repo, s.openedPR),
                                   fmt::format("#{}", s.openedPR))
                        : "<span>—</span>");
  }
  std::string items;
  // Each waiting request becomes one list item: issue link, intent, then the requester in
  // parentheses when known, then the kind when showKinds is set.
  for (const auto& w : view.queue) {
    items += fmt::format(
        "<li>{}<span> — {}{}</span>{}</li>\n", issueHtml(forge, w.repo, w.issue),
        escapeHtml(w.intent), w.user.empty() ? "" : " (" + escapeHtml(w.user) + ")",
        view.showKinds ? "<span class=\"kind\"> · " + escapeHtml(w.kind) + "</span>" : "");
  }
  // An empty queue still gets one italic "empty" item so the list does not collapse. The script
  // inserts the same placeholder.
  if (items.empty()) items = "<li class=\"empty\">empty</li>\n";
  std::string done;
  // Cell order follows the header: finished, issue, requester, intent, slot, outcome with an
  // optional reason line under it, waited, worked.
  for (const auto& f : view.history) {
    done += fmt::format(
        "<tr><td><span>{}</span></td><td>{}</td><td><span>{}</span></td><td class=\"intent\">"
        "<span>{}</span></td><td><span>{}</span></td><td><span class=\"outcome {}\">{}</span>{}"
        "</td><td><span>{}</span></td><td><span>{}</span></td></tr>\n",
        escapeHtml(f.finishedAt), issueHtml(forge, f.repo, f.issue), orDash(f.user),
        orDash(f.intent), orDash(f.slot), outcomeClass(f.outcome), escapeHtml(f.outcome),
        f.reason.empty() ? std::string()
                         : "<div class=\"reason\">" + escapeHtml(f.reason) + "</div>",
        orDash(f.waited), orDash(f.worked));
  }
  // colspan 8 makes the placeholder span all eight columns of the finished table.
  if (done.empty()) {
    done =
        "<tr class=\"empty\"><td colspan=\"8\"><span>nothing has finished yet</span></td></tr>\n";
  }
  // With no repository configured, the title is just "dispatcher" and the heading shows a dash
  // instead of a link.
  const std::string title = view.repo.empty() ? "dispatcher" : "dispatcher · " + view.repo;
  // Placeholders in order: title, style, data-forge, data-repo, heading link, hidden attribute,
  // saves alert text, optional Kind header, slot rows, queue items, history rows, script. The
  // saves paragraph is always present and only hidden, so the script can find it by id and toggle
  // it. The live line says "snapshot" until the script's first render replaces it.
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>{}</title><style>{}</style></head>\n"
      "<body data-forge=\"{}\" data-repo=\"{}\">\n<h1>Dispatcher · {}</h1>\n"
      "<div id=\"live\">snapshot</div>\n"
      "<p id=\"saves\" class=\"alert\"{}>{}</p>\n"
      "<h2>Slots</h2>\n<table><thead><tr><th>Slot</th>{}<th>State</th><th>Issue</th>"
      "<th>Intent</th><th>Since</th><th>Opened PR</th></tr></thead>\n<tbody id=\"slots\">\n{}"
      "</tbody></table>\n<h2>Queue</h2>\n<ol id=\"queue\">\n{}</ol>\n"
      "<h2>Finished <a href=\"/history\" id=\"history-all\">(all, as JSON)</a></h2>\n"
      "<table><thead><tr><th>Finished</th><th>Issue</th><th>Requester</th><th>Intent</th>"
      "<th>Slot</th><th>Outcome</th><th>Waited</th><th>Worked</th></tr></thead>\n"
      "<tbody id=\"history\">\n{}</tbody></table>\n<script>{}</script>\n"
      "</body></html>\n",
      escapeHtml(title), kStyle, escapeHtml(forge), escapeHtml(view.repo),
      view.repo.empty() ? std::string("<span>—</span>") : linkHtml(forge, view.repo, view.repo),
      view.savesFailingSince.empty() ? " hidden" : "",
      view.savesFailingSince.empty()
          ? std::string()
          : "The state file has not been written since " + escapeHtml(view.savesFailingSince),
      view.showKinds ? "<th>Kind</th>" : "", rows, items, done, kScript);
}

// Member names must match what the script reads: opened_pr, failed_calls, unreachable_until,
// finished_at, saves_failing_since. Renaming one here without the script leaves that cell blank.
std::string statusViewJson(const StatusView& view) {
  platform::OrderedJson slots = platform::OrderedJson::array();
  for (const auto& s : view.slots) {
    slots.push_back({{"name", s.name},
                     {"busy", s.busy},
                     {"repo", s.repo},
                     {"issue", s.issue},
                     {"intent", s.intent},
                     {"since", s.since},
                     {"opened_pr", s.openedPR},
                     {"failed_calls", s.failedCalls},
                     {"unreachable_until", s.unreachableUntil}});
    // "kind" is added only with showKinds because the script adds a Kind cell whenever the member
    // is present. Emitting it otherwise would shift every later cell under a header that has no
    // Kind column.
    if (view.showKinds) slots.back()["kind"] = s.kind;
  }
  platform::OrderedJson queue = platform::OrderedJson::array();
  for (const auto& w : view.queue) {
    queue.push_back({{"repo", w.repo}, {"issue", w.issue}, {"user", w.user}, {"intent", w.intent}});
    if (view.showKinds) queue.back()["kind"] = w.kind;
  }
  platform::OrderedJson history = platform::OrderedJson::array();
  for (const auto& f : view.history) {
    history.push_back({{"repo", f.repo},
                       {"issue", f.issue},
                       {"user", f.user},
                       {"intent", f.intent},
                       {"slot", f.slot},
                       {"outcome", f.outcome},
                       {"reason", f.reason},
                       {"finished_at", f.finishedAt},
                       {"waited", f.waited},
                       {"worked", f.worked}});
  }
  // repo and forge are sent too, although the script takes its link bases from the body's
  // data-repo and data-forge attributes.
  platform::OrderedJson root = {{"repo", view.repo},
                                {"forge", view.forgeURL},
                                {"slots", std::move(slots)},
                                {"queue", std::move(queue)},
                                {"history", std::move(history)},
                                {"saves_failing_since", view.savesFailingSince}};
  return platform::dump(root);
}

}  // namespace tolvo
