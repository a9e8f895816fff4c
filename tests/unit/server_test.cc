/*
 * Exercises the HTTP API without a socket: the fixture builds a server over a temporary directory,
 * and each call hands a request built by hand to the route table and returns the finished reply.
 * Tests then compare status, body and headers, often from a table of cases. Documents are set up
 * either by writing files straight into the data directory, which records no history, or by PUT
 * requests, which do when they replace text. The last test needs no server and checks the text of
 * change events alone.
 */
#include "api/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/events.h"
#include "logger/logger.h"
#include "logger/logger_testing.h"
#include "storage/version.h"

namespace {

namespace fs = std::filesystem;

// One request to make. Body and headers default to empty, so a table row can be just a method and
// a target.
struct Hit {
  std::string method;
  std::string target;
  std::string body = "";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Returns a marker for a missing header, so a test can tell absence from an empty value.
std::string header(const http::ReplyWriter& w, const char* name) {
  const auto& h = w.sentHeaders();
  const auto it = h.find(name);
  return it == h.end() ? "<none>" : std::string(it->value());
}

std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// A Server over a fresh data directory, asked through its own route table (guards and
// policies included) with built requests.
class ServerApi : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "server_test.XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the path is valid only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // Nothing here creates this directory. The tests write into it as soon as SetUp is done, so
    // building the server has to.
    data_ = tmp_ / "data";
    logger::Init();
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Must follow Init, which would send the lines back to standard output.
    logger::SetOutputForTesting(devNull_, "/dev/null");
    server_ = std::make_unique<api::Server>(storage::NewStorage(data_.string()), "127.0.0.1", 8080);
    router_ = server_->routes();
  }
  void TearDown() override {
    // Undoes SetUp from the end: the routes go before the server they came from, Init takes the
    // logger off devNull_ before that closes, and the directory is removed once the server is
    // gone.
    router_ = {};
    server_.reset();
    logger::Init();
    ::close(devNull_);
    fs::remove_all(tmp_);
  }

  http::ReplyWriter call(const Hit& hit) {
    http::RequestHeaders fields;
    fields.insert("Host", "localhost:8080");
    // set replaces a field where insert would add another, so a case that gives its own Host
    // overrides localhost:8080 instead of sending two.
    for (const auto& [name, value] : hit.headers) fields.set(name, value);
    auto r = http::ParseTarget(hit.method, hit.target);
    EXPECT_TRUE(r) << hit.target;
    // The request only points at fields, which therefore has to live until serve has returned.
    r->headers = &fields;
    // A client on this machine: the API answers it as it always has.
    r->peer = boost::asio::ip::address_v4::loopback();
    r->body = hit.body;
    http::ReplyWriter w;
    router_.serve(w, *r);
    return w;
  }
  // Goes around the API, so no version is recorded. The temporary stream closes at the end of the
  // statement, which puts the content in the file before the next request reads it.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(data_ / name, std::ios::binary) << content;
  }

  fs::path tmp_;
  fs::path data_;
  int devNull_ = -1;
  std::unique_ptr<api::Server> server_;
  http::Router router_;
};

// A request with the status and the exact, complete body it must get.
struct Expected {
  Hit hit;
  int status;
  std::string body;
};

// Checks what the JSON replies have in common besides status and body, so it does not suit replies
// of another type, such as the text of an old version.
void Check(const Expected& c, const http::ReplyWriter& w) {
  const std::string what = c.hit.method + " " + c.hit.target;
  EXPECT_EQ(w.status(), c.status) << what;
  EXPECT_EQ(w.bodyForTest(), c.body) << what;
  EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff") << what;
  // A successful save answers with an empty body, which has no type to check.
  if (!c.body.empty()) {
    EXPECT_EQ(header(w, "Content-Type"), "application/json") << what;
  }
}

