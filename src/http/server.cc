#include "http/server.h"

#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>

// See connection.h: a false positive inside Asio once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/sys_error.h"
#include "http/worker.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// How long accepting pauses when the process is out of memory, or out of descriptors with no
// idle or slow connection left to close: the pending connection stays queued in the kernel, and
// retrying at once would only spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at its last colon; a host holding colons must be in brackets.
base::Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Error("address " + std::string(address) + ": " + std::string(why));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t hostEnd = 0;    // where "[" may no longer appear
  size_t portStart = 0;  // where "]" may no longer appear
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      if (address[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = address.substr(1, close - 1);
    hostEnd = 1;
    portStart = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', hostEnd) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (address.find(']', portStart) != std::string_view::npos)
    return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// A decimal port with an optional sign, or a service name from the system's table.
base::Result<uint16_t> parsePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  size_t i = (port[0] == '+' || port[0] == '-') ? 1 : 0;
  bool numeric = i < port.size();
  for (size_t j = i; j < port.size(); ++j) numeric = numeric && port[j] >= '0' && port[j] <= '9';
  if (numeric) {
    uint64_t v = 0;
    for (size_t j = i; j < port.size() && v <= 65535; ++j)
      v = v * 10 + static_cast<uint64_t>(port[j] - '0');
    if (port[0] == '-' && v != 0) return base::Error("invalid port");
    if (v > 65535) return base::Error("invalid port");
    return static_cast<uint16_t>(v);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return base::Error("unknown port");
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string gaiReason(int code) {
  if (code == EAI_SYSTEM) return base::ErrnoReason(errno);
  std::string text = gai_strerror(code);
  if (!text.empty()) text[0] = base::AsciiLower(text[0]);
  return text;
}

// The address a host names: an IP literal as it stands, a name through the resolver
// (IPv4 preferred, as the usual default route is).
base::Result<asio::ip::address> resolveHost(const std::string& host) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return base::Error("lookup " + host + ": " + gaiReason(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (a->ai_family == AF_INET6 && chosen == nullptr) chosen = a;
  }
  if (chosen == nullptr) return base::Error("lookup " + host + ": no suitable address");
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  return endpoint.address();
}

// Opens, binds and listens; the error names the failed step ("bind: address already in use").
base::Result<void> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                bool dualStack) {
  auto fail = [](std::string_view step, const error_code& ec) {
    return base::Error(std::string(step) + ": " + base::ErrnoReason(ec.value()), ec.value());
  };
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec)) return fail("socket", ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("setsockopt", ec);
  if (dualStack && acceptor.set_option(asio::ip::v6_only(false), ec)) return fail("setsockopt", ec);
  if (acceptor.bind(endpoint, ec)) return fail("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen", ec);
  return {};
}

// The acceptor, on the first worker's thread, deals the accepted sockets round-robin to the
// workers, each of which serves its connections on its own thread.
class Listener {
 public:
  Listener(std::vector<std::unique_ptr<Worker>>& workers, tcp::acceptor& acceptor)
      : workers_(workers), acceptor_(acceptor), pause_(workers[0]->context()) {}

  void accept() {
    Worker& target = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    acceptor_.async_accept(target.context(),
                           [this, &target](const error_code& ec, tcp::socket socket) {
                             onAccept(ec, std::move(socket), target);
                           });
  }

  // The error that ended accepting, once it has ended.
  std::optional<base::Error> failure;

