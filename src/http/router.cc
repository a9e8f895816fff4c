#include "http/router.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"

namespace http {
namespace {

// The body of an OPTIONS request to "*" that is read and dropped; a longer one ends the
// connection rather than being read.
constexpr size_t kAsteriskBodyLimit = 4096;

// The path that routing works on. When the request kept no rawPath, the path as sent is the
// canonical encoding of the decoded path: it has its "/" and "." bytes in the same places and
// holds no encoded "/", so the decoded path can stand in for it and no decoding is needed.
// Otherwise the sent form is used and each byte is decoded as it is compared.
struct RoutePath {
  std::string_view text;
  bool encoded;
};

// Reads the next byte of p at i as the comparison sees it. An encoded "/" comes back as
// kEncodedSlash so that it never matches a separator.
constexpr int kEncodedSlash = 256;
int nextByte(const RoutePath& p, size_t& i) {
  const char c = p.text[i++];
  if (!p.encoded || c != '%' || i + 2 > p.text.size()) return static_cast<unsigned char>(c);
  const int hi = base::HexDigitValue(p.text[i]), lo = base::HexDigitValue(p.text[i + 1]);
  if (hi < 0 || lo < 0) return '%';
  i += 2;
  const int b = hi * 16 + lo;
  return b == '/' ? kEncodedSlash : b;
}

// Whether pattern covers p: an exact pattern only its own path, a subtree pattern (ending in
// "/") its own path and every path below it, segment by segment after decoding.
bool matches(std::string_view pattern, bool subtree, const RoutePath& p) {
  size_t i = 0;
  for (const char want : pattern) {
    if (i >= p.text.size()) return false;
    if (nextByte(p, i) != static_cast<unsigned char>(want)) return false;
  }
  return subtree || i == p.text.size();
}

// Whether p needs no cleaning: rooted, no empty, "." or ".." element.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // An element starts at i + 1; it ends at the next "/" or at the end of p.
    const size_t start = i + 1;
    if (start == p.size()) return true;  // trailing "/" is kept by cleaning
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = end - 1;
  }
  return true;
}

// Cleans p and puts back a trailing "/" that p had (unless the result is the root).
std::string cleanPath(std::string_view p) {
  std::string rooted;
  if (p.empty() || p[0] != '/') {
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p);
    p = rooted;
  }
  std::string out = base::CleanPath(p);
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// path.starts_with(prefix), the last byte of prefix compared first: in a walk of the table most
// patterns differ from the path there ("/api/files/" against "/static/app.js"), and the check
// then costs no call.
bool hasPrefix(std::string_view path, std::string_view prefix) {
  if (prefix.size() > path.size()) return false;
  if (!prefix.empty() && path[prefix.size() - 1] != prefix.back()) return false;
  return path.compare(0, prefix.size(), prefix) == 0;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

void redirect(ReplyWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  Headers& h = w.header();
  h.set("Location", location);
  if (isGetOrHead(r.method)) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (r.method == "GET") {
    std::string body = "<a href=\"";
    base::AppendHtmlEscaped(body, location);
    body += "\">Moved Permanently</a>.\n\n";
    w.write(body);
  }
}

void serveAsterisk(ReplyWriter& w, const Request& r) {
  if (r.method == "OPTIONS") {
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
    if (r.body.size() > kAsteriskBodyLimit) w.closeConnection();
    return;
  }
  if (r.version >= 11) w.header().set("Connection", "close");
  w.writeHeader(400);
  w.closeConnection();
}

}  // namespace