TEST_F(ServerApi, FilesStatusesByCallAndFailure) {
  write("a.md", "alpha");
  fs::create_directory(data_ / "dir.md");
  // With a file inside, removing dir.md fails as "directory not empty"; an empty directory could
  // simply be removed.
  std::ofstream(data_ / "dir.md" / "inside");
  // The error messages quote full paths, so the expected texts are built from this run's temporary
  // directory.
  const std::string dir = (data_ / "dir.md").string();
  // A name linked to an endless device: over the store's read limit, which is no fault of the
  // request.
  fs::create_symlink("/dev/zero", data_ / "zero.md");
  const std::string zero = (data_ / "zero.md").string();
  // The rows run in order on one data directory. The refused requests must leave a.md as "alpha",
  // which the ETag check below relies on, and the last two rows create the b.md and c.md that the
  // final listing expects.
  const std::vector<Expected> cases = {
      // a read fails with 404 whatever the reason
      {{"GET", "/api/files/gone.md"}, 404, ErrorBody("file not found: gone.md")},
      {{"GET", "/api/files/dir.md"},
       404,
       ErrorBody("failed to read file: read " + dir + ": is a directory")},
      {{"GET", "/api/files/zero.md"},
       500,
       ErrorBody("failed to read file: read " + zero + ": file too large")},
      // a delete with 500, a missing document included
      {{"DELETE", "/api/files/gone.md"}, 500, ErrorBody("file not found: gone.md")},
      {{"DELETE", "/api/files/dir.md"},
       500,
       ErrorBody("failed to delete file: remove " + dir + ": directory not empty")},
      // a failed precondition with 412 on every call
      {{"PUT", "/api/files/a.md", R"({"content":"b"})", {{"If-Match", "\"stale\""}}},
       412,
       ErrorBody("document changed since it was read")},
      {{"POST", "/api/files", R"({"name":"a.md"})", {{"If-None-Match", "*"}}},
       412,
       ErrorBody("document already exists")},
      {{"DELETE", "/api/files/a.md", "", {{"If-Match", "\"stale\""}}},
       412,
       ErrorBody("document changed since it was read")},
      // refused before the store is asked
      {{"PUT", "/api/files/a.txt", R"({"content":"b"})"},
       400,
       ErrorBody("filename must end with .md")},
      {{"POST", "/api/files", "{"}, 400, ErrorBody("invalid request body")},
      {{"POST", "/api/files", R"({"content":"x"})"}, 400, ErrorBody("filename is required")},
      {{"PATCH", "/api/files/a.md"}, 405, ErrorBody("method not allowed")},
      {{"PUT", "/api/files/b.md", R"({"content":"beta"})"}, 200, ""},
      {{"POST", "/api/files", R"({"name":"c.md","content":"gamma"})"}, 201, ""},
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w = call(c.hit);
    Check(c, w);
    // A refused write names the version it would have replaced.
    if (c.status == 412) {
      EXPECT_EQ(header(w, "ETag"), storage::ContentTag("alpha"));
    }
  }
  const http::ReplyWriter list = call({"GET", "/api/files"});
  // The directory dir.md is left out although its name ends in .md, while the link zero.md is
  // listed.
  EXPECT_EQ(list.bodyForTest(), R"(["a.md","b.md","c.md","zero.md"])");
  EXPECT_EQ(header(list, "Cache-Control"), "<none>");
}

