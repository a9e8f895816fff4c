// The HTTP/1.x server: one acceptor and as many I/O threads as cores, running the router for
// every request parsed. No thread per connection.
//
// Wire behaviour that handlers can rely on: keep-alive by the HTTP/1.0 and 1.1 rules,
// pipelined requests answered in order, chunked request bodies, "Expect: 100-continue"
// answered before the body is read, absolute-form targets, a Date header on every reply, and
// Content-Length framing computed from the reply unless the handler set it. Every reply's
// status line reads "HTTP/1.1", also to HTTP/1.0 clients (a server sends the highest version
// it supports). HEAD replies and 1xx/204/304 replies carry no body. Requests the parser
// refuses get a plain-text 400 (431 for an oversized header, 413 for an oversized body, 505
// for an HTTP major version other than 1, 501 for a transfer coding other than chunked under
// chunked, 408 for a header or body that arrives too slowly) and the connection is closed.
// When the process runs out of descriptors, the connections that have held theirs longest to
// no use are closed so that new clients are served: idle ones, and requests whose header or
// body has come in below bodyMinRate since their first byte (a request that arrives faster
// is kept, however old).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/blocking_pool.h"
#include "http/router.h"

namespace http {

class TlsContext;

struct ServerOptions {
  size_t threads = 0;  // I/O threads; 0: one per core that the process may run on
  // Threads for the handlers of blocking routes (RoutePolicy::blocking); 0: they run on the
  // I/O threads. Enough of them that syncs of several saves overlap.
  size_t blockingThreads = 32;
  // Handlers waiting for one of those threads; past it a connection waits to dispatch.
  size_t blockingQueueLimit = BlockingPool::kDefaultQueueLimit;

  // A request body above this size is refused with 413 and the connection closed; a declared
  // Content-Length above it is refused before any body byte is read, a chunked body as soon
  // as it grows past it.
  uint64_t maxBodyBytes = uint64_t{64} << 20;
  // The request line and header fields together; above it: 431 and close.
  uint32_t maxHeaderBytes = 64 << 10;
  // From the first byte of a request until its header is complete.
  std::chrono::milliseconds headerTimeout{30'000};
  // A keep-alive connection waiting for its next request (and a new one for its first), and
  // the longest pause while a body is read or a reply is written.
  std::chrono::milliseconds idleTimeout{60'000};
  // A request body must arrive at this average rate (bytes per second) once bodyRateGrace has
  // passed since its header; a slower one gets 408 and the connection is closed.
  uint64_t bodyMinRate = 1024;
  std::chrono::milliseconds bodyRateGrace{10'000};

  // Answers a request whose body is too large instead of the plain 413 reply. The request has
  // its method, target, path and headers and an empty body. Runs on an I/O thread; the
  // connection is closed after the reply whatever the callback does.
  std::function<void(ReplyWriter&, const Request&)> onBodyTooLarge;
  // When set, the port speaks TLS with the context's current certificate and nothing else: a
  // connection that does not complete the handshake is closed unanswered.
  std::shared_ptr<TlsContext> tls;
  // Runs on the I/O thread once a request's header is in, before the router or any handler
  // reads it: may drop fields that only some peers may send.
  std::function<void(const boost::asio::ip::address& peer, RequestHeaders& headers)> onHeaders;
  // Called once on the calling thread when the socket listens, with its bound port (useful
  // with port 0), before serving starts.
  std::function<void(uint16_t port)> onListening;
};

// Listens on address, "host:port" in the usual form ("127.0.0.1:8080", ":8080" for every
// local address, "[::1]:8080"; an unbracketed "::1:8080" is refused), and serves router until
// listening or serving fails. Returns only with that failure, whose text names the step, the
// address and the system's reason ("listen tcp 127.0.0.1:8080: bind: address already in use").
// A host name is resolved; an empty host listens on every local address (IPv6 and IPv4 where
// the system has IPv6, else IPv4). The router must outlive the call. Thread-safe: the router
// is only read.
base::Result<void> ListenAndServe(std::string_view address, const Router& router,
                                  const ServerOptions& options = {});

}  // namespace http