void Router::handle(std::string pattern, Handler handler, RoutePolicy policy) {
  const bool subtree = !pattern.empty() && pattern.back() == '/';
  routes_.push_back(Route{std::move(pattern), subtree, std::move(handler), std::move(policy)});
  // Longest first, so that the first match is the most specific one.
  std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

Router::Decision Router::resolve(const Request& r) const {
  if (r.target == "*" || (r.target.empty() && r.path == "*"))
    return {Decision::kAsterisk, {}, nullptr};
  RoutePath p = r.rawPath.empty() ? RoutePath{r.path, false} : RoutePath{r.rawPath, true};

  std::string cleaned;
  if (!isClean(p.text)) {
    cleaned = cleanPath(p.text);
    p.text = cleaned;
  }
  if (!p.encoded) return resolvePlain(p.text, cleaned);

  // A path sent with escapes: matched byte by byte as decoded; Location headers carry the
  // path in its sent (encoded) form.
  if (p.text.back() != '/') {
    const bool exact = std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
      return !route.subtree && matches(route.pattern, false, p);
    });
    if (!exact) {
      std::string withSlash(p.text);
      withSlash.push_back('/');
      const RoutePath slashed{withSlash, p.encoded};
      const bool subtree = std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
        return route.subtree && matches(route.pattern, false, slashed);
      });
      if (subtree) return {Decision::kRedirect, withSlash, nullptr};
    }
  }
  if (!cleaned.empty()) return {Decision::kRedirect, cleaned, nullptr};

  for (const Route& route : routes_) {
    if (matches(route.pattern, route.subtree, p)) return {Decision::kRoute, {}, &route};
  }
  return {Decision::kNotFound, {}, nullptr};
}

// resolve for a path without escapes, in one walk of the table: every request takes it.
// Routes are longest first, so the first pattern that covers the path is the one to run; an
// exact pattern for the path is among those of its length, and a subtree pattern that is the
// path with "/" added among those one longer.
Router::Decision Router::resolvePlain(std::string_view path, const std::string& cleaned) const {
  const bool slashless = path.back() != '/';
  bool exact = false;
  bool subtreeBelow = false;
  const Route* covering = nullptr;
  for (const Route& route : routes_) {
    const std::string_view pattern = route.pattern;
    if (pattern.size() > path.size() + 1) continue;
    if (pattern.size() == path.size() + 1) {
      subtreeBelow = subtreeBelow || (slashless && route.subtree && hasPrefix(pattern, path));
      continue;
    }
    if (!route.subtree) {
      if (pattern.size() == path.size() && hasPrefix(path, pattern)) {
        exact = true;
        covering = &route;
        break;
      }
      continue;
    }
    // Shorter patterns can neither cover the path better nor be a subtree one longer.
    if (hasPrefix(path, pattern)) {
      covering = &route;
      break;
    }
  }
  if (slashless && !exact && subtreeBelow) {
    std::string withSlash(path);
    withSlash.push_back('/');
    return {Decision::kRedirect, base::EscapePath(withSlash), nullptr};
  }
  if (!cleaned.empty()) return {Decision::kRedirect, base::EscapePath(cleaned), nullptr};
  if (covering != nullptr) return {Decision::kRoute, {}, covering};
  return {Decision::kNotFound, {}, nullptr};
}

const RoutePolicy& Router::policyFor(const Request& r) const { return policyOf(resolve(r)); }

const RoutePolicy& Router::policyOf(const Decision& d) const {
  static const RoutePolicy kAsteriskPolicy = [] {
    RoutePolicy p;
    p.maxBodyBytes = kAsteriskBodyLimit;
    return p;
  }();
  static const RoutePolicy kDefault;
  if (d.kind == Decision::kAsterisk) return kAsteriskPolicy;
  return d.route != nullptr ? d.route->policy : kDefault;
}

void Router::serve(ReplyWriter& w, const Request& r) const { serve(w, r, resolve(r)); }

void Router::serveHandler(ReplyWriter& w, const Request& r, const Decision& d) const {
  if (d.kind != Decision::kRoute) return serve(w, r, d);
  d.route->handler(w, r);
}

void Router::serve(ReplyWriter& w, const Request& r, const Decision& d) const {
  switch (d.kind) {
    case Decision::kAsterisk:
      serveAsterisk(w, r);
      return;
    case Decision::kRedirect:
      redirect(w, r, d.location);
      return;
    case Decision::kRoute:
      if (d.route->policy.guard && !d.route->policy.guard(w, r)) return;
      d.route->handler(w, r);
      return;
    case Decision::kNotFound:
      break;
  }
  // Only a table without "/" gets here.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace http
