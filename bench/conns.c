// A small HTTP/1.1 client for the benchmark, for the two loads that wrk cannot make:
//
//   conns idle PORT COUNT PATH READYFILE MAXSECS
//     Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one GET of PATH on each and
//     reads its reply, writes "open=N failed=M" to READYFILE and then holds every connection
//     idle until SIGTERM or MAXSECS seconds.
//   conns stall PORT COUNT PATH READYFILE MAXSECS
//     Opens COUNT connections with a small receive buffer, sends one GET of PATH on each and
//     never reads the reply (a client that has stopped reading), writes "open=N failed=M" to
//     READYFILE and then holds every connection until SIGTERM or MAXSECS seconds.
//   conns port
//     Prints a TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick).
//   conns seq PORT COUNT METHOD PATH [BODY]
//     Sends COUNT requests one after another on one keep-alive connection and reads each reply
//     whole (for profilers, where a fixed number of requests matters more than speed). Prints
//     the status counts; exits 1 if any request failed.
//
// Only 127.0.0.1 is ever contacted. Every wait is bounded by a receive timeout.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static volatile sig_atomic_t stopRequested = 0;

static void onSignal(int sig) {
  (void)sig;
  stopRequested = 1;
}

static int connectLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int sendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

// Reply reader over one connection; keeps bytes that arrive beyond the current reply.
typedef struct {
  int fd;
  char buf[65536 + 1];  // one spare byte keeps the contents NUL-terminated for parsing
  size_t len;
} Reader;

static int fill(Reader* r) {
  const size_t cap = sizeof r->buf - 1;
  if (r->len == cap) return -1;
  for (;;) {
    ssize_t n = recv(r->fd, r->buf + r->len, cap - r->len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    r->len += (size_t)n;
    r->buf[r->len] = '\0';
    return 0;
  }
}

static void consume(Reader* r, size_t n) {
  memmove(r->buf, r->buf + n, r->len - n);
  r->len -= n;
  r->buf[r->len] = '\0';
}

// Index just past the next CRLF at or after `from`, reading more as needed; -1 on failure.
static long lineEnd(Reader* r, size_t from) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    for (size_t i = from; i + 1 < r->len; ++i) {
      if (r->buf[i] == '\r' && r->buf[i + 1] == '\n') return (long)(i + 2);
    }
    if (fill(r) != 0) return -1;
  }
  return -1;
}

// Discards `n` body bytes.
static int skipBytes(Reader* r, unsigned long long n) {
  while (n > 0) {
    if (r->len == 0 && fill(r) != 0) return -1;
    size_t take = r->len < n ? r->len : (size_t)n;
    consume(r, take);
    n -= take;
  }
  return 0;
}

// Reads one whole reply; returns its status code, or -1 when the connection failed.
static int readReply(Reader* r, int headRequest) {
  long end = -1;
  for (int rounds = 0; rounds < 100000 && end < 0; ++rounds) {
    for (size_t i = 0; i + 3 < r->len; ++i) {
      if (memcmp(r->buf + i, "\r\n\r\n", 4) == 0) {
        end = (long)(i + 4);
        break;
      }
    }
    if (end < 0 && fill(r) != 0) return -1;
  }
  if (end < 0) return -1;
  int status = 0;
  if (sscanf(r->buf, "HTTP/1.%*d %d", &status) != 1) return -1;
  long long contentLength = -1;
  int chunked = 0;
  for (long i = 0; i < end;) {
    char* eol = memchr(r->buf + i, '\n', (size_t)(end - i));
    if (eol == NULL) break;
    size_t lineLen = (size_t)(eol - (r->buf + i));
    if (lineLen > 15 && strncasecmp(r->buf + i, "content-length:", 15) == 0) {
      contentLength = strtoll(r->buf + i + 15, NULL, 10);
    } else if (lineLen > 18 && strncasecmp(r->buf + i, "transfer-encoding:", 18) == 0) {
      char value[64] = {0};
      size_t vlen = lineLen - 18 < sizeof value - 1 ? lineLen - 18 : sizeof value - 1;
      memcpy(value, r->buf + i + 18, vlen);
      if (strstr(value, "chunked") != NULL) chunked = 1;
    }
    i = (long)(eol - r->buf) + 1;
  }
  consume(r, (size_t)end);
  if (headRequest || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    return status;
  }
  if (chunked) {
    for (int chunks = 0; chunks < 10000000; ++chunks) {
      long le = lineEnd(r, 0);
      if (le < 0) return -1;
      unsigned long long size = strtoull(r->buf, NULL, 16);
      consume(r, (size_t)le);
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        for (int t = 0; t < 1000; ++t) {
          long te = lineEnd(r, 0);
          if (te < 0) return -1;
          consume(r, (size_t)te);
          if (te == 2) return status;
        }
        return -1;
      }
      if (skipBytes(r, size + 2) != 0) return -1;
    }
    return -1;
  }
  if (contentLength >= 0) {
    return skipBytes(r, (unsigned long long)contentLength) == 0 ? status : -1;
  }
  return -1;  // a body framed by close cannot be followed by another request
}

