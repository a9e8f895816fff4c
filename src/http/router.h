// The request router: the "*" target, path cleaning, the two redirects, and longest-pattern
// matching over percent-decoded segments. It owns no handler logic, only the table it is given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/reply.h"
#include "http/request.h"

namespace http {

using Handler = std::function<void(ReplyWriter&, const Request&)>;

class Router {
 public:
  // Registers a pattern: one ending in "/" is a subtree (that path and every path below it),
  // any other an exact path. Not thread-safe; the table is complete before serving starts.
  void handle(std::string pattern, Handler handler);

  // Answers one request completely: either a reply of the router's own (the "*" target, a
  // redirect) or the matched handler's. Safe to call from many threads at once.
  void serve(ReplyWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    bool subtree;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace http
