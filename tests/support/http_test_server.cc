// A server for the wire tests of the HTTP facility: a few routes that show what a handler
// received and exercise each kind of reply body.
//
//   http_test_server [--address HOST:PORT] [--threads N] [--max-body BYTES]
//                    [--max-header BYTES] [--header-timeout-ms MS] [--idle-timeout-ms MS]
//                    [--body-rate-grace-ms MS] [--blocking-threads N] [--queue-limit N]
//                    [--json-413] [--tls-cert FILE --tls-key FILE]
//
// Prints the bound port and a line feed on standard output once it listens; on a listen
// failure prints the error on standard error and exits with status 1.
//
// With --tls-cert and --tls-key the port speaks TLS only.
//
// Routes:
//   /echo/     text lines: method, path, rawPath, query, version, "secure=1" over TLS, body
//              length, the body when at most 4 KiB, then every request header as
//              "h:<name>=<value>"
//   /file/     ?path=FILE&regions=A-B,C-D&sep=TEXT  the inclusive byte ranges of FILE sent
//              with sendfile, TEXT between them
//   /sized/    ?n=N  N bytes "x" with Content-Length set by the handler
//   /status/   ?code=N  that status with a one-byte body
//   /close/    a reply after which the connection closes
//   /slow/     ?ms=N  sleeps N ms on the I/O thread, then answers "slept"
//   /blocking/ ?until=FILE  a blocking route (run on the pool): waits until FILE exists (at most
//              30 s), then answers "released"
//   /guarded/  a blocking route with a guard and a try on the I/O thread: ?refuse refuses in the
//              guard (403), ?fast answers on the I/O thread, else the handler answers on the
//              pool; every reply says in "X-Guard-Runs" how many times the guard has run so far
//   /throw/    the handler throws
//   /exact     an exact route
//   /          "root" and the path
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "http/server.h"
#include "http/tls.h"