static int buildRequest(char* out, size_t cap, const char* method, const char* path,
                        const char* body) {
  int n;
  if (body != NULL) {
    n = snprintf(out, cap,
                 "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: %zu\r\n\r\n%s",
                 method, path, strlen(body), body);
  } else {
    n = snprintf(out, cap, "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method, path);
  }
  return (n > 0 && (size_t)n < cap) ? n : -1;
}

static void raiseFileLimit(long want) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if ((long)rl.rlim_cur >= want) return;
  rl.rlim_cur = (rlim_t)want;
  if ((long)rl.rlim_max < want) rl.rlim_max = (rlim_t)want;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Says how many connections are open in readyFile, holds them until the time is up or a signal
// asks to stop, then closes them.
static int holdOpen(int* fds, long open, long failed, const char* readyFile, long maxSecs) {
  FILE* f = fopen(readyFile, "w");
  int rc = 1;
  if (f != NULL) {
    fprintf(f, "open=%ld failed=%ld\n", open, failed);
    fclose(f);
    for (long waited = 0; waited < maxSecs * 10 && !stopRequested; ++waited) usleep(100000);
    rc = 0;
  }
  for (long i = 0; i < open; ++i) close(fds[i]);
  free(fds);
  return rc;
}

static int runIdle(int port, long count, const char* path, const char* readyFile, long maxSecs) {
  raiseFileLimit(count + 64);
  int* fds = calloc((size_t)count, sizeof *fds);
  Reader* reader = malloc(sizeof *reader);
  if (fds == NULL || reader == NULL) return 1;
  char request[4096];
  int reqLen = buildRequest(request, sizeof request, "GET", path, NULL);
  if (reqLen < 0) return 1;
  long open = 0, failed = 0;
  for (long i = 0; i < count && !stopRequested; ++i) {
    int fd = connectLocal(port);
    if (fd < 0) {
      ++failed;
      continue;
    }
    reader->fd = fd;
    reader->len = 0;
    if (sendAll(fd, request, (size_t)reqLen) != 0 || readReply(reader, 0) < 0) {
      close(fd);
      ++failed;
      continue;
    }
    fds[open++] = fd;
  }
  free(reader);
  return holdOpen(fds, open, failed, readyFile, maxSecs);
}

static int runStall(int port, long count, const char* path, const char* readyFile,
                    long maxSecs) {
  raiseFileLimit(count + 64);
  int* fds = calloc((size_t)count, sizeof *fds);
  if (fds == NULL) return 1;
  char request[4096];
  int reqLen = buildRequest(request, sizeof request, "GET", path, NULL);
  if (reqLen < 0) return 1;
  long open = 0, failed = 0;
  for (long i = 0; i < count && !stopRequested; ++i) {
    int fd = connectLocal(port);
    if (fd < 0 || sendAll(fd, request, (size_t)reqLen) != 0) {
      if (fd >= 0) close(fd);
      ++failed;
      continue;
    }
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fds[open++] = fd;
  }
  return holdOpen(fds, open, failed, readyFile, maxSecs);
}

static int runSeq(int port, long count, const char* method, const char* path,
                  const char* body) {
  static char request[1 << 20];
  int reqLen = buildRequest(request, sizeof request, method, path, body);
  if (reqLen < 0) return 1;
  Reader* reader = malloc(sizeof *reader);
  if (reader == NULL) return 1;
  reader->fd = connectLocal(port);
  reader->len = 0;
  if (reader->fd < 0) {
    fprintf(stderr, "conns: cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  long ok = 0, bad = 0;
  int lastStatus = 0;
  int head = strcmp(method, "HEAD") == 0;
  for (long i = 0; i < count && !stopRequested; ++i) {
    if (sendAll(reader->fd, request, (size_t)reqLen) != 0) break;
    int status = readReply(reader, head);
    if (status < 0) break;
    lastStatus = status;
    if (status >= 200 && status < 400) ++ok; else ++bad;
  }
  close(reader->fd);
  free(reader);
  printf("requests=%ld ok=%ld bad=%ld last_status=%d\n", ok + bad, ok, bad, lastStatus);
  return (ok == count) ? 0 : 1;
}

static int printFreePort(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
    close(fd);
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && strcmp(argv[1], "port") == 0) return printFreePort();
  if (argc == 7 && strcmp(argv[1], "idle") == 0) {
    return runIdle(atoi(argv[2]), atol(argv[3]), argv[4], argv[5], atol(argv[6]));
  }
  if (argc == 7 && strcmp(argv[1], "stall") == 0) {
    return runStall(atoi(argv[2]), atol(argv[3]), argv[4], argv[5], atol(argv[6]));
  }
  if ((argc == 6 || argc == 7) && strcmp(argv[1], "seq") == 0) {
    return runSeq(atoi(argv[2]), atol(argv[3]), argv[4], argv[5], argc == 7 ? argv[6] : NULL);
  }
  fprintf(stderr,
          "usage: conns port\n"
          "       conns idle PORT COUNT PATH READYFILE MAXSECS\n"
          "       conns stall PORT COUNT PATH READYFILE MAXSECS\n"
          "       conns seq PORT COUNT METHOD PATH [BODY]\n");
  return 2;
}