// Names are quoted exactly as stored in the listings of documents and of versions, and
// HTML-safe wherever the reply also carries document text or echoes the request.
TEST_F(ServerApi, EachKindOfReplyQuotesNamesItsOwnWay) {
  // These ten bytes, newline included, supply the size of 10 in the notes, the tag x, and the
  // target of the link in a.md.
  write("a<b>&c.md", "needle #x\n");
  write("a.md", "[x](a<b>&c.md) needle\n");
  // The first PUT has nothing to replace; the second replaces "one" and keeps it as a version.
  // That is why the history below shows one version after two saves, and does not show the two
  // files written directly.
  ASSERT_EQ(call({"PUT", "/api/files/h<i>.md", R"({"content":"one"})"}).status(), 200);
  ASSERT_EQ(call({"PUT", "/api/files/h<i>.md", R"({"content":"two"})"}).status(), 200);

  EXPECT_EQ(call({"GET", "/api/files"}).bodyForTest(), R"(["a.md","a<b>&c.md","h<i>.md"])");
  const std::string history = call({"GET", "/api/history"}).bodyForTest();
  EXPECT_EQ(history, R"([{"name":"h<i>.md","versions":1,"deleted":false}])");

  const http::ReplyWriter links = call({"GET", "/api/links/a.md"});
  EXPECT_EQ(links.bodyForTest(), R"({"outgoing":["a\u003cb\u003e\u0026c.md"],"incoming":[]})");
  EXPECT_EQ(header(links, "Cache-Control"), "no-store");
  // Both files written above contain "needle", but the limit leaves room for one hit, which must
  // be a.md for its link text to be found below.
  const http::ReplyWriter found = call({"GET", "/api/search?q=needle&limit=1"});
  EXPECT_EQ(header(found, "Cache-Control"), "no-store");
  EXPECT_NE(found.bodyForTest().find(R"("text":"[x](a\u003cb\u003e\u0026c.md) needle")"),
            std::string::npos)
      << found.bodyForTest();
  const http::ReplyWriter tags = call({"GET", "/api/tags"});
  EXPECT_EQ(tags.bodyForTest(), R"([{"tag":"x","count":1}])");
  EXPECT_EQ(header(tags, "Cache-Control"), "no-store");
  const http::ReplyWriter notes = call({"GET", "/api/notes"});
  EXPECT_EQ(header(notes, "Cache-Control"), "no-store");
  EXPECT_NE(
      notes.bodyForTest().find(R"({"name":"a\u003cb\u003e\u0026c.md","size":10,"modified":")"),
      std::string::npos)
      << notes.bodyForTest();
  EXPECT_EQ(call({"GET", "/api/history/x<y>.md"}).bodyForTest(),
            ErrorBody(R"(history not found: x\u003cy\u003e.md)"));
}

// Collects the names from a search reply by scanning the text instead of parsing JSON. A name ends
// at the next quote, so this suits only names without a quote in them. Sorting makes the
// comparison independent of the order of the hits.
std::vector<std::string> HitNames(const std::string& body) {
  std::vector<std::string> names;
  constexpr std::string_view kKey = "{\"name\":\"";
  for (size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at)) {
    // Steps past the key, both to reach the name and to make the next find move on.
    at += kKey.size();
    names.push_back(body.substr(at, body.find('"', at) - at));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ServerApi, SearchQueryIsFormDecoded) {
  write("spaced.md", "red fish\n");
  write("joined.md", "red+fish\n");
  write("other.md", "blue\n");
  // joined.md also answers the two-word query because it contains both words, but not the quoted
  // phrase, which needs a space between them. The last row has no hits since "nothing" occurs in
  // no file: each word must match.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"q=red+fish", {"joined.md", "spaced.md"}},  // "+" is a space: two words
      {"q=red%2Bfish", {"joined.md"}},             // an escaped "+" is a "+"
      {"q=%22red+fish%22", {"spaced.md"}},         // one quoted phrase
      {"limit=5&q=blue", {"other.md"}},
      {"q=blue&q=red", {"other.md"}},  // the first q counts
      {"q=fish+nothing", {}},
  };
  for (const auto& [query, names] : cases) {
    const http::ReplyWriter w = call({"GET", "/api/search?" + query});
    EXPECT_EQ(w.status(), 200) << query;
    EXPECT_EQ(HitNames(w.bodyForTest()), names) << query << ": " << w.bodyForTest();
  }
}

