/*
 * Builds the browser page that shows a slot's thoughts stream: a fixed stylesheet and script are
 * placed into an HTML shell named after the slot. The script fetches /thoughts, buffers the
 * response, and cuts it at each blank line into server-sent event blocks. The data lines of a
 * block are joined and parsed as one record, which becomes one or more entries built only through
 * textContent. The ": connected" comment clears the log, because every connection replays the
 * session from its start. Pause holds new entries and counts them until Resume appends them in
 * order; a failed or ended stream reconnects after one second.
 */
#include "agent/viewer_page.hpp"

#include <fmt/format.h>

#include "platform/html.hpp"

namespace tolvo {
namespace {

// The class names here are the ones the script assigns: every entry gets "entry" plus assistant,
// user, tool, result, error or notice. "tool error" carries both classes, so a failed tool result
// keeps the tool's monospace font and takes the error border and background, since .error comes
// later in the sheet. Renaming a class in either place silently drops its styling.
constexpr const char* kStyle = R"(
body{font:14px/1.45 system-ui,sans-serif;margin:0;color:#1d2330;background:#f7f8fa}
header{position:sticky;top:0;background:#1d2330;color:#fff;padding:.6rem 1rem;display:flex;
gap:1rem;align-items:center}
header h1{font-size:1.05rem;margin:0;flex:1}#state{font-size:.85rem;color:#c9d1e0}
button{font:inherit;padding:.2rem .8rem;border-radius:4px;border:1px solid #8894a8;
background:#2d3546;color:#fff;cursor:pointer}
#log{padding:.8rem 1rem 3rem}
.entry{margin:.35rem 0;padding:.35rem .6rem;border-left:3px solid #c4cad4;background:#fff;
white-space:pre-wrap;word-break:break-word}
.label{font-weight:600;margin-right:.4rem;color:#4a5568}
.assistant{border-color:#3b82f6}.tool{border-color:#d97706;font-family:ui-monospace,monospace;
font-size:12.5px}.result{border-color:#16a34a}.error{border-color:#dc2626;background:#fff5f5}
.notice{border:none;background:none;color:#667;font-style:italic;padding:.1rem .6rem}
)";

// Every piece of the stream reaches the page through textContent; nothing
// the session wrote is ever parsed as HTML.
constexpr const char* kScript = R"JS(
(function () {
  "use strict";
  var log = document.getElementById("log");
  var state = document.getElementById("state");
  var pauseButton = document.getElementById("pause");
  var paused = false, held = [];
  function scroll() { window.scrollTo(0, document.body.scrollHeight); }
  function show(node) {
    if (paused) { held.push(node); pauseButton.textContent = "Resume (" + held.length + " new)"; return; }
    log.appendChild(node);
    scroll();
  }
  pauseButton.addEventListener("click", function () {
    paused = !paused;
    if (!paused) {
      held.forEach(function (n) { log.appendChild(n); });
      held = [];
      scroll();
    }
    pauseButton.textContent = paused ? "Resume" : "Pause";
  });
  function entry(cls, label, text) {
    var div = document.createElement("div");
    div.className = "entry " + cls;
    if (label) {
      var span = document.createElement("span");
      span.className = "label";
      span.textContent = label;
      div.appendChild(span);
    }
    div.appendChild(document.createTextNode(text));
    return div;
  }
  function notice(text) { show(entry("notice", "", text)); }
  function asText(v) {
    if (v === null || v === undefined) return "";
    if (typeof v === "string") return v;
    if (Array.isArray(v)) return v.map(function (b) { return b && b.type === "text" ? b.text : asText(b); }).join("\n");
    return JSON.stringify(v);
  }
  function blocks(kind, content) {
    if (typeof content === "string" || !Array.isArray(content)) {
      show(entry(kind === "assistant" ? "assistant" : "user", kind === "assistant" ? "assistant" : "user", asText(content)));
      return;
    }
    content.forEach(function (b) {
      if (!b) return;
      if (b.type === "text") show(entry(kind === "assistant" ? "assistant" : "user", kind, b.text || ""));
      else if (b.type === "thinking") show(entry("assistant", "thinking", b.thinking || ""));
      else if (b.type === "tool_use") show(entry("tool", "→ " + (b.name || "tool"), JSON.stringify(b.input || {})));
      else if (b.type === "tool_result") show(entry(b.is_error ? "tool error" : "tool", b.is_error ? "✗ result" : "← result", asText(b.content)));
      else show(entry("user", b.type || kind, asText(b)));
    });
  }
  function record(r) {
    switch (r.kind) {
      case "init": show(entry("notice", "", "session " + (r.session_id || "") + " started")); break;
      case "assistant": case "user": blocks(r.kind, r.content); break;
      case "tool_result": show(entry(r.is_error ? "tool error" : "tool", r.is_error ? "✗ result" : "← result", asText(r.content))); break;
      case "result": show(entry(r.subtype === "success" ? "result" : "error", "result (" + (r.subtype || "") + ")", r.result || "")); break;
      default: show(entry("user", r.kind || "event", JSON.stringify(r)));
    }
  }
  function handle(block) {
    var data = [];
    block.split("\n").forEach(function (line) {
      if (line.indexOf("data:") === 0) data.push(line.slice(5).replace(/^ /, ""));
      else if (line === ": connected") {
        // Each connection replays the whole session from the start.
        log.replaceChildren(); held = [];
        state.textContent = "connected";
        notice("connected");
      } else if (line === ": waiting for session") {
        state.textContent = "waiting for session";
        if (!log.lastChild || log.lastChild.textContent !== "waiting for session…") notice("waiting for session…");
      }
    });
    if (data.length === 0) return;
    try { record(JSON.parse(data.join("\n"))); } catch (e) { /* not a record */ }
  }
  var retryMs = 1000;
  function connect() {
    state.textContent = "connecting…";
    fetch("/thoughts", {cache: "no-store"}).then(function (resp) {
      if (!resp.ok || !resp.body) throw new Error("HTTP " + resp.status);
      var reader = resp.body.getReader(), decoder = new TextDecoder(), pending = "";
      function pump() {
        return reader.read().then(function (chunk) {
          if (chunk.done) throw new Error("stream ended");
          pending += decoder.decode(chunk.value, {stream: true});
          var end;
          while ((end = pending.indexOf("\n\n")) >= 0) {
            handle(pending.slice(0, end));
            pending = pending.slice(end + 2);
          }
          return pump();
        });
      }
      return pump();
    }).catch(function (e) {
      state.textContent = "disconnected — reconnecting";
      notice("stream dropped (" + e.message + ") — reconnecting…");
      setTimeout(connect, retryMs);
    });
  }
  connect();
})();
)JS";

}  // namespace

// Returns the complete page as one string, ending in a line break. The state span reads "needs
// JavaScript to stream" until the script replaces it with "connecting…", so a page without scripts
// explains why it stays empty.
std::string renderViewerPage(std::string_view slotName) {
  // An empty slot name would leave the title and heading blank. For slotName "" the title becomes
  // "slot · thoughts" and the heading "slot".
  const std::string name = slotName.empty() ? std::string("slot") : std::string(slotName);
  // The stylesheet and script are passed as arguments, not as part of the format string, so fmt
  // never treats their many braces as fields. Only the literal's four {} are replaced, in order:
  // title name, style, heading name, script. The slot name goes through escapeHtml in both places
  // it appears. The two constants go in unescaped, which is why kScript must never contain the
  // text that closes a script element.
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>{} · thoughts</title><style>{}</style></head>\n<body>\n"
      "<header><h1 id=\"slot\">{}</h1><span id=\"state\">needs JavaScript to stream</span>"
      "<button id=\"pause\" type=\"button\">Pause</button></header>\n"
      "<main id=\"log\"></main>\n<script>{}</script>\n</body></html>\n",
      platform::escapeHtml(name), kStyle, platform::escapeHtml(name), kScript);
}

}  // namespace tolvo
