#include "http/reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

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

// The owner of an adopted file (what counts a copy's disk) goes with the reply, and only once
// the file is closed.
TEST(ReplyWriter, AnAdoptedFilesOwnerGoesWithTheReplyAfterTheFile) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const base::UniqueFd readEnd(fds[0]);
  std::optional<bool> fileClosedFirst;  // set when the owner goes
  {
    std::shared_ptr<const void> owner(nullptr, [&](const void*) {
      // With the write end closed the read finds the pipe's end, else nothing to read.
      char byte;
      fileClosedFirst = read(readEnd.get(), &byte, 1) == 0;
    });
    std::optional<http::ReplyWriter> w(std::in_place);
    w->adoptFile(base::UniqueFd(fds[1]), std::move(owner));
    w->writeFileRegion(0, 1);
    const http::ReplyWriter moved = std::move(*w);
    w.reset();
    EXPECT_FALSE(fileClosedFirst.has_value());
  }
  ASSERT_TRUE(fileClosedFirst.has_value());
  EXPECT_TRUE(*fileClosedFirst);
}

}  // namespace
