#include "api/server.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <string_view>

#include "base/json_reader.h"
#include "base/path.h"
#include "base/text.h"
#include "http/files.h"
#include "http/server.h"
#include "logger/logger.h"

namespace api {
namespace {

constexpr std::string_view kApiPath = "/api/files";
constexpr std::string_view kIndexPage = "./static/index.html";

bool EndsWithMd(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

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

bool IsWriteMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

}  // namespace

void sendError(http::ReplyWriter& w, int statusCode, std::string_view message) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(statusCode);
  std::string body;
  body.reserve(message.size() + 16);
  body += "{\"error\":";
  base::AppendJsonString(body, message, base::JsonEscape::kHtmlSafe);
  body += "}\n";
  w.write(body);
}

Server::Server(std::unique_ptr<storage::Storage> storage, std::string host, int64_t port)
    : storage_(std::move(storage)),
      host_(std::move(host)),
      port_(port),
      loopback_(IsLoopbackHost(host_)) {}

std::unique_ptr<Server> NewServer(std::string dataDir, std::string host, int64_t port) {
  return std::make_unique<Server>(storage::NewStorage(std::move(dataDir)), std::move(host), port);
}

http::Router Server::routes() {
  http::Router router;
  auto files = [this](http::ReplyWriter& w, const http::Request& r) { handleFiles(w, r); };
  router.handle(std::string(kApiPath), files);
  router.handle(std::string(kApiPath) + "/", files);
  router.handle("/static/", http::FileServer("/static/", "./static"));
  router.handle("/",
                [this](http::ReplyWriter& w, const http::Request& r) { handleFrontend(w, r); });
  return router;
}

base::Result<void> Server::Start() {
  const http::Router router = routes();
  const std::string address = host_ + ":" + std::to_string(port_);
  logger::Infof("Starting server on %s", address.c_str());
  http::ServerOptions options;
  // A body over the cap is refused before it is read; API clients get the JSON error form.
  options.onBodyTooLarge = [](http::ReplyWriter& w, const http::Request& r) {
    if (r.path == kApiPath || r.path.starts_with("/api/files/")) {
      sendError(w, 413, "request body too large");
    } else {
      http::PlainErrorReply(w, 413, "413 Request Entity Too Large");
    }
  };
  return http::ListenAndServe(address, router, options);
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

void Server::handleFiles(http::ReplyWriter& w, const http::Request& r) {
  if (!allowBrowserRequest(w, r)) return;
  if (r.method == "GET") {
    handleGetFiles(w, r);
  } else if (r.method == "POST") {
    handleCreateFile(w, r);
  } else if (r.method == "PUT") {
    handleUpdateFile(w, r);
  } else if (r.method == "DELETE") {
    handleDeleteFile(w, r);
  } else {
    sendError(w, 405, "method not allowed");
  }
}

void Server::handleGetFiles(http::ReplyWriter& w, const http::Request& r) {
  const std::string name = base::BaseName(r.path);
  if (r.path != kApiPath) {
    auto content = storage_->GetFile(name);
    if (!content) return sendError(w, 404, content.error().message());
    w.header().set("Content-Type", "text/markdown");
    w.writeHeader(200);
    w.writeOwned(std::move(*content));
    return;
  }
  auto names = storage_->ListFiles();
  if (!names) return sendError(w, 500, names.error().message());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // Piece by piece, as the reply is built: the writer coalesces these small writes.
  w.write("[");
  std::string quoted;
  for (size_t i = 0; i < names->size(); ++i) {
    quoted.clear();
    if (i > 0) quoted.push_back(',');
    base::AppendJsonString(quoted, (*names)[i], base::JsonEscape::kMinimal);
    w.write(quoted);
  }
  w.write("]");
}

void Server::handleCreateFile(http::ReplyWriter& w, const http::Request& r) {
  // Field order of the create body: content, then name.
  static constexpr std::array<std::string_view, 2> kFields = {"content", "name"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  const std::string& content = values[0];
  if (values[1].empty()) return sendError(w, 400, "filename is required");
  const std::string name = base::BaseName(values[1]);
  if (!EndsWithMd(name)) return sendError(w, 400, "filename must end with .md");
  if (auto saved = storage_->SaveFile(name, content); !saved)
    return sendError(w, 500, saved.error().message());
  logger::Infof("Created file: %s", name.c_str());
  w.writeHeader(201);
}

void Server::handleUpdateFile(http::ReplyWriter& w, const http::Request& r) {
  const std::string name = base::BaseName(r.path);
  if (!EndsWithMd(name)) return sendError(w, 400, "filename must end with .md");
  static constexpr std::array<std::string_view, 1> kFields = {"content"};
  std::array<std::string, 1> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  if (auto saved = storage_->SaveFile(name, values[0]); !saved)
    return sendError(w, 500, saved.error().message());
  logger::Infof("Updated file: %s", name.c_str());
  w.writeHeader(200);
}

void Server::handleDeleteFile(http::ReplyWriter& w, const http::Request& r) {
  const std::string name = base::BaseName(r.path);
  if (!EndsWithMd(name)) return sendError(w, 400, "filename must end with .md");
  if (auto deleted = storage_->DeleteFile(name); !deleted)
    return sendError(w, 500, deleted.error().message());
  logger::Infof("Deleted file: %s", name.c_str());
  w.writeHeader(200);
}

void Server::handleFrontend(http::ReplyWriter& w, const http::Request& r) {
  // The router has cleaned the "/"-separated dot elements of the path as sent; a ".." that
  // remains came from percent-escapes or backslashes, and is refused before any file opens.
  if (http::ContainsDotDot(r.path)) return http::FileErrorReply(w, 400, "invalid URL path");
  http::ServeFile(w, r, kIndexPage);
}

}  // namespace api
