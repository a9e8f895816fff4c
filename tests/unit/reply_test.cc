/*
 * Checks when a reply's headers freeze and what becomes of control bytes in their values. Each
 * test fills a ReplyWriter through header(), fixes the status, and compares sentHeaders()
 * flattened to one string per field, so that order and repeats count too.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> sentLines(const http::ReplyWriter& w) {
  std::vector<std::string> lines;
  for (const auto& f : w.sentHeaders()) {
    lines.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  }
  return lines;
}

TEST(ReplyWriter, HeadersFreezeAtTheStatus) {
  http::ReplyWriter w;
  w.header().set("Content-Type", "text/plain");
  // The first body write fixes status 200 and the headers, so the later text/html, X-Late and 404
  // leave no trace.
  w.write("body");
  w.header().set("Content-Type", "text/html");
  w.header().set("X-Late", "1");
  w.writeHeader(404);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(sentLines(w), (std::vector<std::string>{"Content-Type: text/plain"}));
}

// Regression: a redirect to a static directory whose name holds CR LF put that name's
// "header lines" on the wire (fuzz/regressions/open_rule_fuzz).
TEST(ReplyWriter, LineBreaksAndNulInValuesBecomeSpaces) {
  http::ReplyWriter w;
  w.header().set("Location", "x\r\nSet-Cookie: a=b/");
  w.header().insert("Link", "<a>");
  // The explicit length 5 carries the NUL and the c behind it; a plain literal would end at the
  // NUL.
  w.header().insert("Link", std::string("<b>\0c", 5));
  w.header().set("X-Custom", "plain\tvalue");
  w.writeHeader(301);
  EXPECT_EQ(sentLines(w), (std::vector<std::string>{"Location: x  Set-Cookie: a=b/", "Link: <a>",
                                                    "Link: <b> c", "X-Custom: plain\tvalue"}));
  EXPECT_EQ(w.status(), 301);
}

}  // namespace
