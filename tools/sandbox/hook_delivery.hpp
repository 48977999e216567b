// Webhook deliveries of the forge stand-in, made on a thread of their own:
// the API answer that caused an event never waits for a receiver, however
// slow or dead. Deliveries go out one after another in the order the events
// happened, as a receiver expects comments on one issue to arrive.
#pragma once

#include "hooks.hpp"

#include "platform/http_client.hpp"
#include "platform/mutex.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>

namespace tolvo::sandbox {

struct HookDeliveryOptions {
  // A hook whose URL names another host is sent to 127.0.0.1 with its port
  // and target kept; without this it is refused. Either way nothing but
  // this machine is ever contacted.
  bool deliverToLoopback = false;
  std::chrono::milliseconds timeout{30000};
  // Events waiting beyond this are dropped (and logged) rather than kept.
  std::size_t maxQueued = 1000;
};

class HookDeliverer {
 public:
  HookDeliverer(HookDeliveryOptions options, platform::HttpClient& client,
                std::function<void(const std::string&)> log);
  // Drops what still waits and cancels a delivery under way.
  ~HookDeliverer();

  // Queues one delivery of `payload` as `event` to `hook`; returns at once.
  // `subject` names what the event is about in the log line ("comment #5"),
  // so a reader can tell which delivery belongs to what.
  void enqueue(Hook hook, std::string event, std::string payload, std::string subject)
      EXCLUDES(mu_);

 private:
  struct Job {
    Hook hook;
    std::string event;
    std::string payload;
    std::string subject;
  };

  void run(std::stop_token stop) EXCLUDES(mu_);
  void deliver(const Job& job, std::stop_token stop);

  const HookDeliveryOptions options_;
  platform::HttpClient& client_;
  const std::function<void(const std::string&)> log_;
  platform::Mutex mu_;
  platform::CondVar wake_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread worker_;  // last: started once everything it reads exists
};

}  // namespace tolvo::sandbox
