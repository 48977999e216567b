// The threads that run the event loop. Handlers run inline on them, outside
// the strand that serialises the connections' own work, so a quick handler
// costs no thread switch. One that blocks holds only its thread: a monitor
// adds a thread when every one has been inside the same handler for a tick,
// and threads beyond the one that is free end again. Handlers take turns
// (HttpServerLimits::handlerThreads), so the threads blocked in them are
// bounded and one thread always stays for the loop.
#include "platform/http_server_impl.hpp"

#include <system_error>
#include <vector>

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kMonitorTick = 5ms;
constexpr auto kMonitorDoze = 1s;
// The monitor dozes only after this long without a handler. A busy server
// starts handlers thousands of times a second with none running in between;
// waking the monitor on each of those starts would cost more than its ticks.
constexpr auto kMonitorIdleBeforeDoze = 1s;
constexpr auto kSurplusPoll = 200ms;

}  // namespace

thread_local HttpServer::Impl::RunnerState* HttpServer::Impl::currentRunner = nullptr;

// Marks the calling runner as inside a handler (the monitor reads it).
void HttpServer::Impl::enterHandler() {
  if (RunnerState* me = currentRunner) {
    me->handlerCount.fetch_add(1, std::memory_order_relaxed);
    me->inHandler.store(true, std::memory_order_relaxed);
  }
  if (handlersNow.fetch_add(1, std::memory_order_relaxed) == 0 &&
      monitorDozing.load(std::memory_order_relaxed)) {
    MutexLock lock(runnersMu);
    monitorCv.notifyAll();
  }
}

void HttpServer::Impl::leaveHandler() {
  handlersNow.fetch_sub(1, std::memory_order_relaxed);
  if (RunnerState* me = currentRunner) me->inHandler.store(false, std::memory_order_relaxed);
}

std::size_t HttpServer::Impl::maxTurns() const {
  return std::max<std::size_t>(limits.handlerThreads, 1) + routes.size() + (fallbackRoute ? 1 : 0);
}

bool HttpServer::Impl::mayTakeTurnLocked(const HttpRoute* route) {
  if (turnsTaken < std::max<std::size_t>(limits.handlerThreads, 1)) return true;
  auto it = turnsOfRoute.find(route);
  return it == turnsOfRoute.end() || it->second == 0;
}

void HttpServer::Impl::endTurn(const HttpRoute* route) {
  std::vector<std::function<void()>> next;
  {
    MutexLock lock(turnsMu);
    --turnsTaken;
    if (auto it = turnsOfRoute.find(route); it != turnsOfRoute.end()) --it->second;
    // First come first served, but a request whose route has nothing
    // running passes the ones that wait for a turn of their own route.
    for (auto it = waitingTurns.begin(); it != waitingTurns.end();) {
      if (!mayTakeTurnLocked(it->route)) {
        ++it;
        continue;
      }
      ++turnsTaken;
      ++turnsOfRoute[it->route];
      next.push_back(std::move(it->run));
      it = waitingTurns.erase(it);
    }
  }
  handlersPosted += next.size();
  for (auto& run : next) boost::asio::post(loop, std::move(run));
}

void HttpServer::Impl::dropWaitingTurns() {
  std::deque<WaitingTurn> dropped;  // let go after the lock
  MutexLock lock(turnsMu);
  dropped.swap(waitingTurns);
  lock.unlock();
}

void HttpServer::Impl::runHandler(const std::shared_ptr<Connection>& connection,
                                  const HttpRoute& route, std::string_view routeName,
                                  HttpServerRequest& req, std::shared_ptr<Flight> flight) {
  --handlersPosted;
  if (stopping && loop.stopped()) {  // stopped at once: not started
    endTurn(&route);
    return;
  }
  flight->start();
  HttpAnswer a;
  enterHandler();
  try {
    a = route.handler(req);
  } catch (...) {
    a = HttpAnswer::text(500, "internal server error");
  }
  leaveHandler();
  endTurn(&route);
  observed(routeName, a.status);
  if (!a.stream || req.method == "HEAD") {
    // The connection reads its next request into these fields' room.
    nowOrOnStrand([self = connection, a = std::move(a), fields = std::move(req.headers)]() mutable {
      self->giveBackFields(std::move(fields));
      self->answer(std::move(a), nullptr);
    });
    return;
  }
  startStream(connection, std::move(a), std::move(flight));
}

