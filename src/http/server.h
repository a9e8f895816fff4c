// The HTTP/1.x server: one acceptor and as many I/O threads as cores, running the router for
// every request parsed. No thread per connection.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "http/router.h"

namespace http {

struct ServerOptions {
  size_t threads = 0;  // 0: one per core
};

// Listens on address, "host:port" in the usual form ("127.0.0.1:8080", ":8080" for every
// local address, "[::1]:8080"; an unbracketed "::1:8080" is refused), and serves router until
// listening or serving fails. Returns only with that failure, whose text names the step, the
// address and the system's reason ("listen tcp 127.0.0.1:8080: bind: address already in use").
// The router must outlive the call.
base::Result<void> ListenAndServe(std::string_view address, const Router& router,
                                  const ServerOptions& options = {});

}  // namespace http
