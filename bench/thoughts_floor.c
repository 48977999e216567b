// The floor under the listener's /thoughts stream: the least any server
// that follows a session log and speaks HTTP over loopback TCP must do for
// each line. It follows the log as the listener does (an inotify watch on
// the log for IN_MODIFY | IN_CLOSE_WRITE and on its folder for the log
// appearing, a read of the events that leaves room for the largest one,
// the log read with read(2) until a read comes back short) and sends each
// complete line as one chunk of an event stream on a socket with
// TCP_NODELAY, from the same thread. It parses no JSON and writes no
// record of its own: the line goes out as it is, so bench/thoughts_latency
// finds its number where it finds it in the listener's records.
//
//   thoughts_floor <port> <session-log>
//
// Serves one connection at a time on 127.0.0.1:<port>. `GET /healthz` is
// answered 200 and closed (so bench/run waits for it as for the listener);
// any other request gets the stream, from the start of the log, until the
// client closes its end.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kLogBuffer = 4096, kEventBuffer = 4096, kLineMax = 65536 };
static const size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;

static int sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -1;
    data += sent;
    n -= (size_t)sent;
  }
  return 0;
}

// One chunk in one send, as the listener frames it.
static int sendChunk(int fd, const char* data, size_t n) {
  static char chunk[kLineMax + 64];
  int head = snprintf(chunk, sizeof chunk, "%zx\r\n", n);
  memcpy(chunk + head, data, n);
  memcpy(chunk + head + n, "\r\n", 2);
  return sendAll(fd, chunk, (size_t)head + n + 2);
}

// Sends one log line (without its line feed) as an event.
static int sendLine(int fd, const char* line, size_t n) {
  static char event[kLineMax + 16];
  if (n == 0 || n > kLineMax) return 0;
  memcpy(event, "data: ", 6);
  memcpy(event + 6, line, n);
  memcpy(event + 6 + n, "\n\n", 2);
  return sendChunk(fd, event, n + 8);
}

// Reads what the log holds now and sends each complete line; a partial last
// line waits in `pending`.
static int readAvailable(int sock, int log, char* pending, size_t* pendingLen) {
  char buffer[kLogBuffer];
  for (;;) {
    ssize_t n = read(log, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    const char* at = buffer;
    const char* end = buffer + n;
    while (at < end) {
      const char* nl = memchr(at, '\n', (size_t)(end - at));
      size_t part = (size_t)((nl ? nl : end) - at);
      if (*pendingLen + part > kLineMax) *pendingLen = 0;  // a line too long for the floor: dropped
      memcpy(pending + *pendingLen, at, part);
      *pendingLen += part;
      if (!nl) break;
      if (sendLine(sock, pending, *pendingLen) != 0) return -1;
      *pendingLen = 0;
      at = nl + 1;
    }
    if ((size_t)n < sizeof buffer) return 0;
  }
}

// True when the inotify queue said the log changed (or appeared).
static int logChanged(int watch, int dirWatch, const char* name, const char* path) {
  _Alignas(struct inotify_event) char buffer[kEventBuffer];
  int changed = 0;
  for (;;) {
    ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      struct inotify_event event;
      memcpy(&event, buffer + at, sizeof event);
      const char* evName = buffer + at + sizeof event;
      at += (ssize_t)(sizeof event + event.len);
      if (event.wd != dirWatch) {
        changed = 1;
      } else if (event.len > 0 && strcmp(evName, name) == 0) {
        inotify_add_watch(watch, path, IN_MODIFY | IN_CLOSE_WRITE);
        changed = 1;
      }
    }
    if ((size_t)n <= sizeof buffer - kLargestEvent) break;
  }
  return changed;
}

static void stream(int sock, const char* path) {
  static const char head[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  if (sendAll(sock, head, sizeof head - 1) != 0) return;

  char dir[PATH_MAX];
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (!slash) {
    strcpy(dir, ".");
  } else {
    size_t len = slash == path ? 1 : (size_t)(slash - path);
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return;
  int dirWatch = inotify_add_watch(watch, dir, IN_CREATE | IN_MOVED_TO);
  inotify_add_watch(watch, path, IN_MODIFY | IN_CLOSE_WRITE);
  int log = -1;
  while ((log = open(path, O_RDONLY | O_CLOEXEC)) < 0) {
    struct pollfd p = {.fd = watch, .events = POLLIN};
    if (poll(&p, 1, 50) > 0) logChanged(watch, dirWatch, name, path);
  }
  static const char connected[] = ": connected\n\n";
  static char pending[kLineMax];
  size_t pendingLen = 0;
  if (sendChunk(sock, connected, sizeof connected - 1) == 0 &&
      readAvailable(sock, log, pending, &pendingLen) == 0) {
    for (;;) {
      // The socket is watched only for its end: the client sends nothing more.
      struct pollfd p[2] = {{.fd = watch, .events = POLLIN}, {.fd = sock, .events = POLLRDHUP}};
      int ready = poll(p, 2, 50);
      if (ready < 0 && errno != EINTR) break;
      if (p[1].revents) break;
      if (ready > 0 && (p[0].revents & POLLIN) && logChanged(watch, dirWatch, name, path) &&
          readAvailable(sock, log, pending, &pendingLen) != 0)
        break;
    }
  }
  close(log);
  close(watch);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <port> <session-log>\n", argv[0]);
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 16) != 0) {
    perror("thoughts_floor: listen");
    return 1;
  }
  for (;;) {
    int sock = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR) continue;
      perror("thoughts_floor: accept");
      return 1;
    }
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char request[8192];
    size_t got = 0;
    while (got < sizeof request - 1) {
      ssize_t n = recv(sock, request + got, sizeof request - 1 - got, 0);
      if (n <= 0) break;
      got += (size_t)n;
      request[got] = '\0';
      if (strstr(request, "\r\n\r\n")) break;
    }
    request[got] = '\0';
    if (strncmp(request, "GET /healthz ", 13) == 0) {
      static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(sock, ok, sizeof ok - 1);
    } else if (strstr(request, "\r\n\r\n")) {
      stream(sock, argv[2]);
    }
    close(sock);
  }
}
