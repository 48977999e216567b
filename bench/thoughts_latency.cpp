// Measures how long a line appended to a session log takes to reach a
// /thoughts viewer: appends N result lines, one every interval, and times
// each record's arrival on a streaming connection. Prints p50/p99/max.
//
//   thoughts_latency <thoughts-url> <session-log> [count=200] [interval-ms=20]
//   thoughts_latency tail <session-log> [count] [interval-ms]
//
// With "tail" in place of the URL the same lines are timed through
// `tail -F -n 0` on the file instead, as a yardstick for the stream. Both
// are read the same way: one thread blocked in a plain read of the pipe or
// recv(2) of the socket, the stream's chunked framing taken off by hand, so
// the figures differ by the server and not by the client's own machinery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  std::mutex mu;
  std::string pending;
  bool connected = false;
  std::map<int, Clock::time_point> arrived;
};

// Takes what arrived of the stream (tail's lines already in its form) and
// times each record in it.
void onData(Stream* s, std::string_view data) {
  auto now = Clock::now();
  std::lock_guard lock(s->mu);
  s->pending.append(data);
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
}

// The host, port and path of an http:// URL of a numeric IPv4 host.
struct Target {
  std::string host, path;
  int port = 80;
};

std::optional<Target> parseURL(const std::string& url) {
  const std::string scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  Target t;
  auto slash = rest.find('/');
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string hostPort = rest.substr(0, slash);
  if (auto colon = hostPort.find(':'); colon != std::string::npos) {
    t.port = std::atoi(hostPort.c_str() + colon + 1);
    hostPort.resize(colon);
  }
  t.host = hostPort;
  return t;
}

// Takes the chunked framing off what arrives, handing each chunk's data on.
class Dechunker {
 public:
  // Returns false at the last chunk or on framing it cannot read.
  bool feed(const char* data, size_t n, std::string& out) {
    raw_.append(data, n);
    if (!headDone_) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      raw_.erase(0, end + 4);
      headDone_ = true;
    }
    while (true) {
      auto lineEnd = raw_.find("\r\n");
      if (lineEnd == std::string::npos) return true;
      char* sizeEnd = nullptr;
      size_t size = std::strtoul(raw_.c_str(), &sizeEnd, 16);
      if (sizeEnd == raw_.c_str()) return false;
      if (raw_.size() < lineEnd + 2 + size + 2) return true;
      if (size == 0) return false;
      out.append(raw_, lineEnd + 2, size);
      raw_.erase(0, lineEnd + 2 + size + 2);
    }
  }

 private:
  std::string raw_;
  bool headDone_ = false;
};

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
  int sock = -1;
  if (!viaTail) {
    auto target = parseURL(url);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!target || ::inet_pton(AF_INET, target->host.c_str(), &addr.sin_addr) != 1) {
      std::fprintf(stderr, "want http://IPv4:PORT/PATH, not %s\n", url.c_str());
      return 2;
    }
    addr.sin_port = htons(static_cast<uint16_t>(target->port));
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->host + ":" +
                          std::to_string(target->port) + "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      std::perror("send");
      return 1;
    }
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
        onData(&stream, chunk);
      }
    }
    // The stream: a blocking recv, as tail's pipe gets a blocking read.
    Dechunker dechunker;
    char buf[4096];
    std::string data;
    while (true) {
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.clear();
      bool more = dechunker.feed(buf, static_cast<size_t>(n), data);
      if (!data.empty()) onData(&stream, data);
      if (!more) return;
    }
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
  if (viaTail) {
    ::kill(tailPid, SIGTERM);
    ::waitpid(tailPid, nullptr, 0);
  } else {
    ::shutdown(sock, SHUT_RDWR);  // ends the reader's recv
  }
  reader.join();
  if (sock >= 0) ::close(sock);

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
  std::printf("thoughts delay over %zu/%d lines: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              delays.size(), count, pct(0.50), pct(0.99), delays.back());
  return delays.size() == size_t(count) ? 0 : 1;
}