 private:
  void onAccept(const error_code& ec, tcp::socket socket, Worker& target) {
    if (!ec) {
      asio::post(target.context(),
                 [&target, s = std::move(socket)]() mutable { target.serve(std::move(s)); });
      accept();
      return;
    }
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
        freeDescriptors();
        return;
      case ENOBUFS:
      case ENOMEM:
        pauseAccepting();
        return;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
        failure = base::Error("accept: " + base::ErrnoReason(ec.value()), ec.value());
        for (auto& w : workers_) w->stop();
        return;
      default:
        if (ec == asio::error::operation_aborted) return;
        // A connection that failed between the kernel's queue and us (reset, aborted).
        accept();
        return;
    }
  }

  void pauseAccepting() {
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([this](const error_code& e) {
      if (!e) accept();
    });
  }

  // Out of descriptors: each worker closes the connections that have held theirs longest to
  // no use (idle, or reading a request that trickles in) on its own thread and reports back
  // to this one (the first worker's); accepting resumes at once when any were closed, so a
  // new client waits for no timer while such connections hold the descriptors.
  void freeDescriptors() {
    pendingWorkers_ = workers_.size();
    freed_ = 0;
    for (auto& w : workers_) {
      asio::post(w->context(), [this, &worker = *w] {
        const size_t n = worker.shedForRoom();
        asio::post(workers_[0]->context(), [this, n] {
          freed_ += n;
          if (--pendingWorkers_ > 0) return;
          if (freed_ > 0)
            accept();
          else
            pauseAccepting();
        });
      });
    }
  }

  std::vector<std::unique_ptr<Worker>>& workers_;
  tcp::acceptor& acceptor_;
  asio::steady_timer pause_;
  size_t next_ = 0;
  size_t pendingWorkers_ = 0;
  size_t freed_ = 0;
};

// The cores this process may run on (taskset and cgroups' cpusets narrow them), so that a
// pinned server does not run more I/O threads than it has cores.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

base::Result<void> ListenAndServe(std::string_view address, const Router& router,
                                  const ServerOptions& options) {
  const std::string prefix = "listen tcp " + std::string(address);
  auto hostPort = splitHostPort(address);
  if (!hostPort) return hostPort.error().wrap(prefix);
  auto port = parsePort(hostPort->port);
  if (!port) return port.error().wrap(prefix);

  // A client that goes away while sendfile writes to it must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const size_t threads = options.threads != 0 ? options.threads : usableCores();
  std::unique_ptr<BlockingPool> pool;
  if (options.blockingThreads > 0)
    pool = std::make_unique<BlockingPool>(options.blockingThreads, options.blockingQueueLimit);
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t i = 0; i < threads; ++i) {
    auto worker = Worker::Create(router, options, pool.get());
    if (!worker) return worker.error().wrap(prefix);
    workers.push_back(std::move(*worker));
  }

  tcp::acceptor acceptor(workers[0]->context());
  if (hostPort->host.empty()) {
    // Every local address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is missing.
    auto opened = openAcceptor(acceptor, tcp::endpoint(tcp::v6(), *port), true);
    if (!opened &&
        (opened.error().cause() == EAFNOSUPPORT || opened.error().cause() == EADDRNOTAVAIL)) {
      error_code ignored;
      acceptor.close(ignored);
      opened = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), *port), false);
    }
    if (!opened) return opened.error().wrap(prefix);
  } else {
    auto host = resolveHost(hostPort->host);
    if (!host) return host.error().wrap(prefix);
    auto opened = openAcceptor(acceptor, tcp::endpoint(*host, *port), false);
    if (!opened) return opened.error().wrap(prefix);
  }
  error_code ec;
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return base::Error("getsockname: " + base::ErrnoReason(ec.value())).wrap(prefix);
  if (options.onListening) options.onListening(bound.port());

  Listener listener(workers, acceptor);
  for (auto& w : workers) w->start();
  listener.accept();
  std::vector<std::thread> running;
  for (size_t i = 1; i < workers.size(); ++i) running.emplace_back([&w = *workers[i]] { w.run(); });
  workers[0]->run();
  for (auto& t : running) t.join();
  // Before the workers: a task that finishes posts its reply to a worker's io_context.
  pool.reset();
  acceptor.close(ec);
  if (listener.failure) return listener.failure->wrap("accept tcp " + std::string(address));
  return base::Error("serve tcp " + std::string(address) + ": stopped");
}

}  // namespace http
