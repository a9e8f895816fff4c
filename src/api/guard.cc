#include "api/guard.h"

#include <arpa/inet.h>

#include <array>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/ascii.h"

namespace api {
namespace {

using base::EqualsIgnoreCase;

// The host part of a Host header or of an origin's authority: "[::1]:8080" gives "[::1]",
// "example.com:80" gives "example.com".
std::string_view HostOnly(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  const size_t colon = authority.find(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

bool IsIpLiteral(std::string_view host) {
  std::array<unsigned char, 16> addr{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), addr.data()) == 1;
  }
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), addr.data()) == 1;
}

bool IsLocalhostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kSuffix = ".localhost";
  return EqualsIgnoreCase(host, "localhost") ||
         (host.size() > kSuffix.size() &&
          EqualsIgnoreCase(host.substr(host.size() - kSuffix.size()), kSuffix));
}

bool IsWriteMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (IsLocalhostName(host)) return true;
  std::array<unsigned char, 16> addr{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), addr.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
    return addr == kLoop;
  }
  return false;
}

// Browsers mark their requests with Sec-Fetch-Site (and Origin); other clients send neither
// and are not affected. This keeps pages on other sites, and pages that rebind their own name
// to this machine, from reading or changing documents through the user's browser.
bool Server::allowBrowserRequest(http::ReplyWriter& w, const http::Request& r) const {
  const bool fromBrowser = r.hasHeader("Sec-Fetch-Site");
  const std::string_view site = r.header("Sec-Fetch-Site");
  if (fromBrowser && loopback_) {
    const std::string_view host = HostOnly(r.header("Host"));
    if (!IsLocalhostName(host) && !IsIpLiteral(host) && !EqualsIgnoreCase(host, host_)) {
      sendError(w, 403, "host not allowed");
      return false;
    }
  }
  if (!IsWriteMethod(r.method)) return true;
  if (fromBrowser) {
    if (site != "same-origin" && site != "none") {
      sendError(w, 403, "cross-site request refused");
      return false;
    }
  } else if (r.hasHeader("Origin")) {
    std::string_view origin = r.header("Origin");
    const size_t scheme = origin.find("://");
    origin = scheme == std::string_view::npos ? std::string_view() : origin.substr(scheme + 3);
    if (origin.empty() || !EqualsIgnoreCase(origin, r.header("Host"))) {
      sendError(w, 403, "cross-site request refused");
      return false;
    }
  }
  return true;
}

}  // namespace api
