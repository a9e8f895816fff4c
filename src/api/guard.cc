#include "api/guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "base/ascii.h"

namespace api {
namespace {

using base::EqualsIgnoreCase;

// The host part of an authority ("name", "name:port", "[v6]", "[v6]:port"), or an empty view
// when the authority is malformed (no host, an unclosed bracket, a port that is not digits).
std::string_view HostPart(std::string_view authority) {
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return {};
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
  }
  return host;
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

// A name in the form it is compared in: lower case, without the one trailing dot that makes it
// fully qualified.
std::string CanonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::ToLowerAscii(name);
}

// Whether name is domain or a name under it ("a.example.org" under "example.org"): a whole
// label must come before the dot, so ".example.org" is neither. Both are canonical names.
bool IsNameOrUnder(std::string_view name, std::string_view domain) {
  if (name == domain) return true;
  return name.size() > domain.size() + 1 && name[name.size() - domain.size() - 1] == '.' &&
         name.ends_with(domain);
}

// Names under .localhost resolve to this machine by definition (RFC 6761), never through a
// server that an attacker runs.
bool IsLocalhostName(std::string_view name) { return IsNameOrUnder(name, "localhost"); }

bool IsWriteMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

}  // namespace

bool ResolvesToLoopbackOnly(const std::string& name) {
  if (name.empty() || IsIpLiteral(name) || IsIpLiteral("[" + name + "]")) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  freeaddrinfo(found);
  return loopback;
}

namespace {

bool IsLoopbackLiteral(std::string_view host) {
  std::array<unsigned char, 16> addr{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), addr.data()) != 1) return false;
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<unsigned char, 12> kMappedV4{0, 0, 0, 0, 0,    0,
                                                             0, 0, 0, 0, 0xff, 0xff};
    return addr == kLoopback ||
           (std::equal(kMappedV4.begin(), kMappedV4.end(), addr.begin()) && addr[12] == 127);
  }
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), addr.data()) == 1 && addr[0] == 127;
}

bool RefuseCrossSiteWrite(http::ReplyWriter& w, const http::Request& r) {
  if (!IsWriteMethod(r.method)) return false;
  if (r.hasHeader("Sec-Fetch-Site")) {
    const std::string_view site = r.header("Sec-Fetch-Site");
    if (site == "same-origin" || site == "none") return false;
  } else if (r.hasHeader("Origin")) {
    std::string_view origin = r.header("Origin");
    const size_t scheme = origin.find("://");
    origin = scheme == std::string_view::npos ? std::string_view() : origin.substr(scheme + 3);
    if (!origin.empty() && EqualsIgnoreCase(origin, r.header("Host"))) return false;
  } else {
    return false;
  }
  sendError(w, 403, "cross-site request refused");
  return true;
}

}  // namespace

HostAllowList::HostAllowList(std::string_view configuredHost, std::string_view extra,
                             bool configuredResolvesToLoopback)
    : configured_(CanonicalName(configuredHost)) {
  configuredLocal_ = IsLocalhostName(configured_) || IsLoopbackLiteral(configured_) ||
                     IsLoopbackLiteral("[" + configured_ + "]") || configuredResolvesToLoopback;
  while (!extra.empty()) {
    const size_t comma = extra.find(',');
    const std::string_view entry = base::TrimOws(extra.substr(0, comma));
    extra.remove_prefix(comma == std::string_view::npos ? extra.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry[0] == '.') {
      std::string domain = CanonicalName(entry.substr(1));
      if (!domain.empty()) domains_.push_back(std::move(domain));
    } else {
      names_.push_back(CanonicalName(entry));
    }
  }
}

bool HostAllowList::allows(std::string_view hostHeader) const {
  const std::string_view host = HostPart(hostHeader);
  if (host.empty()) return false;
  if (IsIpLiteral(host)) return true;
  const std::string name = CanonicalName(host);
  if (name.empty()) return false;
  if (IsLocalhostName(name) || name == configured_) return true;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  return std::any_of(domains_.begin(), domains_.end(),
                     [&](const std::string& domain) { return IsNameOrUnder(name, domain); });
}

bool HostAllowList::isLocal(std::string_view hostHeader) const {
  const std::string_view host = HostPart(hostHeader);
  if (host.empty()) return false;
  if (IsLoopbackLiteral(host)) return true;
  if (IsIpLiteral(host)) return false;
  const std::string name = CanonicalName(host);
  return IsLocalhostName(name) || (configuredLocal_ && name == configured_);
}

// The authority of an absolute-form target, which names the host in place of the Host header
// (RFC 9112 section 3.2.2); nullopt for every other form.
std::optional<std::string_view> HostAllowList::TargetAuthority(std::string_view target) {
  const size_t scheme = target.find("://");
  if (target.empty() || target[0] == '/' || scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Browsers send no Sec-Fetch-Site to plain-http origins that are not local, and after a
// rebinding Origin matches Host: only the Host itself tells a rebound page from the editor,
// so it is checked on every request, reads included, whatever else the request carries.
bool AllowApiRequest(const HostAllowList& hosts, http::ReplyWriter& w, const http::Request& r) {
  const std::optional<std::string_view> authority = HostAllowList::TargetAuthority(r.target);
  if ((r.hasHeader("Host") && !hosts.allows(r.header("Host"))) ||
      (authority && !hosts.allows(*authority))) {
    sendError(w, 403, "host not allowed");
    return false;
  }
  return !RefuseCrossSiteWrite(w, r);
}

void SetApiReplyHeaders(http::ReplyWriter& w) {
  w.header().set("X-Content-Type-Options", "nosniff");
}

}  // namespace api
