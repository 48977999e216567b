// Measures how long a line appended to a session log takes to reach a
// /thoughts viewer: appends N result lines, one every interval, and times
// each record's arrival on a streaming connection. Prints p50/p99/max.
//
//   thoughts_latency <thoughts-url> <session-log> [count=200] [interval-ms=20]
//   thoughts_latency tail <session-log> [count] [interval-ms]
//
// With "tail" in place of the URL the same lines are timed through
// `tail -F -n 0` on the file instead, as a yardstick for the stream.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  std::mutex mu;
  std::string pending;
  bool connected = false;
  std::map<int, Clock::time_point> arrived;
  std::atomic<bool> stop{false};
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  auto now = Clock::now();
  std::lock_guard lock(s->mu);
  s->pending.append(data, size * n);
  size_t end;
  while ((end = s->pending.find("\n\n")) != std::string::npos) {
    std::string event = s->pending.substr(0, end);
    s->pending.erase(0, end + 2);
    if (event == ": connected") s->connected = true;
    const std::string key = "\"result\":\"";
    if (auto at = event.find(key); event.starts_with("data: ") && at != std::string::npos) {
      s->arrived.emplace(std::atoi(event.c_str() + at + key.size()), now);
    }
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Stream*>(user)->stop.load() ? 1 : 0;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <thoughts-url> <session-log> [count] [interval-ms]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1], log = argv[2];
  int count = argc > 3 ? std::atoi(argv[3]) : 200;
  int intervalMs = argc > 4 ? std::atoi(argv[4]) : 20;

  curl_global_init(CURL_GLOBAL_ALL);
  Stream stream;
  const bool viaTail = url == "tail";
  pid_t tailPid = -1;
  int tailOut = -1;
  if (viaTail) {
    std::ofstream(log, std::ios::app).flush();  // tail -F waits for a missing file too; start equal
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    tailPid = ::fork();
    if (tailPid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("stdbuf", "stdbuf", "-o0", "tail", "-F", "-n", "0", "-s", "1", log.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    tailOut = fds[0];
  }
  std::thread reader([&] {
    if (viaTail) {
      // tail prints the lines themselves; turn each into the stream's form.
      std::string line;
      char buf[4096];
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // tail has opened the file
        std::lock_guard lock(stream.mu);
        stream.connected = true;
      }
      while (true) {
        ssize_t n = ::read(tailOut, buf, sizeof buf);
        if (n <= 0) return;
        std::string chunk;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            line += buf[i];
            continue;
          }
          chunk += "data: " + line + "\n\n";
          line.clear();
        }
        onData(chunk.data(), 1, chunk.size(), &stream);
      }
    }
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stream);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  });

  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(stream.mu);
      if (stream.connected) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<Clock::time_point> written(count + 1);
  for (int i = 1; i <= count; ++i) {
    written[i] = Clock::now();
    std::ofstream out(log, std::ios::app);
    out << R"({"type":"result","subtype":"success","result":")" << i << "\"}\n";
    out.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(stream.mu);
      if (stream.arrived.count(count)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stream.stop = true;
  if (viaTail) {
    ::kill(tailPid, SIGTERM);
    ::waitpid(tailPid, nullptr, 0);
  }
  reader.join();

  std::vector<double> delays;
  for (auto& [i, at] : stream.arrived) {
    if (i >= 1 && i <= count) delays.push_back(millis(at - written[i]));
  }
  if (delays.empty()) {
    std::fprintf(stderr, "no records arrived\n");
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    return delays[std::min(delays.size() - 1, size_t(p * delays.size()))];
  };
  std::printf("thoughts delay over %zu/%d lines: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              delays.size(), count, pct(0.50), pct(0.99), delays.back());
  return delays.size() == size_t(count) ? 0 : 1;
}
