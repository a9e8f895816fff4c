#include "api/server.h"

#include <cstdlib>
#include <functional>
#include <string_view>

#include "api/attachments_api.h"
#include "api/batch_api.h"
#include "api/guard.h"
#include "api/history_api.h"
#include "api/notes_api.h"
#include "api/reply.h"
#include "api/search_api.h"
#include "http/files.h"
#include "http/server.h"
#include "logger/logger.h"

namespace api {
namespace {

constexpr std::string_view kApiPath = "/api/files";
// Relative to the working directory, spelt clean so that joining it costs nothing per request.
constexpr std::string_view kIndexPage = "static/index.html";
constexpr std::string_view kServiceWorkerPath = "/static/sw.js";
constexpr std::string_view kServiceWorkerFile = "static/sw.js";

// Attachment replies carry their security headers even when the guard or the body limit
// answers for the handler.
void attachmentPolicy(http::RoutePolicy& policy) {
  policy.blocking = true;
  policy.guard = [guard = std::move(policy.guard)](http::ReplyWriter& w, const http::Request& r) {
    SetAttachmentSecurityHeaders(w.header());
    return !guard || guard(w, r);
  };
  policy.onBodyTooLarge = [tooLarge = std::move(policy.onBodyTooLarge)](http::ReplyWriter& w,
                                                                        const http::Request& r) {
    SetAttachmentSecurityHeaders(w.header());
    tooLarge(w, r);
  };
}

// The editor page's policy: the one its meta tag states (a browser test keeps the two equal),
// and frame-ancestors, which only a header can carry. The header is what binds whatever page
// lies on disk; the meta tag keeps the page strict where it is served otherwise.
constexpr std::string_view kIndexPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https: http:; font-src 'self'; connect-src 'self'; "
    "media-src 'self' https: http:; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The page names hashed assets; a new build names new ones, so the page itself is revalidated
// on every load and the assets never are.
void SetIndexPageHeaders(http::Headers& h) {
  h.set("Content-Security-Policy", kIndexPagePolicy);
  h.set(boost::beast::http::field::x_frame_options, "DENY");
  h.set("Referrer-Policy", "no-referrer");
  h.set(boost::beast::http::field::cache_control, "no-cache");
}

// A password, a name or a secret: no more than this.
constexpr uint64_t kAuthBodyLimit = 64 << 10;

constexpr std::string_view kHashedAssets = "/assets/";
constexpr std::string_view kHashedAssetCaching = "public, max-age=31536000, immutable";

}  // namespace

Server::Server(std::unique_ptr<storage::Storage> storage, std::string host, int64_t port,
               std::string_view allowedHosts, AccessSettings access)
    : storage_(std::move(storage)),
      host_(std::move(host)),
      port_(port),
      allowedHosts_(host_, allowedHosts, ResolvesToLoopbackOnly(host_)),
      events_(std::make_unique<EventHub>()),
      index_(std::make_unique<docindex::Index>(storage_->layout())) {
  auto credentials = auth::Credentials::Open(storage_->layout()->authDir());
  if (!credentials) logger::Fatalf("%s", credentials.error().message().c_str());
  access_ = std::make_unique<Access>(allowedHosts_, std::move(access), std::move(*credentials));
  index_->setListener([hub = events_.get()](const docindex::Change& c) { hub->publish(c); });
}

std::unique_ptr<Server> NewServer(std::string dataDir, std::string host, int64_t port) {
  const char* allowed = std::getenv(kAllowedHostsVariable);
  auto access = AccessSettingsFromEnvironment();
  if (!access) logger::Fatalf("%s", access.error().message().c_str());
  return std::make_unique<Server>(storage::NewStorage(std::move(dataDir)), std::move(host), port,
                                  allowed == nullptr ? "" : allowed, std::move(*access));
}

bool Server::WaitForSaves(std::chrono::milliseconds limit) const {
  return storage::WaitForSaves(limit);
}

http::RoutePolicy Server::apiPolicy() const {
  http::RoutePolicy policy = publicApiPolicy();
  // The host and browser guards answer first: a rebound or cross-site page learns nothing of
  // whether it would have been let in.
  policy.guard = [this](http::ReplyWriter& w, const http::Request& r) {
    SetApiReplyHeaders(w);
    return AllowApiRequest(allowedHosts_, w, r) && access_->authorize(w, r);
  };
  return policy;
}

http::RoutePolicy Server::publicApiPolicy() const {
  http::RoutePolicy policy;
  policy.guard = [this](http::ReplyWriter& w, const http::Request& r) {
    SetApiReplyHeaders(w);
    return AllowApiRequest(allowedHosts_, w, r);
  };
  // API clients get the JSON error form of the refusal.
  policy.onBodyTooLarge = [](http::ReplyWriter& w, const http::Request&) {
    SetApiReplyHeaders(w);
    sendError(w, 413, "request body too large");
  };
  // The API's handlers read, write and sync documents: they run off the I/O threads.
  policy.blocking = true;
  return policy;
}

http::Router Server::routes() {
  http::Router router;
  // Every route under /api/ takes apiPolicy(): its guards hold for present and future routes.
  const auto api = [&](std::string pattern, http::Handler handler,
                       const std::function<void(http::RoutePolicy&)>& adjust = {}) {
    http::RoutePolicy policy = apiPolicy();
    if (adjust) adjust(policy);
    router.handle(std::move(pattern), std::move(handler), std::move(policy));
  };
  auto files = [this](http::ReplyWriter& w, const http::Request& r) { handleFiles(w, r); };
  api(std::string(kApiPath), files);
  api(std::string(kApiPath) + "/", files, [this](http::RoutePolicy& p) {
    p.tryWithoutBlocking = [this](http::ReplyWriter& w, const http::Request& r) {
      return tryGetFileWithoutBlocking(w, r);
    };
  });
  const http::Handler attachments = AttachmentsHandler(storage_->layout());
  api("/api/attachments", attachments, attachmentPolicy);
  api("/api/attachments/", attachments, attachmentPolicy);
  api("/api/search",
      [this](http::ReplyWriter& w, const http::Request& r) { HandleSearch(*index_, w, r); });
  api("/api/notes", [this](http::ReplyWriter& w, const http::Request& r) {
    HandleNotes(*storage_, *index_, w, r);
  });
  api("/api/tags",
      [this](http::ReplyWriter& w, const http::Request& r) { HandleTags(*index_, w, r); });
  api("/api/tags/rename", [this](http::ReplyWriter& w, const http::Request& r) {
    HandleTagRename(*storage_, *index_, w, r);
  });
  api("/api/rename", [this](http::ReplyWriter& w, const http::Request& r) {
    HandleRename(*storage_, *index_, w, r);
  });
  api("/api/links/",
      [this](http::ReplyWriter& w, const http::Request& r) { HandleLinks(*index_, w, r); });
  // Subscribing reads no disk: it stays on the I/O thread.
  api(
      "/api/events",
      [this](http::ReplyWriter& w, const http::Request& r) { events_->handle(w, r); },
      [](http::RoutePolicy& p) { p.blocking = false; });
  // Versions are read from the disk: apiPolicy() keeps them off the I/O threads.
  const http::Handler history = HistoryHandler(*storage_);
  api("/api/history", history);
  api("/api/history/", history);
  const auto authRoute = [&](std::string pattern,
                             void (Access::*handler)(http::ReplyWriter&, const http::Request&),
                             bool isPublic) {
    http::RoutePolicy policy = isPublic ? publicApiPolicy() : apiPolicy();
    policy.maxBodyBytes = kAuthBodyLimit;
    router.handle(
        std::move(pattern),
        [access = access_.get(), handler](http::ReplyWriter& w, const http::Request& r) {
          (access->*handler)(w, r);
        },
        std::move(policy));
  };
  authRoute("/api/auth/status", &Access::handleStatus, true);
  authRoute("/api/auth/setup", &Access::handleSetup, true);
  authRoute("/api/auth/login", &Access::handleLogin, true);
  authRoute("/api/auth/logout", &Access::handleLogout, false);
  authRoute("/api/auth/sessions", &Access::handleSessions, false);
  authRoute("/api/auth/sessions/", &Access::handleSessions, false);
  authRoute("/api/auth/password", &Access::handlePassword, false);
  authRoute("/api/auth/tokens", &Access::handleTokens, false);
  authRoute("/api/auth/tokens/", &Access::handleTokens, false);
  http::FileServerOptions statics;
  statics.precompressed = true;
  statics.onContent = [](http::Headers& h, std::string_view name) {
    if (name == "/") {
      SetIndexPageHeaders(h);
    } else if (name.starts_with(kHashedAssets)) {
      h.set("Cache-Control", kHashedAssetCaching);
    }
  };
  router.handle("/static/", http::FileServer("/static/", "static", std::move(statics)));
  // The editor's service worker lives under /static/ but must control every page.
  router.handle(std::string(kServiceWorkerPath), [](http::ReplyWriter& w, const http::Request& r) {
    w.header().set("Service-Worker-Allowed", "/");
    http::ServeFile(w, r, kServiceWorkerFile);
  });
  router.handle("/",
                [this](http::ReplyWriter& w, const http::Request& r) { handleFrontend(w, r); });
  return router;
}

base::Result<void> Server::Start() {
  const http::Router router = routes();
  index_->Start();
  events_->start();
  const std::string address = host_ + ":" + std::to_string(port_);
  logger::Infof("Starting server on %s", address.c_str());
  access_->announce(host_, port_);
  http::ServerOptions options;
  if (access_->filtersHeaders()) {
    options.onHeaders = [access = access_.get()](const boost::asio::ip::address& peer,
                                                 http::RequestHeaders& headers) {
      access->filterHeaders(peer, headers);
    };
  }
  // A body over the cap is refused before it is read (API routes answer in JSON).
  options.onBodyTooLarge = [](http::ReplyWriter& w, const http::Request&) {
    http::PlainErrorReply(w, 413, "413 Request Entity Too Large");
  };
  options.tls = tls_;
  return http::ListenAndServe(address, router, options);
}

void Server::handleFrontend(http::ReplyWriter& w, const http::Request& r) {
  // The router has cleaned the "/"-separated dot elements of the path as sent; a ".." that
  // remains came from percent-escapes or backslashes, and is refused before any file opens.
  SetIndexPageHeaders(w.header());
  if (http::ContainsDotDot(r.path)) return http::FileErrorReply(w, 400, "invalid URL path");
  http::ServeFile(w, r, kIndexPage);
}

}  // namespace api
