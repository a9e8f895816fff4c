/*
 * Checks how a request target is split into path, rawPath and rawQuery, which targets are refused,
 * and how a Request reads its header fields. path is decoded, and rawPath is filled only when
 * encoding path again would not give the sent text; escapedPath() returns the sent form in either
 * case.
 */
#include "http/request.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseTarget, Forms) {
  const struct {
    const char* target;
    const char* path;
    // Empty when the canonical encoding of path equals what was sent: "/caf%C3%A9" needs no
    // rawPath, "/caf%c3%a9" does because canonical hex digits are upper case.
    const char* rawPath;
    const char* query;
  } cases[] = {
      {"/", "/", "", ""},
      {"/a%20b?x=1", "/a b", "", "x=1"},
      {"/caf%C3%A9", "/caf\xC3\xA9", "", ""},
      // Sent differently from the canonical encoding: the sent form is kept.
      {"/caf%c3%a9", "/caf\xC3\xA9", "/caf%c3%a9", ""},
      {"/a%2Fb.md", "/a/b.md", "/a%2Fb.md", ""},
      {"/stat%69c/app.js", "/static/app.js", "/stat%69c/app.js", ""},
      {"/%7e", "/~", "/%7e", ""},
      {"/a'b", "/a'b", "/a'b", ""},
      {"/api/files/%2e%2e", "/api/files/..", "/api/files/%2e%2e", ""},
      {"/%25", "/%", "", ""},
      // The query is kept as sent and never decoded.
      {"/p?a=%zz&b", "/p", "", "a=%zz&b"},
      {"/p?a?b", "/p", "", "a?b"},
      {"/?", "/", "", ""},
      {"//x", "//x", "", ""},
      // Absolute form: scheme and authority go; an empty path stays empty.
      {"http://example.com/p?q=1", "/p", "", "q=1"},
      {"http://example.com", "", "", ""},  // the router redirects an empty path to "/"
      {"http://example.com?x", "", "", "x"},
      {"HTTPS://h:8080/a%41", "/aA", "/a%41", ""},
      {"*", "*", "", ""},
  };
  for (const auto& c : cases) {
    const auto r = http::ParseTarget("GET", c.target);
    ASSERT_TRUE(r.has_value()) << "target: " << c.target;
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->path, c.path) << "target: " << c.target;
    EXPECT_EQ(r->rawPath, c.rawPath) << "target: " << c.target;
    EXPECT_EQ(r->rawQuery, c.query) << "target: " << c.target;
  }
}

TEST(ParseTarget, Refused) {
  // A target needs a leading slash or a scheme with a host, "*" aside, and each % in its path
  // needs two hex digits.
  for (const char* target : {"", "a/b", "/a%zz", "/a%2", "/a%", "/%G0", "http:///p", "http://",
                             "example.com:80", "://h/p", "?x"}) {
    EXPECT_FALSE(http::ParseTarget("GET", target).has_value()) << "target: " << target;
  }
}

TEST(Request, EscapedPathIsThePathAsSent) {
  // "/a%20b" has no rawPath and is encoded again from path; "/a%2Fb" has to come from rawPath,
  // since its path "/a/b" no longer shows which slash was encoded.
  for (const char* target : {"/a%20b", "/caf%c3%a9", "/a%2Fb", "/plain/x.md", "/a'b", "/~x"}) {
    const auto r = http::ParseTarget("GET", target);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->escapedPath(), target);
  }
}

TEST(Request, Headers) {
  http::RequestHeaders fields;
  fields.set("X-Empty", "");
  fields.insert("Accept", "text/html");
  fields.insert("Accept", "application/json");
  http::Request r;
  EXPECT_EQ(r.header("Accept"), "");
  EXPECT_FALSE(r.hasHeader("Accept"));
  // The request stores just the address, so fields must live as long as r is asked for headers.
  r.headers = &fields;
  EXPECT_EQ(r.header("accept"), "text/html");
  EXPECT_TRUE(r.hasHeader("x-empty"));
  // An empty field and a missing one both read as "", so hasHeader is what tells them apart.
  EXPECT_EQ(r.header("X-Empty"), "");
  EXPECT_FALSE(r.hasHeader("X-Missing"));
}

}  // namespace

namespace {

// The connection parses each request into the same object: nothing of the previous one stays.
TEST(ParseTarget, IntoAReusedRequestLeavesNothingBehind) {
  http::Request r;
  ASSERT_TRUE(http::ParseTargetInto(r, "GET", "http://h/a%41?x=1"));
  EXPECT_EQ(r.rawPath, "/a%41");
  // "/b" needs no rawPath and has no query, so a parser that wrote those fields only when needed
  // would leave "/a%41" and "x=1" behind.
  ASSERT_TRUE(http::ParseTargetInto(r, "HEAD", "/b"));
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.target, "/b");
  EXPECT_EQ(r.path, "/b");
  EXPECT_EQ(r.rawPath, "");
  EXPECT_EQ(r.rawQuery, "");
  EXPECT_FALSE(http::ParseTargetInto(r, "GET", "/a%zz"));
}

}  // namespace
