// The browser guards of the API: which hosts may reach documents, and which origins may change
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"
#include "http/request.h"

namespace api {

// The environment variable with the extra host names a reverse proxy forwards.
inline constexpr const char* kAllowedHostsVariable = "INKPOT_ALLOWED_HOSTS";

// The names a request's Host may carry. A page whose own name an attacker can point at this
// machine (DNS rebinding) must not read documents: only names that cannot be rebound pass.
class HostAllowList {
 public:
  // Allows "localhost", names under ".localhost", IP literals (IPv4, or bracketed IPv6),
  // configuredHost (the bind address as given) and the entries of extra: a comma-separated
  // list of names, where ".example.org" allows example.org and every name under it.
  // configuredResolvesToLoopback: the configured host is a name whose addresses are all
  // loopback (ResolvesToLoopbackOnly), so that it is a local name too.
  HostAllowList(std::string_view configuredHost, std::string_view extra,
                bool configuredResolvesToLoopback = false);

  // Whether a Host value ("name", "name:port", "[v6]:port"; any port) is allowed. Letter case
  // and one trailing dot of a name do not matter; a malformed value is refused.
  bool allows(std::string_view hostHeader) const;
  // Whether a Host value names this machine by a name no one else can answer to: localhost,
  // names under .localhost, loopback IP literals, and the configured host when it is one of
  // those. A malformed value is not local.
  bool isLocal(std::string_view hostHeader) const;
  // Whether the configured host is a local name (a server bound to it is reached from this
  // machine alone).
  bool configuredIsLocal() const { return configuredLocal_; }
  // The authority of an absolute-form target ("http://host:port/path"), or nullopt.
  static std::optional<std::string_view> TargetAuthority(std::string_view target);

 private:
  std::string configured_;  // lower case, no trailing dot
  bool configuredLocal_ = false;
  std::vector<std::string> names_;    // exact names, lower case
  std::vector<std::string> domains_;  // ".example.org": the name itself and those under it
};

// Whether a host name (say this machine's own, mapped to 127.0.1.1) resolves to loopback
// addresses only, so that a server bound to it is reached from this machine alone. False for
// an IP literal or a name that does not resolve. Looks the name up: once, at start.
bool ResolvesToLoopbackOnly(const std::string& name);

// The guard every /api/ route runs before its handler. Refuses, with 403 and a JSON error: a
// request whose Host (or absolute-form target) names a host that hosts does not allow; a
// write (POST, PUT, DELETE) that a browser marks as cross-site (Sec-Fetch-Site) or whose
// Origin is not the Host. A request without Host (HTTP/1.0) passes the host test. Returns
// false when it has answered.
bool AllowApiRequest(const HostAllowList& hosts, http::ReplyWriter& w, const http::Request& r);

// Headers every /api/ reply carries, errors and refusals included: "X-Content-Type-Options:
// nosniff", so that no stored document can be run as a script or a style sheet.
void SetApiReplyHeaders(http::ReplyWriter& w);

}  // namespace api