namespace {

std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    if (item.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

uint64_t toNumber(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

void echo(http::ReplyWriter& w, const http::Request& r) {
  std::string out;
  out += "method=" + r.method + "\n";
  out += "path=" + r.path + "\n";
  out += "rawPath=" + r.rawPath + "\n";
  out += "query=" + r.rawQuery + "\n";
  out += "version=" + std::to_string(r.version) + "\n";
  if (r.secure) out += "secure=1\n";
  out += "bodyLength=" + std::to_string(r.body.size()) + "\n";
  if (r.body.size() <= 4096) out += "body=" + std::string(r.body) + "\n";
  if (r.headers != nullptr) {
    for (const auto& f : *r.headers) {
      out += "h:" + std::string(f.name_string()) + "=" + std::string(f.value()) + "\n";
    }
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write(out);
}

void file(http::ReplyWriter& w, const http::Request& r) {
  const std::string path = queryValue(r.rawQuery, "path");
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    w.writeHeader(404);
    w.write("no such file\n");
    return;
  }
  const std::string sep = queryValue(r.rawQuery, "sep");
  const std::string regionsText = queryValue(r.rawQuery, "regions");
  std::string_view regions = regionsText;
  w.adoptFile(std::move(fd));
  bool first = true;
  while (!regions.empty()) {
    const size_t comma = regions.find(',');
    const std::string item(regions.substr(0, comma));
    const size_t dash = item.find('-');
    const uint64_t from = toNumber(item.substr(0, dash));
    const uint64_t to = toNumber(item.substr(dash + 1));
    if (!first) w.write(sep);
    first = false;
    w.writeFileRegion(from, to - from + 1);
    if (comma == std::string_view::npos) break;
    regions.remove_prefix(comma + 1);
  }
}

void sized(http::ReplyWriter& w, const http::Request& r) {
  const uint64_t n = toNumber(queryValue(r.rawQuery, "n"));
  w.header().set("Content-Length", std::to_string(n));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(std::string(n, 'x'));
}

void status(http::ReplyWriter& w, const http::Request& r) {
  w.writeHeader(static_cast<int>(toNumber(queryValue(r.rawQuery, "code"))));
  w.write("x");
}

void closing(http::ReplyWriter& w, const http::Request&) {
  w.write("bye\n");
  w.closeConnection();
}

void waitForFile(http::ReplyWriter& w, const http::Request& r) {
  const std::string path = queryValue(r.rawQuery, "until");
  for (int i = 0; i < 3000 && ::access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  w.write("released");
}

void slow(http::ReplyWriter& w, const http::Request& r) {
  std::this_thread::sleep_for(std::chrono::milliseconds(toNumber(queryValue(r.rawQuery, "ms"))));
  w.write("slept\n");
}

void root(http::ReplyWriter& w, const http::Request& r) { w.write("root " + r.path + "\n"); }

bool flagValue(int& i, int argc, char** argv, const char* name, std::string& out) {
  if (std::strcmp(argv[i], name) != 0) return false;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a value\n", name);
    std::exit(2);
  }
  out = argv[++i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  http::ServerOptions options;
  std::string value;
  std::string tlsCert;
  std::string tlsKey;
  for (int i = 1; i < argc; ++i) {
    if (flagValue(i, argc, argv, "--tls-cert", tlsCert)) continue;
    if (flagValue(i, argc, argv, "--tls-key", tlsKey)) continue;
    if (flagValue(i, argc, argv, "--address", address)) continue;
    if (flagValue(i, argc, argv, "--threads", value)) {
      options.threads = toNumber(value);
      continue;
    }
    if (flagValue(i, argc, argv, "--blocking-threads", value)) {
      options.blockingThreads = toNumber(value);
      continue;
    }
    if (flagValue(i, argc, argv, "--queue-limit", value)) {
      options.blockingQueueLimit = toNumber(value);
      continue;
    }
    if (flagValue(i, argc, argv, "--max-body", value)) {
      options.maxBodyBytes = toNumber(value);
      continue;
    }
    if (flagValue(i, argc, argv, "--max-header", value)) {
      options.maxHeaderBytes = static_cast<uint32_t>(toNumber(value));
      continue;
    }
    if (flagValue(i, argc, argv, "--header-timeout-ms", value)) {
      options.headerTimeout = std::chrono::milliseconds(toNumber(value));
      continue;
    }
    if (flagValue(i, argc, argv, "--idle-timeout-ms", value)) {
      options.idleTimeout = std::chrono::milliseconds(toNumber(value));
      continue;
    }
    if (flagValue(i, argc, argv, "--body-rate-grace-ms", value)) {
      options.bodyRateGrace = std::chrono::milliseconds(toNumber(value));
      continue;
    }
    if (std::strcmp(argv[i], "--json-413") == 0) {
      options.onBodyTooLarge = [](http::ReplyWriter& w, const http::Request& r) {
        w.header().set("Content-Type", "application/json");
        w.writeHeader(413);
        w.write("{\"error\":\"request body too large\",\"path\":\"" + r.path + "\"}\n");
      };
      continue;
    }
    std::fprintf(stderr, "unknown argument %s\n", argv[i]);
    return 2;
  }
  if (!tlsCert.empty()) {
    auto tls = http::TlsContext::Load(tlsCert, tlsKey);
    if (!tls) {
      std::fprintf(stderr, "%s\n", tls.error().message().c_str());
      return 1;
    }
    options.tls = std::move(*tls);
  }
  options.onListening = [](uint16_t port) {
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };

  http::Router router;
  router.handle("/echo/", echo);
  router.handle("/file/", file);
  router.handle("/sized/", sized);
  router.handle("/status/", status);
  router.handle("/close/", closing);
  router.handle("/slow/", slow);
  http::RoutePolicy blocking;
  blocking.blocking = true;
  router.handle("/blocking/", waitForFile, blocking);
  http::RoutePolicy guarded = blocking;
  static std::atomic<uint64_t> guardRuns{0};
  guarded.guard = [](http::ReplyWriter& w, const http::Request& r) {
    w.header().set("X-Guard-Runs", std::to_string(++guardRuns));
    if (r.rawQuery != "refuse") return true;
    w.writeHeader(403);
    w.write("refused\n");
    return false;
  };
  guarded.tryWithoutBlocking = [](http::ReplyWriter& w, const http::Request& r) {
    if (r.rawQuery != "fast") return http::Attempt::kToPool;
    w.write("fast\n");
    return http::Attempt::kAnswered;
  };
  router.handle(
      "/guarded/", [](http::ReplyWriter& w, const http::Request&) { w.write("pooled\n"); },
      guarded);
  router.handle("/throw/", [](http::ReplyWriter&, const http::Request&) {
    throw std::runtime_error("handler failed");
  });
  router.handle("/exact", [](http::ReplyWriter& w, const http::Request&) { w.write("exact\n"); });
  router.handle("/", root);

  const auto result = http::ListenAndServe(address, router, options);
  std::fprintf(stderr, "%s\n", result.error().message().c_str());
  return 1;
}
