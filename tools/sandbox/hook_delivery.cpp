/*
 * Delivers webhook requests from a bounded queue on one worker thread. enqueue adds jobs under mu_
 * and wakes the worker. run takes one job at a time and sends it outside the lock. The destructor
 * sets stopping_, drops pending jobs and cancels the request in flight through the stop token
 * before joining the worker. Every outcome is reported only through the log callback.
 */
#include "hook_delivery.hpp"

#include "relay.hpp"

#include "platform/quote.hpp"

#include <fmt/format.h>

namespace tolvo::sandbox {

HookDeliverer::HookDeliverer(HookDeliveryOptions options, platform::HttpClient& client,
                             std::function<void(const std::string&)> log)
    : options_(options),
      client_(client),
      log_(std::move(log)),
      worker_([this](std::stop_token stop) { run(stop); }) {}

HookDeliverer::~HookDeliverer() {
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
    // Jobs still waiting are discarded, not delivered.
    queue_.clear();
  }
  wake_.notifyAll();
  worker_.request_stop();  // cancels the request under way
  worker_.join();
}

void HookDeliverer::enqueue(Hook hook, std::string event, std::string payload,
                            std::string subject) {
  {
    platform::MutexLock lock(mu_);
    if (queue_.size() >= options_.maxQueued) {
      // The lock is released before logging, so the log callback never runs under mu_.
      lock.unlock();
      log_(fmt::format("forge: hook #{} {} of {} not delivered: {} deliveries already waiting",
                       hook.id, event, subject, options_.maxQueued));
      return;
    }
    queue_.push_back({std::move(hook), std::move(event), std::move(payload), std::move(subject)});
  }
  wake_.notifyOne();
}

void HookDeliverer::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      platform::MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) wake_.wait(mu_);
      // Stopping wins over queued work, so shutdown does not drain the queue.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Sending outside the lock lets enqueue go on while a request is slow.
    deliver(job, stop);
  }
}

void HookDeliverer::deliver(const Job& job, std::stop_token stop) {
  const auto id = newDeliveryID();
  auto request = webhookRequest(job.hook, job.event, job.payload, id);
  const auto what = fmt::format("forge: hook #{} {} of {}, delivery {} to {}", job.hook.id,
                                job.event, job.subject, id, platform::quote(job.hook.url));
  // A non-loopback hook URL is refused unless deliverToLoopback is set. In that case the request
  // is sent to the loopback URL that loopbackURL derives instead.
  if (!loopbackHost(job.hook.url)) {
    if (!options_.deliverToLoopback) {
      log_(what + " refused: not a loopback address");
      return;
    }
    auto local = loopbackURL(job.hook.url);
    if (!local) {
      log_(what + " refused: " + local.error().message());
      return;
    }
    request.url = *local;
  }
  request.timeout = options_.timeout;
  request.cancel = stop;
  const auto start = std::chrono::steady_clock::now();
  auto answer = client_.send(request);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // A failure is logged with its elapsed time and is not retried.
  if (!answer) {
    log_(fmt::format("{} failed after {} ms: {}", what, elapsed, answer.error().message()));
    return;
  }
  log_(fmt::format("{}: HTTP {} ({} ms)", what, answer->status, elapsed));
}

}  // namespace tolvo::sandbox