TEST_F(ServerApi, SearchLimitIsCheckedAndCapped) {
  // One more match than the cap.
  for (int i = 0; i <= 1000; ++i) write("d" + std::to_string(i) + ".md", "word\n");
  // Without a limit the reply holds 50 hits. A number above 1000 is lowered to 1000 and not
  // refused, even one with too many digits for a 64-bit integer.
  const std::vector<std::pair<std::string, size_t>> counted = {
      {"", 50},
      {"&limit=3", 3},
      {"&limit=1000", 1000},
      {"&limit=1001", 1000},
      {"&limit=5000", 1000},
      {"&limit=99999999999999999999999", 1000},  // too large to read: the cap
  };
  for (const auto& [limit, hits] : counted) {
    const http::ReplyWriter w = call({"GET", "/api/search?q=word" + limit});
    EXPECT_EQ(w.status(), 200) << limit;
    EXPECT_EQ(HitNames(w.bodyForTest()).size(), hits) << limit;
  }
  const std::string refused = ErrorBody("limit must be a whole number from 1 to 1000");
  // Zero, an empty value, a sign or trailing characters are refused, unlike a number that is too
  // large. The query +%20 decodes to two spaces, which counts as no query at all.
  const std::vector<Expected> cases = {
      {{"GET", "/api/search?q=word&limit=0"}, 400, refused},
      {{"GET", "/api/search?q=word&limit="}, 400, refused},
      {{"GET", "/api/search?q=word&limit=-1"}, 400, refused},
      {{"GET", "/api/search?q=word&limit=2x"}, 400, refused},
      {{"GET", "/api/search?limit=2"}, 400, ErrorBody("q is required")},
      {{"GET", "/api/search?q=+%20"}, 400, ErrorBody("q is required")},
      {{"POST", "/api/search?q=word"}, 405, ErrorBody("method not allowed")},
  };
  for (const auto& c : cases) Check(c, call(c.hit));
}

TEST_F(ServerApi, HistoryVersionsAndTheirAbsence) {
  ASSERT_EQ(call({"PUT", "/api/files/h.md", R"({"content":"one"})"}).status(), 200);
  ASSERT_EQ(call({"PUT", "/api/files/h.md", R"({"content":"two"})"}).status(), 200);
  const std::string versions = call({"GET", "/api/history/h.md"}).bodyForTest();
  // The store picks the id, so the test takes it from the listing. The 7 below is the length of
  // the searched text {"id":", and the id runs to the next quote.
  const size_t at = versions.find("{\"id\":\"");
  ASSERT_NE(at, std::string::npos) << versions;
  const std::string id = versions.substr(at + 7, versions.find('"', at + 7) - at - 7);
  // "one" and "two" are both three bytes long, so the size cannot tell which text was kept;
  // reading the version below does.
  EXPECT_NE(versions.find(R"(","size":3,"checksum":true,"damaged":false})"), std::string::npos)
      << versions;

  // An old version comes back as the document's own text, not wrapped in JSON.
  const http::ReplyWriter old = call({"GET", "/api/history/h.md/" + id});
  EXPECT_EQ(old.status(), 200);
  EXPECT_EQ(old.bodyForTest(), "one");
  EXPECT_EQ(header(old, "Content-Type"), "text/markdown; charset=utf-8");
  // The second row uses an id that exists, but under another document's name: a version is found
  // only through the document it belongs to.
  const std::vector<Expected> cases = {
      {{"GET", "/api/history/h.md/nope"}, 404, ErrorBody("version not found: h.md/nope")},
      {{"GET", "/api/history/none.md/" + id}, 404, ErrorBody("version not found: none.md/" + id)},
      {{"GET", "/api/history/none.md"}, 404, ErrorBody("history not found: none.md")},
      {{"DELETE", "/api/history/h.md"}, 405, ErrorBody("method not allowed")},
  };
  for (const auto& c : cases) Check(c, call(c.hit));
}

