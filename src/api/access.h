// Who may use the API. A request is local when its peer is a loopback address, its Host names
// this machine by a local name and it carries no forwarding header; a local request is served
// as if there were no owner at all. Every other request is remote, and under /api/ needs the
// owner's session (a cookie), a token ("Authorization: Bearer ..."), or the identity header of
// a trusted authenticating proxy. INKPOT_AUTH=always makes every request remote.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/guard.h"
#include "auth/credentials.h"
#include "auth/ranges.h"
#include "auth/rate_limit.h"
#include "base/result.h"
#include "http/reply.h"
#include "http/request.h"

namespace api {

inline constexpr const char* kAuthVariable = "INKPOT_AUTH";
inline constexpr const char* kTrustedProxyVariable = "INKPOT_TRUSTED_PROXY";
inline constexpr const char* kAuthHeaderVariable = "INKPOT_AUTH_HEADER";

struct AccessSettings {
  bool always = false;                 // INKPOT_AUTH=always
  auth::AddressRanges trustedProxies;  // INKPOT_TRUSTED_PROXY
  std::string authHeader;              // INKPOT_AUTH_HEADER; empty: none
};

// The settings as the environment holds them now; fails with a message naming the variable.
base::Result<AccessSettings> AccessSettingsFromEnvironment();

// The local/remote rule alone.
bool IsLocalRequest(const HostAllowList& hosts, bool always, const http::Request& r);

// Whether the request came over TLS: then the cookie is Secure and bound to this origin.
inline bool IsSecure(const http::Request& r) { return r.secure; }

enum class Via { kNone, kLocal, kSession, kToken, kProxy };

struct Caller {
  bool remote = false;
  Via via = Via::kNone;
  std::optional<auth::Session> session;  // Via::kSession
  auth::Scope scope = auth::Scope::kWrite;
};

class Access {
 public:
  // hosts outlives the record.
  Access(const HostAllowList& hosts, AccessSettings settings,
         std::unique_ptr<auth::Credentials> credentials);

  // Who sent r; reads nothing but r and the credentials (a session's or token's use is noted).
  Caller identify(const http::Request& r);

  // The guard of the /api/ routes that need an owner: true for a local or authorised caller;
  // otherwise answers 401 (or 403 for a write with a read-only token) and returns false.
  bool authorize(http::ReplyWriter& w, const http::Request& r);

  // Drops the identity header from a request whose peer is no trusted proxy, before anything
  // reads it.
  void filterHeaders(const boost::asio::ip::address& peer, http::RequestHeaders& headers) const;
  bool filtersHeaders() const { return !settings_.authHeader.empty(); }

  // At start: when requests from elsewhere are possible and no owner is set up, logs how to
  // set one up, with a one-time link.
  void announce(const std::string& host, int64_t port);

  // The /api/auth/ routes.
  void handleStatus(http::ReplyWriter& w, const http::Request& r);
  void handleSetup(http::ReplyWriter& w, const http::Request& r);
  void handleLogin(http::ReplyWriter& w, const http::Request& r);
  void handleLogout(http::ReplyWriter& w, const http::Request& r);
  void handleSessions(http::ReplyWriter& w, const http::Request& r);
  void handlePassword(http::ReplyWriter& w, const http::Request& r);
  void handleTokens(http::ReplyWriter& w, const http::Request& r);

 private:
  // Answers 429 when the peer has failed too often; true when it has.
  bool refuseThrottled(http::ReplyWriter& w, const http::Request& r);
  void noteFailure(const http::Request& r, const char* what);
  // Starts a session and sets its cookie; false when it answered a failure.
  bool startSession(http::ReplyWriter& w, const http::Request& r, std::string_view device);

  const HostAllowList& hosts_;
  AccessSettings settings_;
  std::unique_ptr<auth::Credentials> credentials_;
  auth::RateLimit failures_;
};

}  // namespace api