void HttpServer::Impl::startRunnerLocked(bool primary) {
  auto it = runners.emplace(runners.end());
  try {
    it->thread = std::thread([this, it, primary] { runLoop(*it, primary); });
    ++liveRunners;
  } catch (const std::system_error&) {
    runners.erase(it);
  }
}

std::size_t HttpServer::Impl::retireRunner(RunnerState& me) {
  me.done = true;
  return --liveRunners;
}

void HttpServer::Impl::runLoop(RunnerState& me, bool primary) {
  currentRunner = &me;
  for (;;) {
    try {
      if (primary) {
        loop.run();
      } else {
        loop.run_one_for(kSurplusPoll);
      }
    } catch (...) {
      // A handler of ours threw: the loop is no longer sound.
      acceptBroken = true;
      loop.stop();
    }
    if (loop.stopped()) break;
    if (!primary && surplus()) {
      MutexLock lock(runnersMu);
      retireRunner(me);
      return;
    }
  }
  bool last;
  {
    MutexLock lock(runnersMu);
    last = retireRunner(me) == 0;
  }
  if (last) {
    MutexLock state(stateMu);
    loopDone = true;
    stateCv.notifyAll();
  }
}

// More than one runner is free: this one may go.
bool HttpServer::Impl::surplus() {
  MutexLock lock(runnersMu);
  std::size_t free = 0;
  for (const RunnerState& r : runners) {
    if (!r.done && !r.inHandler.load(std::memory_order_relaxed)) ++free;
  }
  return free > 1;
}

void HttpServer::Impl::runMonitor() {
  MutexLock lock(runnersMu);
  auto lastBusy = Clock::now();
  std::uint64_t lastTotal = 0;
  while (!monitorStop) {
    std::uint64_t total = 0;
    for (const RunnerState& r : runners) total += r.handlerCount.load(std::memory_order_relaxed);
    auto now = Clock::now();
    if (total != lastTotal || handlersNow.load(std::memory_order_relaxed) != 0) lastBusy = now;
    lastTotal = total;
    bool doze = now - lastBusy >= kMonitorIdleBeforeDoze;
    monitorDozing = doze;
    monitorCv.waitFor(runnersMu, doze ? kMonitorDoze : kMonitorTick);
    monitorDozing = false;
    if (monitorStop) break;
    for (auto it = runners.begin(); it != runners.end();) {
      if (it->done) {
        it->thread.join();  // it has set `done` and is returning
        it = runners.erase(it);
      } else {
        ++it;
      }
    }
    if (loop.stopped()) continue;
    // All stuck: each runner is inside the handler it was in a tick ago.
    bool stuck = liveRunners > 0;
    for (RunnerState& r : runners) {
      std::uint64_t count = r.handlerCount.load(std::memory_order_relaxed);
      if (!r.inHandler.load(std::memory_order_relaxed) || count != r.seenCount) stuck = false;
      r.seenCount = count;
    }
    // Handlers take turns, so this many threads leave one for the loop.
    // The handlers already waiting in the loop each get a thread at once:
    // one by one, a tick each, a request that came after them would wait
    // for all of them.
    if (stuck) {
      std::size_t wanted = 1 + handlersPosted.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < wanted && liveRunners < maxTurns() + 1; ++i) {
        startRunnerLocked(false);
      }
    }
  }
}

void HttpServer::Impl::joinRunners() {
  {
    MutexLock lock(runnersMu);
    monitorStop = true;
    monitorCv.notifyAll();
  }
  if (monitor.joinable()) monitor.join();
  // Joined without the lock: a runner takes it on its way out.
  std::list<RunnerState> all;
  {
    MutexLock lock(runnersMu);
    all.splice(all.end(), runners);
  }
  for (RunnerState& r : all) {
    if (r.thread.joinable()) r.thread.join();
  }
}

}  // namespace tolvo::platform
