/*
 * Decides whether a request is local, carries a credential or is anonymous, and answers the
 * /api/auth/ routes that set up, use and revoke those credentials. identify() is the centre:
 * authorize() turns its Caller into a pass, a 401 or a 403, and the status, logout, session and
 * password handlers build on the same result. Login, password change and setup from a remote peer
 * share one failure counter per peer address, asked before the secret is checked and fed only by
 * wrong ones. A handler that gets true from refuseThrottled() or false from startSession() must
 * return at once, because the reply has already been sent.
 */
#include "api/access.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "api/reply.h"
#include "base/ascii.h"
#include "base/dates.h"
#include "base/json_reader.h"
#include "logger/logger.h"

namespace api {
namespace {

constexpr std::string_view kCookie = "inkpot_session";
// Over TLS the cookie takes the prefix that binds it to this exact origin, Secure and Path=/.
constexpr std::string_view kSecureCookie = "__Host-inkpot_session";
// The mere presence of one of these makes a request remote: a proxy on this machine connects from
// loopback, so the peer address alone would make its visitors look local.
constexpr std::array<std::string_view, 3> kForwardingHeaders = {"Forwarded", "X-Forwarded-For",
                                                                "X-Real-IP"};
constexpr size_t kFailuresPerMinute = 10;
// In seconds, as Max-Age expects: 30 * 24 * 3600 = 2592000.
constexpr uint64_t kCookieMaxAge = 30ull * 24 * 3600;

// authorize() also uses this to decide what a read-only token may do, so a method added here is
// opened to such tokens too.
bool IsReadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Setting, clearing and reading the cookie all take the name from here. A cookie set over TLS is
// therefore not looked for on a plain HTTP request, nor the other way round.
std::string_view CookieName(const http::Request& r) {
  return IsSecure(r) ? kSecureCookie : kCookie;
}

// The value of one cookie of the request's Cookie header, or an empty view.
std::string_view CookieValue(const http::Request& r, std::string_view name) {
  // For "a=1; inkpot_session=xyz" the first round takes "a=1" and leaves " inkpot_session=xyz";
  // the second trims the blank, finds no further semicolon, empties the list and returns "xyz".
  // The first cookie of that name wins, and a value may itself contain "=". The result is a view
  // into the header, not a copy.
  std::string_view list = r.header("Cookie");
  while (!list.empty()) {
    const size_t semi = list.find(';');
    const std::string_view pair = base::TrimOws(list.substr(0, semi));
    list.remove_prefix(semi == std::string_view::npos ? list.size() : semi + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

std::string_view BearerToken(const http::Request& r) {
  const std::string_view value = base::TrimOws(r.header("Authorization"));
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is 7 characters with its blank, so a value must be longer than that to hold a
  // token: "Bearer abc" gives "abc", while a bare "Bearer" gives an empty view, which identify()
  // treats as no token sent.
  if (value.size() <= kScheme.size() ||
      !base::EqualsIgnoreCase(value.substr(0, kScheme.size()), kScheme))
    return {};
  return base::TrimOws(value.substr(kScheme.size()));
}

// HttpOnly keeps the secret from page scripts, and SameSite=Strict keeps browsers from sending it
// along with requests that other sites start. Secure is required over TLS, since browsers refuse a
// "__Host-" cookie without it.
void SetSessionCookie(http::ReplyWriter& w, const http::Request& r, std::string_view secret) {
  std::string cookie(CookieName(r));
  cookie += "=";
  cookie += secret;
  cookie += "; Path=/; Max-Age=" + std::to_string(kCookieMaxAge) + "; HttpOnly; SameSite=Strict";
  if (IsSecure(r)) cookie += "; Secure";
  w.header().set(boost::beast::http::field::set_cookie, cookie);
}

// Max-Age=0 makes the browser drop the cookie. It does so only when name and path match those of
// SetSessionCookie(), and the "__Host-" name needs Secure here as well, so the two functions must
// change together.
void ClearSessionCookie(http::ReplyWriter& w, const http::Request& r) {
  std::string cookie(CookieName(r));
  cookie += "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  if (IsSecure(r)) cookie += "; Secure";
  w.header().set(boost::beast::http::field::set_cookie, cookie);
}

// Gives nullptr for Via::kNone, which handleStatus() writes as a JSON null. These strings are part
// of the status reply.
const char* ViaName(Via via) {
  switch (via) {
    case Via::kLocal:
      return "local";
    case Via::kSession:
      return "session";
    case Via::kToken:
      return "token";
    case Via::kProxy:
      return "proxy";
    case Via::kNone:
      break;
  }
  return nullptr;
}

void SendOk(http::ReplyWriter& w, int status = 200) {
  JsonReply reply(kAuthReply);
  reply.beginObject().key("ok").boolean(true).endObject();
  std::move(reply).send(w, status);
}

// The address without the port, so a peer that reconnects is still counted as the same one by the
// failure counter.
std::string PeerText(const http::Request& r) { return r.peer.to_string(); }

bool IsUnspecifiedHost(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

}  // namespace

// An unset and an empty INKPOT_AUTH mean the same. Any other value than "always" is an error
// rather than being ignored, so a typing mistake cannot quietly leave the stricter mode off.
base::Result<AccessSettings> AccessSettingsFromEnvironment() {
  AccessSettings s;
  const char* mode = std::getenv(kAuthVariable);
  const std::string_view m = mode == nullptr ? "" : mode;
  if (m == "always") {
    s.always = true;
  } else if (!m.empty()) {
    return base::Error(std::string(kAuthVariable) + " must be \"always\" or unset, not \"" +
                       std::string(m) + "\"");
  }
  if (const char* proxies = std::getenv(kTrustedProxyVariable); proxies != nullptr) {
    auto ranges = auth::AddressRanges::Parse(proxies);
    if (!ranges) return ranges.error().wrap(kTrustedProxyVariable);
    s.trustedProxies = std::move(*ranges);
  }
  // A header name of blanks alone is trimmed to an empty one, which stands for no identity header.
  if (const char* header = std::getenv(kAuthHeaderVariable); header != nullptr)
    s.authHeader = base::TrimOws(header);
  return s;
}

// Every test must pass for a request to be local; one failure makes it remote. The Host test
// matters even for a loopback peer, because a browser on this machine can be led to this port
// under a foreign host name.
bool IsLocalRequest(const HostAllowList& hosts, bool always, const http::Request& r) {
  if (always || !r.peer.is_loopback()) return false;
  for (const std::string_view name : kForwardingHeaders)
    if (r.hasHeader(name)) return false;
  // HTTP/1.0 may send no Host; then only the target can name one.
  if (r.hasHeader("Host") && !hosts.isLocal(r.header("Host"))) return false;
  const auto authority = HostAllowList::TargetAuthority(r.target);
  return !authority || hosts.isLocal(*authority);
}

Access::Access(const HostAllowList& hosts, AccessSettings settings,
               std::unique_ptr<auth::Credentials> credentials)
    : hosts_(hosts),
      settings_(std::move(settings)),
      credentials_(std::move(credentials)),
      failures_(kFailuresPerMinute, std::chrono::minutes(1)) {}

// Tries the ways in a fixed order and stops at the first that applies: local, proxy, token,
// cookie. A remote caller with no valid credential comes back with remote set and Via::kNone;
// refusing it is left to authorize().
Caller Access::identify(const http::Request& r) {
  Caller c;
  if (IsLocalRequest(hosts_, settings_.always, r)) {
    c.via = Via::kLocal;
    return c;
  }
  c.remote = true;
  // The header counts only from a trusted peer and only with a value that is not blank. What the
  // value says is not looked at: any identity the proxy vouches for is the owner.
  if (!settings_.authHeader.empty() && settings_.trustedProxies.contains(r.peer) &&
      !base::TrimOws(r.header(settings_.authHeader)).empty()) {
    c.via = Via::kProxy;
    return c;
  }
  // A token that was sent decides alone. If it is unknown, the caller stays Via::kNone and the
  // cookie is not tried, so a wrong token shows up as a 401 even in a browser that is signed in.
  if (const std::string_view token = BearerToken(r); !token.empty()) {
    if (auto t = credentials_->token(token)) {
      c.via = Via::kToken;
      c.scope = t->scope;
    }
    return c;
  }
  // A cookie a browser sent along with a request another site made never speaks for the owner.
  if (r.header("Sec-Fetch-Site") == "cross-site") return c;
  if (auto s = credentials_->session(CookieValue(r, CookieName(r)))) {
    c.via = Via::kSession;
    c.session = std::move(s);
  }
  return c;
}

bool Access::authorize(http::ReplyWriter& w, const http::Request& r) {
  const Caller c = identify(r);
  if (c.via == Via::kNone) {
    sendError(w, 401, credentials_->setUp() ? "login required" : "remote access is not set up");
    return false;
  }
  // Only tokens can be narrowed: the other callers keep the default scope, kWrite. A read token
  // may still GET and HEAD.
  if (c.via == Via::kToken && c.scope == auth::Scope::kRead && !IsReadMethod(r.method)) {
    sendError(w, 403, "token is read-only");
    return false;
  }
  return true;
}

void Access::filterHeaders(const boost::asio::ip::address& peer,
                           http::RequestHeaders& headers) const {
  if (!settings_.trustedProxies.contains(peer)) headers.erase(settings_.authHeader);
}

// Quiet when requests cannot come from elsewhere or an owner exists. Otherwise it makes a new
// setup secret, which handleSetup() later asks of remote callers.
void Access::announce(const std::string& host, int64_t port) {
  const bool remotePossible = settings_.always || !hosts_.configuredIsLocal();
  if (!remotePossible || credentials_->setUp()) return;
  std::string name = host;
  if (IsUnspecifiedHost(host)) {
    // A wildcard address cannot be opened as a link, so the machine's name takes its place. One
    // byte less than the buffer is offered to gethostname(), so the zeroed last byte still ends
    // the string if the name is cut off.
    std::array<char, 256> buf{};
    name = gethostname(buf.data(), buf.size() - 1) == 0 ? buf.data() : "localhost";
  } else if (name.find(':') != std::string::npos && name.front() != '[') {
    // A bare IPv6 address needs brackets before a port can follow: "fe80::1" becomes "[fe80::1]".
    // The front() above is fine, as an empty host has already been replaced.
    name = "[" + name + "]";
  }
  const std::string secret = credentials_->newSetupSecret();
  logger::Infof(
      "Remote access is not set up: requests from other machines are refused until the owner "
      "sets a password, with the link below or from the editor on this machine");
  // The secret rides in the fragment, which no browser sends to a server or a proxy.
  logger::Infof("Set up the owner (once, within an hour): http://%s:%lld/#setup=%s", name.c_str(),
                static_cast<long long>(port), secret.c_str());
}

bool Access::refuseThrottled(http::ReplyWriter& w, const http::Request& r) {
  const auto wait = failures_.blocked(PeerText(r), auth::RateLimit::Clock::now());
  if (!wait) return false;
  w.header().set("Retry-After", std::to_string(wait->count()));
  sendError(w, 429, "too many attempts");
  return true;
}

// Call this for a wrong password or setup secret only; malformed bodies are not counted, so a
// broken client does not lock itself out.
void Access::noteFailure(const http::Request& r, const char* what) {
  failures_.fail(PeerText(r), auth::RateLimit::Clock::now());
  logger::Infof("%s from %s", what, PeerText(r).c_str());
}

// The secret goes to the browser in the cookie alone and appears in neither the log nor the reply
// body. The cookie is a header, so this must run before SendOk() sends the reply.
bool Access::startSession(http::ReplyWriter& w, const http::Request& r, std::string_view device) {
  auto secret = credentials_->newSession(device);
  if (!secret) {
    logger::Errorf("Failed to start a session: %s", secret.error().message().c_str());
    sendError(w, 500, "failed to start a session");
    return false;
  }
  SetSessionCookie(w, r, *secret);
  return true;
}

// Open to anonymous callers: it reports Via::kNone as signedIn false instead of refusing, so that
// the editor can tell whether to offer setup or login. A local caller counts as signed in.
void Access::handleStatus(http::ReplyWriter& w, const http::Request& r) {
  if (!IsReadMethod(r.method)) return sendError(w, 405, "method not allowed");
  const Caller c = identify(r);
  JsonReply reply(kAuthReply);
  reply.beginObject()
      .key("remote")
      .boolean(c.remote)
      .key("setUp")
      .boolean(credentials_->setUp())
      .key("signedIn")
      .boolean(c.via != Via::kNone)
      .key("via");
  if (const char* via = ViaName(c.via)) {
    reply.string(via);
  } else {
    reply.null();
  }
  reply.key("tls").boolean(IsSecure(r)).endObject();
  std::move(reply).send(w);
}

// Creates the owner once; a second try gets 409. A local caller needs no link, while a remote one
// must bring the secret announce() logged and is subject to the failure limit.
void Access::handleSetup(http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "POST") return sendError(w, 405, "method not allowed");
  static constexpr std::array<std::string_view, 2> kFields = {"secret", "password"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  if (credentials_->setUp()) return sendError(w, 409, "owner already set up");
  const bool local = IsLocalRequest(hosts_, settings_.always, r);
  if (!local) {
    if (refuseThrottled(w, r)) return;
    if (!credentials_->setupSecretValid(values[0])) {
      noteFailure(r, "Setup with an invalid link");
      return sendError(w, 403, "setup link is not valid");
    }
  }
  // Checked before the setup secret is ended, so a password that is too short leaves the link
  // usable for another try. The length is in characters, not bytes. The message spells out the
  // number and has to change along with auth::kMinPasswordLength.
  if (auth::CharacterCount(values[1]) < auth::kMinPasswordLength)
    return sendError(w, 400, "password must be at least 10 characters");
  credentials_->endSetupSecret();
  if (auto set = credentials_->setPassword(values[1]); !set) {
    logger::Errorf("Failed to set up the owner: %s", set.error().message().c_str());
    return sendError(w, 500, "failed to save the password");
  }
  logger::Infof("Owner set up from %s", PeerText(r).c_str());
  // A failure here leaves the password in place: the owner exists and can sign in through
  // handleLogin().
  if (!startSession(w, r, "")) return;
  SendOk(w, 201);
}

void Access::handleLogin(http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "POST") return sendError(w, 405, "method not allowed");
  // Comes before the body is read and the password checked, so a blocked peer learns nothing about
  // its guess, even a right one.
  if (refuseThrottled(w, r)) return;
  static constexpr std::array<std::string_view, 2> kFields = {"password", "device"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  if (!credentials_->setUp()) return sendError(w, 401, "remote access is not set up");
  if (!credentials_->checkPassword(values[0])) {
    noteFailure(r, "Login failed: wrong password");
    return sendError(w, 401, "wrong password");
  }
  if (!startSession(w, r, values[1])) return;
  logger::Infof("Signed in from %s", PeerText(r).c_str());
  SendOk(w);
}

// Succeeds without a session too, and clears the cookie in any case, so a browser holding an
// outdated one gets rid of it.
void Access::handleLogout(http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "POST") return sendError(w, 405, "method not allowed");
  const Caller c = identify(r);
  if (c.session) credentials_->endSession(c.session->id);
  ClearSessionCookie(w, r);
  SendOk(w);
}

// Serves both the list and, below the prefix, the removal of one session: DELETE on
// "/api/auth/sessions/abc" ends "abc". The caller is identified first, because its own session
// could no longer be found once it had been ended.
void Access::handleSessions(http::ReplyWriter& w, const http::Request& r) {
  const Caller c = identify(r);
  constexpr std::string_view kPrefix = "/api/auth/sessions/";
  if (r.path.starts_with(kPrefix)) {
    if (r.method != "DELETE") return sendError(w, 405, "method not allowed");
    const std::string_view id = std::string_view(r.path).substr(kPrefix.size());
    if (!credentials_->endSession(id)) return sendError(w, 404, "no such session");
    // The caller ended its own session, so its cookie is now of no use.
    if (c.session && c.session->id == id) ClearSessionCookie(w, r);
    return SendOk(w);
  }
  if (!IsReadMethod(r.method)) return sendError(w, 405, "method not allowed");
  JsonReply reply(kAuthReply);
  reply.beginArray();
  for (const auth::Session& s : credentials_->sessions()) {
    reply.beginObject()
        .key("id")
        .string(s.id)
        .key("device")
        .string(s.device)
        .key("created")
        .string(base::FormatRfc3339Millis(s.created * 1000))
        .key("lastUsed")
        .string(base::FormatRfc3339Millis(s.lastUsed * 1000))
        .key("current")
        .boolean(c.session && c.session->id == s.id)
        .endObject();
  }
  reply.endArray();
  std::move(reply).send(w);
}

// Asks for the current password even from a signed-in caller, so an open browser alone is not
// enough to take over the account. Wrong guesses count towards the same limit as logins.
void Access::handlePassword(http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "POST") return sendError(w, 405, "method not allowed");
  if (refuseThrottled(w, r)) return;
  static constexpr std::array<std::string_view, 2> kFields = {"current", "password"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  if (!credentials_->setUp()) return sendError(w, 409, "remote access is not set up");
  if (!credentials_->checkPassword(values[0])) {
    noteFailure(r, "Password change failed: wrong password");
    return sendError(w, 401, "wrong password");
  }
  if (auth::CharacterCount(values[1]) < auth::kMinPasswordLength)
    return sendError(w, 400, "password must be at least 10 characters");
  if (auto set = credentials_->setPassword(values[1]); !set) {
    logger::Errorf("Failed to change the password: %s", set.error().message().c_str());
    return sendError(w, 500, "failed to save the password");
  }
  // Other devices must sign in again with the new password; the session this request came with is
  // spared.
  const Caller c = identify(r);
  credentials_->endSessionsExcept(c.session ? c.session->id : std::string());
  logger::Infof("Password changed from %s", PeerText(r).c_str());
  SendOk(w);
}

void Access::handleTokens(http::ReplyWriter& w, const http::Request& r) {
  constexpr std::string_view kPrefix = "/api/auth/tokens/";
  if (r.path.starts_with(kPrefix)) {
    if (r.method != "DELETE") return sendError(w, 405, "method not allowed");
    if (!credentials_->endToken(std::string_view(r.path).substr(kPrefix.size())))
      return sendError(w, 404, "no such token");
    return SendOk(w);
  }
  if (r.method == "POST") {
    static constexpr std::array<std::string_view, 2> kFields = {"name", "scope"};
    std::array<std::string, 2> values;
    if (!base::DecodeJsonFields(r.body, kFields, values))
      return sendError(w, 400, "invalid request body");
    // Trimming is for this test only; the name is passed on as it was sent.
    if (base::TrimOws(values[0]).empty()) return sendError(w, 400, "name is required");
    if (values[1] != "read" && values[1] != "write")
      return sendError(w, 400, "scope must be \"read\" or \"write\"");
    // The scope was limited to two words above, so what is not "write" here is "read".
    auto made = credentials_->newToken(
        values[0], values[1] == "write" ? auth::Scope::kWrite : auth::Scope::kRead);
    if (!made) {
      logger::Errorf("Failed to make a token: %s", made.error().message().c_str());
      return sendError(w, 500, "failed to save the token");
    }
    logger::Infof("Token \"%s\" made from %s", made->token.name.c_str(), PeerText(r).c_str());
    JsonReply reply(kAuthReply);
    // The reply that hands out the token's secret; the list below leaves it out, so the client has
    // to keep it now.
    reply.beginObject()
        .key("id")
        .string(made->token.id)
        .key("name")
        .string(made->token.name)
        .key("scope")
        .string(values[1])
        .key("token")
        .string(made->secret)
        .endObject();
    return std::move(reply).send(w, 201);
  }
  if (!IsReadMethod(r.method)) return sendError(w, 405, "method not allowed");
  JsonReply reply(kAuthReply);
  reply.beginArray();
  for (const auth::Token& t : credentials_->tokens()) {
    reply.beginObject()
        .key("id")
        .string(t.id)
        .key("name")
        .string(t.name)
        .key("scope")
        .string(t.scope == auth::Scope::kWrite ? "write" : "read")
        .key("created")
        .string(base::FormatRfc3339Millis(t.created * 1000));
    reply.key("lastUsed");
    // Zero marks a token that has not been used yet and becomes null rather than a date in 1970.
    // Other times are held in seconds, hence the factor 1000.
    if (t.lastUsed == 0) {
      reply.null();
    } else {
      reply.string(base::FormatRfc3339Millis(t.lastUsed * 1000));
    }
    reply.endObject();
  }
  reply.endArray();
  std::move(reply).send(w);
}

}  // namespace api
