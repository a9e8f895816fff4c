/*
 * Checks which handler the router picks, when it redirects instead, and what it answers by itself.
 * serve() parses a target, runs it through a table of four routes and returns the reply together
 * with the route that ran and the request it saw. The handlers there just record the call and
 * write their name, so an empty name means that the router answered. Tests of precedence, of exact
 * against tree patterns and of the 404 build routers of their own.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Outcome {
  http::ReplyWriter w;
  std::string handler;  // the route that ran, empty when the router answered itself
  http::Request seen;
};

// The route table of the system: two API routes, static files and the front end.
http::Router systemRouter(std::string& ran, http::Request& seen) {
  http::Router router;
  auto route = [&](std::string name) {
    // name is copied because it ends when route returns; ran and seen are references, so they must
    // outlive each call of the router.
    return [&ran, &seen, name](http::ReplyWriter& w, const http::Request& r) {
      ran = name;
      // A copy, since r belongs to serve() and is gone when the test looks at the outcome.
      seen = r;
      w.write(name);
    };
  };
  router.handle("/api/files", route("files-exact"));
  router.handle("/api/files/", route("files-tree"));
  router.handle("/static/", route("static"));
  router.handle("/", route("root"));
  return router;
}

Outcome serve(const std::string& method, const std::string& target, unsigned version = 11,
              const std::string& body = "") {
  Outcome out;
  // The handlers write into out through references. The router ends with this function, so none of
  // them is used after out is returned.
  const http::Router router = systemRouter(out.handler, out.seen);
  auto r = http::ParseTarget(method, target);
  EXPECT_TRUE(r.has_value()) << target;
  // EXPECT records the failure but goes on, and ASSERT cannot be used in a function that returns a
  // value, so this return keeps r from being dereferenced while empty.
  if (!r) return out;
  r->version = version;
  r->body = body;
  router.serve(out.w, *r);
  return out;
}

std::string header(const http::ReplyWriter& w, const char* name) {
  const auto it = w.sentHeaders().find(name);
  return it == w.sentHeaders().end() ? "<none>" : std::string(it->value());
}

TEST(Router, MatchingAndRedirects) {
  // Cleaning and the trailing slash are settled in one answer: "/static/../static" cleans to
  // "/static" and redirects straight to "/static/". Patterns match whole segments, so
  // "/api/filesx" falls to the root route, and so does "/api%2Ffiles/x.md", whose first segment is
  // "api/files". A Location keeps the sent spelling, as in "/stat%69c/".
  const struct {
    const char* target;
    const char* handler;   // route run, or "" for a redirect
    const char* location;  // for a redirect
  } cases[] = {
      {"/api/files", "files-exact", ""},
      {"/api/files?x=1", "files-exact", ""},
      {"/api/files/", "files-tree", ""},
      {"/api/files/a.md", "files-tree", ""},
      {"/api/files/sub/x.md", "files-tree", ""},
      {"/api/filesx", "root", ""},
      {"/API/files", "root", ""},
      {"/static/", "static", ""},
      {"/static/css/app.css", "static", ""},
      {"/docs/notes.md", "root", ""},
      {"/", "root", ""},
      // Each segment is decoded before it is compared; an encoded "/" splits nothing.
      {"/stat%69c/app.js", "static", ""},
      {"/api/fil%65s", "files-exact", ""},
      {"/api%2Ffiles/x.md", "root", ""},
      {"/api/files%2Fx.md", "root", ""},
      // An encoded dot is no dot for cleaning.
      {"/api/files/%2e%2e", "files-tree", ""},
      {"/api/files/%2E", "files-tree", ""},
      // Cleaning of the path as sent.
      {"/api/files//x.md", "", "/api/files/x.md"},
      {"/api/files/../a.md", "", "/api/a.md"},
      {"/api/files/./a.md", "", "/api/files/a.md"},
      {"//", "", "/"},
      {"/.", "", "/"},
      {"/..", "", "/"},
      {"/x/..", "", "/"},
      {"/../../etc/passwd", "", "/etc/passwd"},
      {"/a/./b/", "", "/a/b/"},
      {"/a%20b//c?q=%41", "", "/a%20b/c?q=%41"},
      {"/caf%c3%a9//x", "", "/caf%c3%a9/x"},
      {"http://example.com/a//b", "", "/a/b"},
      // The trailing-slash redirect, query carried over.
      {"/static", "", "/static/"},
      {"/static?v=1", "", "/static/?v=1"},
      {"/stat%69c", "", "/stat%69c/"},
      {"/static/../static", "", "/static/"},
      {"//static", "", "/static/"},
  };
  for (const auto& c : cases) {
    const Outcome out = serve("GET", c.target);
    EXPECT_EQ(out.handler, c.handler) << "target: " << c.target;
    // The handler's write made the status 200; Location is compared for redirects only.
    if (*c.handler != '\0') {
      EXPECT_EQ(out.w.status(), 200) << "target: " << c.target;
      continue;
    }
    EXPECT_EQ(out.w.status(), 301) << "target: " << c.target;
    EXPECT_EQ(header(out.w, "Location"), c.location) << "target: " << c.target;
  }
}

TEST(Router, RedirectBodiesByMethod) {
  const Outcome get = serve("GET", "//a&b?x=\"1\"");
  EXPECT_EQ(header(get.w, "Location"), "/a&b?x=\"1\"");
  EXPECT_EQ(header(get.w, "Content-Type"), "text/html; charset=utf-8");
  // The address stands inside an HTML attribute here, so its ampersand and quotes are escaped,
  // while the Location header carries them raw.
  EXPECT_EQ(get.w.bodyForTest(), "<a href=\"/a&amp;b?x=&#34;1&#34;\">Moved Permanently</a>.\n\n");

  // HEAD gets the content type that GET would, but no body.
  const Outcome head = serve("HEAD", "/static");
  EXPECT_EQ(head.w.status(), 301);
  EXPECT_EQ(header(head.w, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.w.bodyForTest(), "");

  // Methods are compared with their case, so "get" is treated like POST: redirected, with neither
  // type nor body.
  for (const char* method : {"POST", "PUT", "get"}) {
    const Outcome other = serve(method, "/static");
    EXPECT_EQ(other.w.status(), 301) << method;
    EXPECT_EQ(header(other.w, "Location"), "/static/") << method;
    EXPECT_EQ(header(other.w, "Content-Type"), "<none>") << method;
    EXPECT_EQ(other.w.bodyForTest(), "") << method;
  }
}

TEST(Router, HandlerSeesRequestUnchanged) {
  // The route matches only once %69 is decoded, yet the handler still gets rawPath and target as
  // they were sent.
  const Outcome out = serve("GET", "/stat%69c/a%20b.js?v=2");
  EXPECT_EQ(out.handler, "static");
  EXPECT_EQ(out.seen.path, "/static/a b.js");
  EXPECT_EQ(out.seen.rawPath, "/stat%69c/a%20b.js");
  EXPECT_EQ(out.seen.rawQuery, "v=2");
  EXPECT_EQ(out.seen.target, "/stat%69c/a%20b.js?v=2");
}

TEST(Router, AsteriskTarget) {
  const struct {
    const char* method;
    unsigned version;
    // Up to 4096 body bytes are put up with; one more and the connection is to close after the
    // reply, although no Connection header says so.
    size_t bodySize;
    int status;
    const char* contentLength;
    const char* connection;
    // Compared with closeRequested(), apart from the header: a refused GET closes in both
    // versions, but only HTTP/1.1 is told so, as closing is the default in 1.0.
    bool closes;
  } cases[] = {
      {"OPTIONS", 11, 0, 200, "0", "<none>", false},
      {"OPTIONS", 10, 0, 200, "0", "<none>", false},
      {"OPTIONS", 11, 4096, 200, "0", "<none>", false},
      {"OPTIONS", 11, 4097, 200, "0", "<none>", true},
      {"GET", 11, 0, 400, "<none>", "close", true},
      {"GET", 10, 0, 400, "<none>", "<none>", true},
      {"options", 11, 0, 400, "<none>", "close", true},
  };
  for (const auto& c : cases) {
    const Outcome out = serve(c.method, "*", c.version, std::string(c.bodySize, 'b'));
    const std::string label = std::string(c.method) + " HTTP/" + std::to_string(c.version) +
                              " body " + std::to_string(c.bodySize);
    EXPECT_EQ(out.handler, "") << label;
    EXPECT_EQ(out.w.status(), c.status) << label;
    EXPECT_EQ(out.w.bodyForTest(), "") << label;
    EXPECT_EQ(header(out.w, "Content-Length"), c.contentLength) << label;
    EXPECT_EQ(header(out.w, "Connection"), c.connection) << label;
    EXPECT_EQ(out.w.closeRequested(), c.closes) << label;
  }
}

TEST(Router, LongestPatternWinsWhateverTheOrder) {
  // The patterns nest, so several match the deeper targets: "/a/b/c/d" fits "/a/", "/a/b/" and
  // "/a/b/c/", and the last must win. "/a/bc" fits "/a/" alone, since "b" is not its whole
  // segment.
  const char* patterns[] = {"/a/", "/a/b/", "/a/b/c", "/a/b/c/"};
  const struct {
    const char* target;
    const char* want;
  } cases[] = {
      {"/a/", "/a/"},         {"/a/x", "/a/"},         {"/a/bc", "/a/"},
      {"/a/b/", "/a/b/"},     {"/a/b/x", "/a/b/"},     {"/a/b/c", "/a/b/c"},
      {"/a/b/c/", "/a/b/c/"}, {"/a/b/c/d", "/a/b/c/"}, {"/a/b/%63", "/a/b/c"},
  };
  for (bool reversed : {false, true}) {
    http::Router router;
    std::string ran;
    for (int i = 0; i < 4; ++i) {
      const std::string p = patterns[reversed ? 3 - i : i];
      // p is captured by value because it ends with this turn of the loop, before the handler is
      // called.
      router.handle(p, [&ran, p](http::ReplyWriter&, const http::Request&) { ran = p; });
    }
    for (const auto& c : cases) {
      // Neighbouring cases can want the same route, as "/a/" and "/a/x" do; without the reset, a
      // case that ran no handler would pass on the name left by the one before.
      ran.clear();
      http::ReplyWriter w;
      // The parsed request is a temporary that lives to the end of this statement, long enough for
      // the handler.
      router.serve(w, *http::ParseTarget("GET", c.target));
      EXPECT_EQ(ran, c.want) << "target: " << c.target << (reversed ? " (reversed)" : "");
    }
  }
}

TEST(Router, ExactPatternBlocksTrailingSlashRedirect) {
  http::Router router;
  std::string ran;
  router.handle("/docs", [&](http::ReplyWriter&, const http::Request&) { ran = "exact"; });
  router.handle("/docs/", [&](http::ReplyWriter&, const http::Request&) { ran = "tree"; });
  http::ReplyWriter w;
  // With "/docs/" alone this target would be redirected there, as "/static" is in the system
  // table; the exact route takes it instead.
  router.serve(w, *http::ParseTarget("GET", "/docs"));
  EXPECT_EQ(ran, "exact");
  // Neither handler writes anything, so 200 is also what a reply reports when nothing has set its
  // status.
  EXPECT_EQ(w.status(), 200);
}

TEST(Router, NoRootRouteGives404) {
  http::Router router;
  router.handle("/only/", [](http::ReplyWriter& w, const http::Request&) { w.write("x"); });
  http::ReplyWriter w;
  // "/only/" does not match and no "/" route catches the rest, so the router writes the 404 and
  // its text itself.
  router.serve(w, *http::ParseTarget("GET", "/elsewhere"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.bodyForTest(), "404 page not found\n");
}

}  // namespace
