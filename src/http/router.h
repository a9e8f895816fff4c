// The request router: the "*" target, path cleaning, the two redirects, and longest-pattern
// matching over percent-decoded segments. It owns no handler logic, only the table it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"
#include "http/request.h"

namespace http {

using Handler = std::function<void(ReplyWriter&, const Request&)>;

// What a blocking route's try on the I/O thread came to.
enum class Attempt {
  kAnswered,  // the reply holds the answer
  kRefused,   // the request was refused; the reply holds the refusal
  kToPool,    // the handler must run, on the blocking pool
};

// What a route asks of the connection and of every request it takes. Carried by the table, so
// that a new route gets its limits and guards by construction rather than by remembering them.
struct RoutePolicy {
  // The largest request body the route takes; nullopt: the server's cap (ServerOptions). A
  // larger body is refused before it is read, through onBodyTooLarge.
  std::optional<uint64_t> maxBodyBytes;
  // Answers a request whose body is above the limit; empty: the server's reply
  // (ServerOptions::onBodyTooLarge, else a plain 413). The request has an empty body.
  Handler onBodyTooLarge;
  // Runs before the handler; when it returns false it has answered the request itself and
  // the handler does not run.
  std::function<bool(ReplyWriter&, const Request&)> guard;
  // The handler may block on the disk (reads, syncs): it must not run on an I/O thread.
  bool blocking = false;
  // For a blocking route: tried first on the I/O thread, once the guard has passed. Answers
  // the request when it can do so without blocking (kAnswered, or kRefused for a refusal of
  // its own); returns kToPool, having written nothing, when the handler must run after all.
  std::function<Attempt(ReplyWriter&, const Request&)> tryWithoutBlocking;

  // Runs the guard and then tryWithoutBlocking, each once. On kToPool, w holds what the guard
  // set, and the handler alone is left to run (Router::serveHandler).
  Attempt attemptWithoutBlocking(ReplyWriter& w, const Request& r) const {
    if (guard && !guard(w, r)) return Attempt::kRefused;
    return tryWithoutBlocking ? tryWithoutBlocking(w, r) : Attempt::kToPool;
  }
};

class Router {
 public:
  // Registers a pattern: one ending in "/" is a subtree (that path and every path below it),
  // any other an exact path. Not thread-safe; the table is complete before serving starts.
  void handle(std::string pattern, Handler handler, RoutePolicy policy = {});

  // The policy of the route that serve would run for r (its header is enough): the matched
  // route's, a small body limit for the "*" target, and the defaults for redirects.
  const RoutePolicy& policyFor(const Request& r) const;

  // Answers one request completely: either a reply of the router's own (the "*" target, a
  // redirect) or the matched handler's. Safe to call from many threads at once.
  void serve(ReplyWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    bool subtree;
    Handler handler;
    RoutePolicy policy;
  };

 public:
  // What serve does for a request: the router's own reply, or the route to run. A connection
  // resolves each request once, when its header is in, and uses the decision for the body
  // limit, the policy and the answer.
  struct Decision {
    enum Kind { kAsterisk, kRedirect, kRoute, kNotFound } kind = kNotFound;
    std::string location;          // kRedirect
    const Route* route = nullptr;  // kRoute
  };
  Decision resolve(const Request& r) const;
  const RoutePolicy& policyOf(const Decision& d) const;
  void serve(ReplyWriter& w, const Request& r, const Decision& d) const;
  // As serve, without the route's guard, which has passed already on w.
  void serveHandler(ReplyWriter& w, const Request& r, const Decision& d) const;

 private:
  Decision resolvePlain(std::string_view path, const std::string& cleaned) const;

  std::vector<Route> routes_;
};

}  // namespace http
