/*
 * Drives the request parser over literal wire bytes and checks framing, the request line, field
 * access, connection flags, bodies and the header cap. The parse helper keeps the order the parser
 * needs: parseHeader on a growing prefix until it stops asking for more, then parseBody from
 * headerSize() on, with the consumed bytes dropped in between. The framing and body tables go
 * through it twice, whole and byte by byte, so that a verdict cannot depend on how the bytes
 * arrive. Tests of the accessors call the parser directly and keep their input alive, since the
 * fields are views into it.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using http::RequestParser;
using Result = RequestParser::Result;

struct Outcome {
  Result result;
  int status = 0;  // when kError
  std::string body;
  size_t used = 0;  // bytes of the input that the request took
};

// Parses one request from input as the connection does; fed byte by byte when trickle is set,
// so that the incremental path must reach the same outcome.
Outcome parse(std::string_view input, bool trickle = false, uint64_t limit = 1 << 20,
              size_t maxHeader = 1024) {
  RequestParser p(maxHeader);
  Outcome out{Result::kNeedMore, 0, "", 0};
  // When trickling, the first call sees an empty buffer and has to ask for more.
  size_t have = trickle ? 0 : input.size();
  std::string buffered;
  while (true) {
    // parseHeader gets the whole prefix again, not just the new byte. The assignment may move the
    // buffer, which does no harm here because this helper reads no header views.
    buffered.assign(input.substr(0, have));
    out.result = p.parseHeader(buffered);
    // Input that ends while more is needed is an outcome of its own: the loop stops and kNeedMore
    // is returned.
    if (out.result != Result::kNeedMore || have == input.size()) break;
    ++have;
  }
  if (out.result == Result::kError) out.status = p.errorStatus();
  // A refused or incomplete header returns here with an empty body and used still 0.
  if (out.result != Result::kDone) return out;
  size_t at = p.headerSize();
  // Body bytes are handed over as they would arrive, the consumed ones dropped.
  std::string pending;
  // next counts the bytes handed over, at those the parser took. The two differ by what is left in
  // pending, so with "helloGET" and length 5 at stops before "GET" although next has reached the
  // end.
  size_t next = at;
  while (true) {
    const size_t step = trickle ? 1 : input.size() - next;
    // A header that took the whole input leaves next equal to input.size(). substr then gives an
    // empty view instead of throwing, so a request without body bytes still gets its one parseBody
    // call.
    pending.append(input.substr(next, step));
    next = std::min(input.size(), next + step);
    size_t used = 0;
    out.result = p.parseBody(pending, used, out.body, limit);
    // The next call must start at the first byte not yet taken; left in place, the consumed ones
    // would be parsed twice.
    pending.erase(0, used);
    at += used;
    if (out.result != Result::kNeedMore || next >= input.size()) break;
  }
  if (out.result == Result::kError) out.status = p.errorStatus();
  out.used = at;
  return out;
}

TEST(RequestParser, RefusesAmbiguousFraming) {
  // A second, well-formed request follows each bad one. If the parser guessed a body length
  // instead of refusing, these bytes could be taken for body or for a request of their own.
  const std::string_view smuggled = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // after the request line
    int status;
  };
  // The last case alone is 501: chunked comes last, so the end of the body is known, but the gzip
  // beneath it is a coding the parser does not take. The others are malformed or contradictory and
  // get 400.
  const Case cases[] = {
      {"te gzip", "Host: h\r\nTransfer-Encoding: gzip\r\n", 400},
      {"te xchunked", "Host: h\r\nTransfer-Encoding: xchunked\r\n", 400},
      {"te identity", "Host: h\r\nTransfer-Encoding: identity\r\n", 400},
      {"chunked then identity", "Host: h\r\nTransfer-Encoding: chunked, identity\r\n", 400},
      {"chunked twice", "Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       400},
      {"empty te", "Host: h\r\nTransfer-Encoding: \r\n", 400},
      {"te and length", "Host: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"lengths differ", "Host: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n", 400},
      {"length list differs", "Host: h\r\nContent-Length: 3, 4\r\n", 400},
      {"length empty", "Host: h\r\nContent-Length: \r\n", 400},
      {"length signed", "Host: h\r\nContent-Length: -1\r\n", 400},
      {"length overflow", "Host: h\r\nContent-Length: 99999999999999999999\r\n", 400},
      {"no host", "X-A: b\r\n", 400},
      {"two hosts", "Host: a\r\nHost: b\r\n", 400},
      {"host list", "Host: a, b\r\n", 400},
      {"obs-fold", "Host: h\r\nX-A: b\r\n c\r\n", 400},
      {"fold first", " X-A: b\r\nHost: h\r\n", 400},
      {"space before colon", "Host: h\r\nContent-Length : 3\r\n", 400},
      {"empty name", "Host: h\r\n: v\r\n", 400},
      {"nul in value", std::string("Host: h\r\nX-A: a\0b\r\n", 20), 400},
      {"bare cr in value", "Host: h\r\nX-A: a\rb\r\n", 400},
      {"bare lf line end", "Host: h\nX-A: b\r\n", 400},
      {"coding under chunked", "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (const Case& c : cases) {
    // The added CR LF is the empty line that closes the header block, so each head has to bring
    // the line end of its own last field.
    const std::string input = "POST /p HTTP/1.1\r\n" + c.head + "\r\n" + std::string(smuggled);
    for (const bool trickle : {false, true}) {
      const Outcome o = parse(input, trickle);
      EXPECT_EQ(o.result, Result::kError) << c.name;
      EXPECT_EQ(o.status, c.status) << c.name << (trickle ? " (trickled)" : "");
    }
  }
  // HTTP/1.0 knows no transfer codings: chunked there is a framing the sender may not mean.
  const Outcome o = parse("POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(o.status, 400);
}

TEST(RequestParser, RequestLine) {
  struct Case {
    std::string line;
    int status;  // 0: accepted
    // Major version times ten plus minor, so 11 is HTTP/1.1. Not compared for refused lines.
    unsigned version;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", 0, 11},
      {"get /x?y HTTP/1.0", 0, 10},
      {"GET / HTTP/1.2", 0, 11},  // a later minor version is read as 1.1
      {"GET http://h/p HTTP/1.1", 0, 11},
      {"OPTIONS * HTTP/1.1", 0, 11},
      {"GET / HTTP/2.0", 505, 0},
      {"GET / HTTP/0.9", 505, 0},
      {"GET / HTTP/1", 400, 0},
      {"GET / http/1.1", 400, 0},
      {"GET  / HTTP/1.1", 400, 0},
      {"GET / HTTP/1.1 ", 400, 0},
      {"GET /a b HTTP/1.1", 400, 0},
      {"G(T / HTTP/1.1", 400, 0},
      {"GARBAGE", 400, 0},
      {"", 400, 0},
  };
  for (const Case& c : cases) {
    // Host is added to each case because HTTP/1.1 without it is a 400 by itself, which would hide
    // the verdict on the line. With the empty line as input, the leading CR LF is skipped and
    // "Host: h" is then read as the request line, which fails.
    const std::string input = c.line + "\r\nHost: h\r\n\r\n";
    RequestParser p;
    const Result r = p.parseHeader(input);
    if (c.status == 0) {
      // ASSERT, since the accessors below are meaningful only after kDone.
      ASSERT_EQ(r, Result::kDone) << c.line;
      EXPECT_EQ(p.version(), c.version) << c.line;
      // Cutting at the last space turns "get /x?y HTTP/1.0" into "get /x?y": the method keeps its
      // case and the target keeps its query.
      EXPECT_EQ(std::string(p.method()) + " " + std::string(p.target()),
                c.line.substr(0, c.line.rfind(' ')));
    } else {
      EXPECT_EQ(r, Result::kError) << c.line;
      EXPECT_EQ(p.errorStatus(), c.status) << c.line;
    }
  }
}

TEST(RequestParser, FieldsAreViewsIntoTheBlock) {
  const std::string input =
      "\r\nGET / HTTP/1.1\r\nHost: h\r\nX-Empty:\r\nAccept:  a/b \t\r\naccept: c\r\n\r\nrest";
  RequestParser p;
  ASSERT_EQ(p.parseHeader(input), Result::kDone);  // a leading empty line is skipped
  // The last four bytes, "rest", are no part of the block, while the skipped leading CR LF does
  // count in headerSize().
  EXPECT_EQ(p.headerSize(), input.size() - 4);
  const auto& h = p.headers();
  // Repeated names stay separate fields: Host, X-Empty, Accept and accept make four.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h.find("ACCEPT")->value(), "a/b");  // the first, trimmed
  EXPECT_EQ(h.count("accept"), 2u);
  EXPECT_EQ(h.find("x-empty")->value(), "");
  EXPECT_EQ(h.find("X-Missing"), h.end());
  // An address inside input shows that the value is a view and not a copy.
  EXPECT_GE(h.find("host")->value().data(), input.data());
  EXPECT_LT(h.find("host")->value().data(), input.data() + input.size());
  // The block moved: the fields follow it.
  const std::string copy = input;
  // rebase takes just the new start, so the block there must hold the same bytes at the same
  // offsets. The reference h stays good, and the text searched for below begins at the Host value,
  // which gives that value's offset.
  p.rebase(copy.data());
  EXPECT_EQ(h.find("host")->value().data(), copy.data() + input.find("h\r\nX-Empty"));
}

TEST(RequestParser, ConnectionAndExpect) {
  struct Case {
    std::string head;
    bool keepAlive, expectContinue;
  };
  // HTTP/1.1 stays open unless close is listed, even beside keep-alive; HTTP/1.0 closes unless it
  // asks for keep-alive. The option names are compared without case. An Expect from a 1.0 client
  // is ignored, and such a client needs no Host.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n", false, false},
      {"GET / HTTP/1.0\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", true, false},
      {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n", true, true},
      {"PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n", false, false},
  };
  for (const Case& c : cases) {
    RequestParser p;
    ASSERT_EQ(p.parseHeader(c.head + "\r\n"), Result::kDone) << c.head;
    EXPECT_EQ(p.keepAlive(), c.keepAlive) << c.head;
    EXPECT_EQ(p.expectsContinue(), c.expectContinue) << c.head;
  }
}

TEST(RequestParser, Bodies) {
  struct Case {
    const char* name;
    std::string fields;
    std::string rest;
    Result result;
    int status;
    std::string body;
  };
  const std::string te = "Transfer-Encoding: chunked\r\n";
  // A chunk size is hexadecimal and must fit 64 bits: a 1 with sixteen zeros is 2^64, one too
  // many. Line ends inside the chunked framing must be CR LF, after the size, the data and the
  // trailer alike.
  const Case cases[] = {
      {"length", "Content-Length: 5\r\n", "helloGET", Result::kDone, 0, "hello"},
      {"repeated length", "Content-Length: 2, 2\r\nContent-Length: 2\r\n", "hi", Result::kDone, 0,
       "hi"},
      {"zero length", "Content-Length: 0\r\n", "GET", Result::kDone, 0, ""},
      {"no framing", "", "GET", Result::kDone, 0, ""},
      {"short length", "Content-Length: 5\r\n", "hel", Result::kNeedMore, 0, "hel"},
      {"chunked", te, "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-T: t\r\n\r\nGET", Result::kDone, 0,
       "hello world"},
      {"chunk ext with space", te, "1 ;a=\"b c\"\r\nx\r\n0\r\n\r\n", Result::kDone, 0, "x"},
      {"upper hex", te, "A\r\n0123456789\r\n0\r\n\r\n", Result::kDone, 0, "0123456789"},
      {"chunked incomplete", te, "5\r\nhel", Result::kNeedMore, 0, "hel"},
      {"bad size", te, "zz\r\n", Result::kError, 400, ""},
      {"size overflow", te, "10000000000000000\r\n", Result::kError, 400, ""},
      {"bare lf size", te, "5\nhello\r\n0\r\n\r\n", Result::kError, 400, ""},
      {"bare lf after data", te, "5\r\nhello\n0\r\n\r\n", Result::kError, 400, ""},
      {"data overrun", te, "2\r\nhello\r\n0\r\n\r\n", Result::kError, 400, ""},
      {"bare lf last", te, "0\n\n", Result::kError, 400, ""},
      {"bare lf end", te, "0\r\n\n", Result::kError, 400, ""},
      {"bare cr in ext", te, "1;a\rb\r\nx\r\n0\r\n\r\n", Result::kError, 400, ""},
      {"trailer fold", te, "0\r\nX-T: a\r\n b\r\n\r\n", Result::kError, 400, ""},
      {"trailer no colon", te, "0\r\nbad\r\n\r\n", Result::kError, 400, ""},
      {"junk after size", te, "5x\r\nhello\r\n0\r\n\r\n", Result::kError, 400, ""},
      {"over limit by length", "Content-Length: 12\r\n", "", Result::kError, 413, ""},
      {"over limit chunked", te, "6\r\nhello \r\n6\r\nworld!\r\n", Result::kError, 413, ""},
  };
  for (const Case& c : cases) {
    const std::string input = "POST / HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n" + c.rest;
    for (const bool trickle : {false, true}) {
      // The limit of 11 is just the length of "hello world", whose chunks of 5 and 6 pass. Two
      // chunks of 6 make 12 and give 413, and a Content-Length of 12 is refused before any body
      // byte has come.
      const Outcome o = parse(input, trickle, 11);
      const std::string what = std::string(c.name) + (trickle ? " (trickled)" : "");
      EXPECT_EQ(o.result, c.result) << what;
      EXPECT_EQ(o.status, c.status) << what;
      // After an error the body is not compared, as some of it may have been appended before the
      // fault was met.
      if (o.result != Result::kError) {
        EXPECT_EQ(o.body, c.body) << what;
      }
      // A complete request leaves the next one's bytes untouched.
      if (o.result == Result::kDone) {
        // Cases whose text ends in "GET" stand for a following request; in the others the request
        // must have used the input to its end.
        EXPECT_EQ(input.substr(o.used), c.rest.ends_with("GET") ? "GET" : "") << what;
      }
    }
  }
}

TEST(RequestParser, HeaderLimit) {
  const std::string base = "GET / HTTP/1.1\r\nHost: h\r\nX-A: ";
  // The 4 is the closing CR LF CR LF, which counts toward the cap. base has 30 bytes, so 990
  // filler bytes make exactly 1024, the helper's default cap, and the 991 of the next block pass
  // it by one.
  const std::string fits = base + std::string(1024 - base.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1024u);
  EXPECT_EQ(parse(fits).result, Result::kDone);
  const std::string over = base + std::string(1024 - base.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse(over).status, 431);
  // No end in sight: refused once the cap is passed, not buffered on.
  EXPECT_EQ(parse(base + std::string(2000, 'a')).status, 431);
  // Bare LFs are not skipped as leading empty lines, so this fails as malformed before its size
  // matters.
  EXPECT_EQ(parse(std::string(2000, '\n')).status, 400);
}

TEST(RequestHeaders, OwnedFields) {
  http::RequestHeaders h;
  h.insert("Accept", "text/html");
  // The enum value and the text "Accept" name the same field, so this adds a second value to it.
  h.insert(boost::beast::http::field::accept, "application/json");
  h.set("X-One", "1");
  // set replaces whatever the spelling, and the new spelling is the one kept, as the listing at
  // the end shows.
  h.set("x-one", "2");
  EXPECT_EQ(h.find("accept")->value(), "text/html");
  EXPECT_EQ(h.count("Accept"), 2u);
  EXPECT_EQ(h.count("X-One"), 1u);
  EXPECT_EQ(h.find(boost::beast::http::field::accept)->value(), "text/html");
  std::string all;
  for (const auto& f : h) all += std::string(f.name_string()) + "=" + std::string(f.value()) + ";";
  EXPECT_EQ(all, "Accept=text/html;Accept=application/json;x-one=2;");
}

}  // namespace
