/*
 * Implements ci status: the run-index argument is parsed by parseRunIndex, a client is built from
 * --host and --repo, and runStatus then polls runByIndex until isTerminalRunState accepts the
 * run's status or the --timeout deadline passes. The deadline is computed once, before the first
 * lookup, by deadlineAfter. A terminal status is printed before the command picks its result, so
 * failure, cancelled and skipped still show their word on output ahead of the error.
 */
#include "forge/ci_status.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/site.hpp"
#include "forge/ci_logs.hpp"
#include "platform/duration.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

// now + timeout, held at the clock's ends instead of wrapping around.
Clock::time_point deadlineAfter(Clock::time_point now, Clock::duration timeout) {
  // Plain addition would overflow for a huge timeout; clamping to max makes the deadline
  // unreachable instead of wrapping into the past.
  if (timeout > Clock::duration::zero() && now > Clock::time_point::max() - timeout) {
    return Clock::time_point::max();
  }
  // A negative timeout is kept, so the deadline lies in the past and the first non-terminal answer
  // already times out; only underflow is clamped.
  if (timeout < Clock::duration::zero() && now < Clock::time_point::min() - timeout) {
    return Clock::time_point::min();
  }
  return now + timeout;
}

// The terminal check comes before the deadline check, so a run that finishes on a lookup made past
// the deadline still reports its status rather than a timeout. A lookup error ends polling at
// once, with no retry.
Status runStatus(Invocation& inv) {
  const std::string& argument = inv.arg(0);
  auto runNumber = parseRunIndex(argument);
  if (!runNumber) {
    return fail(platform::wrap(fmt::format("invalid run index {}", platform::quote(argument)),
                               runNumber.error()));
  }
  auto client = newCiClient(inv.flagText("host"), inv.flagText("repo"));
  if (!client) return fail(client.error());

  // The defaults are 15s and 1h, from addCiStatusCommand; the timeout is cast to the steady
  // clock's unit only for the deadline and is printed as given.
  const auto interval = inv.flagDuration("interval");
  const auto timeout = inv.flagDuration("timeout");
  const auto deadline =
      deadlineAfter(Clock::now(), std::chrono::duration_cast<Clock::duration>(timeout));
  for (;;) {
    auto run = runByIndex(*client, *runNumber);
    if (!run) return fail(platform::wrap(fmt::format("fetching run {}", *runNumber), run.error()));
    if (isTerminalRunState(run->status)) {
      inv.out() << run->status << "\n";
      if (run->status == "success") return {};
      return failf("run {}: {}", *runNumber, run->status);
    }
    if (Clock::now() > deadline) {
      return failf("timed out after {} waiting for run {} (last status: {})",
                   platform::formatDuration(timeout), *runNumber, run->status);
    }
    // An interval of zero or less polls back to back without sleeping.
    if (interval > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(interval);
  }
}

constexpr const char* kStatusDescription =
    "Polls a Forgejo Actions run until it reaches a terminal state, then\n"
    "prints the status and exits 0 (success) or 1 (failure/cancelled/skipped).\n"
    "\n"
    "The run-index is the user-visible run number shown by 'tolvo ci logs'.\n"
    "\n"
    "Examples:\n"
    "  tolvo ci status 1234             # block until run 1234 finishes\n"
    "  tolvo ci status 1234 --interval 30s --timeout 30m";

}  // namespace

Result<std::int64_t> parseRunIndex(std::string_view text) {
  std::string_view rest = platform::trimLeftSpace(text);
  if (rest.empty()) return fail("unexpected EOF");
  std::size_t end = 0;
  // A lone sign reaches the digit scan with nothing after it and fails as "expected integer".
  if (rest[0] == '+' || rest[0] == '-') end = 1;
  const std::size_t digitsStart = end;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  if (end == digitsStart) return fail("expected integer");
  const std::string_view token = rest.substr(0, end);
  const bool negative = token[0] == '-';
  // The magnitude may reach 2^63 for a negative number only.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  for (char c : token.substr(digitsStart)) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests magnitude*10+digit > limit without overflowing. For 9223372036854775808, magnitude
    // 922337203685477580 exceeds (INT64_MAX-8)/10 = 922337203685477579 and fails; with a minus
    // sign the limit 2^63 gives (2^63-8)/10 = 922337203685477580, so -9223372036854775808 passes.
    if (magnitude > (limit - digit) / 10) {
      return failf("strconv.ParseInt: parsing {}: value out of range", platform::quote(token));
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Unsigned negation, then conversion to int64; a magnitude of 2^63 gives INT64_MIN, which
  // negating a signed value could not produce. Zero and negative numbers are returned as they are.
  return static_cast<std::int64_t>(~magnitude + 1);  // two's complement, 2^63 included
}

// The comparison is exact and case-sensitive, so "Success" counts as still going.
bool isTerminalRunState(std::string_view status) {
  return status == "success" || status == "failure" || status == "cancelled" || status == "skipped";
}

void addCiStatusCommand(platform::Command& ci) {
  using std::chrono::hours;
  using std::chrono::seconds;
  ci.add({
             .usage = "status <run-index>",
             .summary = "Wait for a CI run to finish and exit with its result",
             .description = kStatusDescription,
             .args = platform::ArgRule::exactly(1),
             .silenceUsage = true,
             .run = runStatus,
         })
      .addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(Flag::text("repo", site::kDefaultRepo, "repo in owner/name form"))
      .addFlag(Flag::duration("interval", seconds(15), "polling interval"))
      .addFlag(Flag::duration("timeout", hours(1), "maximum time to wait"));
}

}  // namespace tolvo
