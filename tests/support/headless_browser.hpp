// A headless Chromium (Debian's `chromium`) driven over its DevTools pipe,
// for tests of the pages the services serve on 127.0.0.1.
//
//   HeadlessBrowser browser;               // fails the test if chromium is absent
//   ASSERT_TRUE(browser.ok()) << browser.error();
//   ASSERT_TRUE(browser.open("http://127.0.0.1:" + port + "/"));
//   ASSERT_TRUE(browser.waitFor("document.querySelectorAll('tr').length == 2", 5s));
//   std::string text = browser.text("#queue");
//   browser.screenshot("page.png");
//
// The browser gets a temporary profile, runs with --no-sandbox (tests run as
// root) and is ended by its own PID with the object. Every call is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "support/harness.hpp"

namespace tolvo::testing {

class HeadlessBrowser {
 public:
  HeadlessBrowser(int width = 1100, int height = 700);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Navigates the page to `url`, returning once it has loaded (or false at
  // the time limit).
  bool open(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The value of a JavaScript expression, or nullopt when it threw or the
  // browser did not answer.
  std::optional<platform::Json> eval(const std::string& expression);
  // Evaluates `condition` every 50 ms until it is true or the time is up.
  bool waitFor(const std::string& condition, std::chrono::milliseconds timeout);
  // The textContent of the first element matching a CSS selector ("" if none).
  std::string text(const std::string& selector);
  // A PNG of the page as it shows now, written to `path`.
  bool screenshot(const std::string& path);
  // JavaScript dialogs (alert, confirm, prompt) the page opened so far.
  int dialogsOpened() const { return dialogs_; }

 private:
  // Sends a command (to the page's session unless `browserLevel`) and waits
  // for its answer; nullopt on an error answer or at the time limit.
  std::optional<platform::Json> call(const std::string& method, platform::Json params,
                                     bool browserLevel = false,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one message, waiting until `deadline`; nullopt when none came.
  std::optional<platform::Json> readMessage(std::chrono::steady_clock::time_point deadline);
  void noteEvent(const platform::Json& message);

  TempDir profile_{"chromium-profile"};
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string buffer_;
  std::string session_;
  int nextId_ = 1;
  int dialogs_ = 0;
  bool loaded_ = false;
  std::string error_;
};

}  // namespace tolvo::testing