TEST_F(ServerApi, AttachmentsMissingIs404OtherFailuresAre500) {
  // A directory in place of an attachment: GET reports it as not found, just like a missing name,
  // while DELETE gets as far as the removal, whose failure is a 500.
  fs::create_directories(data_ / "attachments" / "dir.png");
  const std::string dir = (data_ / "attachments" / "dir.png").string();
  const std::vector<Expected> cases = {
      {{"GET", "/api/attachments/gone.png"}, 404, ErrorBody("attachment not found: gone.png")},
      {{"DELETE", "/api/attachments/gone.png"}, 404, ErrorBody("attachment not found: gone.png")},
      {{"GET", "/api/attachments/dir.png"}, 404, ErrorBody("attachment not found: dir.png")},
      {{"DELETE", "/api/attachments/dir.png"},
       500,
       ErrorBody("failed to delete attachment: remove " + dir + ": is a directory")},
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w = call(c.hit);
    Check(c, w);
    // Checked on failed requests here, so the attachments' policy header has to be set on error
    // replies as well.
    EXPECT_EQ(header(w, "Content-Security-Policy"), "default-src 'none'; sandbox");
  }
}

// The route table's policy holds for every route under /api/: the guard's refusal and the body
// limit's answer are JSON, with the API's headers (and the attachments' own).
TEST_F(ServerApi, EveryApiRouteTakesTheGuardAndItsHeaders) {
  for (const std::string target : {"/api/files", "/api/files/a.md", "/api/search?q=x", "/api/tags",
                                   "/api/notes", "/api/links/a.md", "/api/events", "/api/history",
                                   "/api/attachments", "/api/attachments/a.png"}) {
    const http::ReplyWriter w = call({"GET", target, "", {{"Host", "rebound.example"}}});
    Check({{"GET", target}, 403, ErrorBody("host not allowed")}, w);
    // The prefix covers both the attachment list and single attachments, the two targets that
    // carry the extra header.
    const bool attachment = target.starts_with("/api/attachments");
    EXPECT_EQ(header(w, "Content-Security-Policy"),
              attachment ? "default-src 'none'; sandbox" : "<none>")
        << target;

    auto r = http::ParseTarget("PUT", target);
    ASSERT_TRUE(r);
    http::ReplyWriter tooLarge;
    // Calls the route's handler for oversized bodies directly, which gives the 413 reply without
    // having to send a body over the limit.
    router_.policyFor(*r).onBodyTooLarge(tooLarge, *r);
    Check({{"PUT", target}, 413, ErrorBody("request body too large")}, tooLarge);
    EXPECT_EQ(header(tooLarge, "Content-Security-Policy"),
              attachment ? "default-src 'none'; sandbox" : "<none>")
        << target;
  }
  // The editor's page answers any Host.
  EXPECT_NE(call({"GET", "/docs/a.md", "", {{"Host", "rebound.example"}}}).status(), 403);
}

// Each text is one server-sent event: an event line, a data line and the blank line that ends it.
// The etag contains quotes of its own, which appear escaped inside the JSON. A deletion has no
// etag, and only a rename has "from", the old name, taken from the last field of the change.
TEST(ChangeEventText, SavedDeletedAndRenamed) {
  EXPECT_EQ(api::ChangeEventText({"a<b>.md", docindex::Change::Kind::kSaved, "\"t1\"", {}}),
            "event: change\ndata: {\"name\":\"a\\u003cb\\u003e.md\",\"kind\":\"saved\","
            "\"etag\":\"\\\"t1\\\"\"}\n\n");
  EXPECT_EQ(api::ChangeEventText({"a.md", docindex::Change::Kind::kDeleted, "", {}}),
            "event: change\ndata: {\"name\":\"a.md\",\"kind\":\"deleted\"}\n\n");
  EXPECT_EQ(api::ChangeEventText({"b.md", docindex::Change::Kind::kRenamed, "\"t2\"", "<a>.md"}),
            "event: change\ndata: {\"name\":\"b.md\",\"kind\":\"renamed\","
            "\"from\":\"\\u003ca\\u003e.md\",\"etag\":\"\\\"t2\\\"\"}\n\n");
}

}  // namespace
