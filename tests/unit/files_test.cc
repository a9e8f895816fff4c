/*
 * Checks the replies that the file-serving handlers build: pages, static files, listings,
 * redirects, errors, conditional requests and byte ranges. The fixture makes a temporary tree with
 * fixed contents and times, plus two handlers over it. A test describes a request, runs a handler
 * on it directly, with no socket, and gets back the reply writer, whose status, sent headers, body
 * parts and assembled body it then compares. Tests may alter the tree first, because the handlers
 * look at the disk when they are called. The last test skips the tree and calls the shared reply
 * functions on a bare writer.
 */
#include "http/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "http/listing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Dates one second to either side of this value serve as the older and newer dates in the
// conditional tests.
constexpr std::time_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// A request in short form, so that a case names just the fields it needs through designated
// initializers. The headers are a list of pairs, not a map, because some cases send the same name
// twice and depend on the order.
struct Hit {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string rawPath = "";
  std::string rawQuery = "";
};

// Builds the request, runs the handler and returns the finished writer. The request holds a
// pointer to the local header fields, so they have to live until the handler has returned. Pairs
// are inserted one by one, so a repeated name reaches the handler as two fields.
http::ReplyWriter call(const http::Handler& handler, const Hit& hit) {
  http::RequestHeaders fields;
  for (const auto& [name, value] : hit.headers) fields.insert(name, value);
  http::Request r;
  r.method = hit.method;
  r.path = hit.path;
  r.rawPath = hit.rawPath;
  r.rawQuery = hit.rawQuery;
  // The target is what a client would have sent: the raw path if the case gives one, otherwise the
  // decoded path, and a question mark only with a query. Path "/index.html" with query "v=2" gives
  // "/index.html?v=2".
  r.target = (hit.rawPath.empty() ? hit.path : hit.rawPath) +
             (hit.rawQuery.empty() ? "" : "?" + hit.rawQuery);
  r.headers = &fields;
  http::ReplyWriter w;
  handler(w, r);
  return w;
}

std::string header(const http::ReplyWriter& w, const char* name) {
  const auto& h = w.sentHeaders();
  const auto it = h.find(name);
  return it == h.end() ? "<none>" : std::string(it->value());
}

// Gives each test its own tree, so a test is free to delete, replace or lock files. The file
// secret.txt sits beside the static root, not in it, which gives a path that climbs out something
// real to find.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string,
    // and afterwards it holds the name of the new directory.
    std::string tmpl = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "static";
    write("static/index.html", "<!doctype html><title>front</title>\n");
    write("static/app.js", "console.log(1);\n");
    write("static/ten.txt", "0123456789");
    // The s suffix makes a std::string that keeps the zero bytes. Converted from a plain literal,
    // the content would stop at the first of them.
    write("static/LOGO.PNG", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s);
    write("static/README", "plain words, no extension\n");
    write("static/blob", "\x00\x01\x02\x03 binary"s);
    write("static/empty", "");
    write("static/docs/a&b.txt", "a");
    write("static/docs/what?.md", "w");
    write("static/docs/c:d.txt", "c");
    write("static/docs/my notes.md", "m");
    fs::create_directory(root_ / "docs" / "sub");
    write("static/site/index.html", "<p>site</p>\n");
    write("secret.txt", "outside the static root\n");
    // The extra half second puts the file between two whole seconds, while an HTTP date holds
    // whole seconds only. The date tests thus also check that the fraction is ignored in
    // comparisons.
    stamp("static/ten.txt", kModTime, 500000000);
    // This has to come after the entries of docs are created, since adding an entry moves the
    // directory's own modification time.
    stamp("static/docs", kModTime, 0);
    // Hands over the same file whatever the request path is. It captures the fixture and reads
    // root_ on each call.
    frontend_ = [this](http::ReplyWriter& w, const http::Request& r) {
      http::ServeFile(w, r, (root_ / "index.html").string());
    };
    files_ = http::FileServer("/static/", root_.string());
  }
  // Removing an entry needs rights on its directory, not on the file, so files that a test left
  // without permissions can still be deleted once the owner has full rights on the top directory.
  void TearDown() override {
    fs::permissions(tmp_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(tmp_);
  }

  // Creates missing parent directories and replaces an existing file. The stream is a temporary
  // that closes at the end of its statement, so the bytes are in the file before a handler opens
  // it. Binary mode keeps them unchanged.
  void write(const std::string& rel, const std::string& content) {
    const fs::path p = tmp_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Sets access and modification time alike, with nanoseconds. A failed assertion here leaves this
  // helper but not the calling test, which goes on, marked as failed.
  void stamp(const std::string& rel, std::time_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ / rel).c_str(), times, 0), 0);
  }
  // The header value expected for a file: its modification time from stat with the nanoseconds
  // dropped.
  std::string lastModified(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat((tmp_ / rel).c_str(), &st), 0);
    return base::FormatHttpDate(st.st_mtim.tv_sec);
  }

  // The top directory, which TearDown removes with everything in it; root_ is the static directory
  // below it.
  fs::path tmp_;
  fs::path root_;
  http::Handler frontend_;
  http::Handler files_;
};

// The common shape of an error reply: the message plus a newline as plain text, with sniffing
// turned off. Last-Modified has to be absent, so that the error does not carry a date belonging to
// a file.
void expectError(const http::ReplyWriter& w, int status, const std::string& message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.bodyForTest(), message + "\n");
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(w, "Last-Modified"), "<none>");
}

// ---- The front-end page ----

TEST_F(Files, FrontendServesTheIndexPageForEveryMethodAndPath) {
  const http::ReplyWriter get = call(frontend_, {.path = "/"});
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(header(get, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(get, "Last-Modified"), lastModified("static/index.html"));
  EXPECT_EQ(header(get, "Accept-Ranges"), "bytes");
  // The page is 36 bytes long, counting the final newline.
  EXPECT_EQ(header(get, "Content-Length"), "36");
  EXPECT_EQ(get.bodyForTest(), "<!doctype html><title>front</title>\n");

  // Neither the method nor the path may change the answer: these requests must get the same bytes
  // as the plain GET above.
  const Hit others[] = {
      {.path = "/docs/notes.md"},
      {.method = "POST", .path = "/anything"},
      {.method = "DELETE", .path = "/x"},
      {.method = "PATCH", .path = "/"},
  };
  for (const Hit& hit : others) {
    const http::ReplyWriter w = call(frontend_, hit);
    EXPECT_EQ(w.status(), 200) << hit.method << " " << hit.path;
    EXPECT_EQ(w.bodyForTest(), get.bodyForTest()) << hit.method << " " << hit.path;
    EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
  }

  // HEAD announces the length and type that GET would, yet the writer holds no body parts.
  const http::ReplyWriter head = call(frontend_, {.method = "HEAD", .path = "/"});
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(header(head, "Content-Length"), "36");
  EXPECT_EQ(header(head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(head.parts().empty());
}

TEST_F(Files, IndexHtmlPathsRedirectToDotSlashWithTheQuery) {
  // The location is relative, so the client resolves it against the directory it asked for: "./"
  // from /a/b/index.html leads to /a/b/. A query is carried over, as "v=2" becomes "./?v=2".
  const struct {
    Hit hit;
    const char* location;
  } cases[] = {
      {{.path = "/index.html"}, "./"},
      {{.path = "/index.html", .rawQuery = "v=2"}, "./?v=2"},
      {{.path = "/a/b/index.html"}, "./"},
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w = call(frontend_, c.hit);
    EXPECT_EQ(w.status(), 301) << c.hit.path;
    EXPECT_EQ(header(w, "Location"), c.location) << c.hit.path;
    EXPECT_EQ(header(w, "Content-Type"), "<none>");
    EXPECT_EQ(w.bodyForTest(), "");
  }
  // Decided before the file is looked at.
  fs::remove(root_ / "index.html");
  EXPECT_EQ(call(frontend_, {.path = "/index.html"}).status(), 301);
  // The static handler does the same below its prefix.
  const http::ReplyWriter w = call(files_, {.path = "/static/index.html", .rawQuery = "a=b"});
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(header(w, "Location"), "./?a=b");
}

TEST_F(Files, FrontendWithoutItsPageIs404) {
  fs::remove(root_ / "index.html");
  expectError(call(frontend_, {.path = "/"}), 404, "404 page not found");

  // No static root at all, or a static root that is a regular file.
  const http::Handler noRoot = [this](http::ReplyWriter& w, const http::Request& r) {
    http::ServeFile(w, r, (tmp_ / "nowhere" / "index.html").string());
  };
  expectError(call(noRoot, {.path = "/"}), 404, "404 page not found");
  // Here a path element in the middle is a regular file, so the open fails with a "not a
  // directory" error instead of "no such file". Both have to end as 404.
  const http::Handler fileRoot = [this](http::ReplyWriter& w, const http::Request& r) {
    http::ServeFile(w, r, (tmp_ / "secret.txt" / "index.html").string());
  };
  expectError(call(fileRoot, {.path = "/"}), 404, "404 page not found");
}

TEST_F(Files, FrontendPageThatIsADirectory) {
  fs::remove(root_ / "index.html");
  // Writing inner.txt creates its parent, so index.html is now a directory.
  write("static/index.html/inner.txt", "i");
  // The request path has no final slash, so the reply redirects to its last element with a slash
  // added. The path "/" below already ends in one and gets the listing.
  const http::ReplyWriter redirect = call(frontend_, {.path = "/docs"});
  EXPECT_EQ(redirect.status(), 301);
  EXPECT_EQ(header(redirect, "Location"), "docs/");

  const http::ReplyWriter listing = call(frontend_, {.path = "/"});
  EXPECT_EQ(listing.status(), 200);
  EXPECT_EQ(listing.bodyForTest(), http::ListingHtml({{"inner.txt", false}}));

  // An index page inside the directory takes the place of the listing.
  write("static/index.html/index.html", "nested page");
  EXPECT_EQ(call(frontend_, {.path = "/"}).bodyForTest(), "nested page");
}

// Two dots count only as a whole path element, and both slash and backslash separate elements. So
// "/a\..\b" is a match, while "/a..b" and "/..." are not.
TEST(ContainsDotDot, Table) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/../data/a.md", true},
      {"/a\\..\\b", true},
      {"/x/..", true},
      {"//..//", true},
      {"..", true},
      {"/a..b", false},
      {"/...", false},
      {"/..a/b..", false},
      {"/", false},
      {"", false},
      {"/a/./b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ContainsDotDot(c.path), c.want) << c.path;
}

// Runs check in a child process that has given up root's power to read every file when the
// tests run as root, and directly otherwise. Returns what check returned.
template <class F>
bool withoutPrivilege(F&& check) {
  // Root can read files whatever their mode, so a permission test would prove nothing there. Any
  // other user runs the check in this process.
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  // A failed fork counts as a failed check, so that the test cannot pass without having run it.
  if (pid < 0) return false;
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // If either call fails, check is skipped and the result is false. The child leaves through
    // _exit, which runs no destructors or TearDown, so the tree stays in place for the parent.
    const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && check();
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  // Only a normal exit with code 0 is a success; a child killed by a signal yields false.
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST_F(Files, UnreadableFileIs403) {
  // mkdtemp makes the directory accessible to its owner alone. Without opening it up, the
  // unprivileged child would be stopped there and the 403 would say nothing about the files
  // themselves.
  fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "index.html", fs::perms::none);
  fs::permissions(root_ / "app.js", fs::perms::none);
  // Returns a bool in place of using EXPECT macros, because a failure recorded in the forked child
  // would not reach the parent's test result.
  const auto forbidden = [](const http::Handler& h, const char* path) {
    return withoutPrivilege([&] {
      const http::ReplyWriter w = call(h, {.path = path});
      return w.status() == 403 && w.bodyForTest() == "403 Forbidden\n" &&
             header(w, "Content-Type") == "text/plain; charset=utf-8";
    });
  };
  EXPECT_TRUE(forbidden(frontend_, "/"));
  EXPECT_TRUE(forbidden(files_, "/static/app.js"));
  // The control: a readable file still answers 200 in the same setting.
  EXPECT_TRUE(
      withoutPrivilege([&] { return call(files_, {.path = "/static/ten.txt"}).status() == 200; }));
}

// ---- The static-file handler ----

TEST_F(Files, StaticFilesTypesAndSniffing) {
  // README, blob and empty have no extension, so their type has to come from the content: words
  // give text, control bytes give a binary stream, and no bytes at all give text. The bodies are
  // std::string because two of them contain zero bytes.
  const struct {
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/static/app.js", "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/static/LOGO.PNG", "image/png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s},
      {"/static/README", "text/plain; charset=utf-8", "plain words, no extension\n"},
      {"/static/blob", "application/octet-stream", "\x00\x01\x02\x03 binary"s},
      {"/static/empty", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w = call(files_, {.path = c.path});
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(header(w, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(w.bodyForTest(), c.body) << c.path;
  }
}

TEST_F(Files, StaticRootAndDirectoryIndex) {
  const http::ReplyWriter root = call(files_, {.path = "/static/"});
  EXPECT_EQ(root.status(), 200);
  EXPECT_EQ(root.bodyForTest(), "<!doctype html><title>front</title>\n");
  // The date is that of the index page which is sent, not that of the directory asked for.
  EXPECT_EQ(header(root, "Last-Modified"), lastModified("static/index.html"));

  const http::ReplyWriter site = call(files_, {.path = "/static/site/"});
  EXPECT_EQ(site.status(), 200);
  EXPECT_EQ(header(site, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(site.bodyForTest(), "<p>site</p>\n");
}

TEST_F(Files, CanonicalPathRedirects) {
  // A directory needs a final slash and a file must not have one. The locations are relative to
  // the request: "docs/" from /static/docs leads to /static/docs/, and "../app.js" from
  // /static/app.js/ leads back to /static/app.js.
  const struct {
    Hit hit;
    const char* location;
  } cases[] = {
      {{.path = "/static/docs"}, "docs/"},
      {{.path = "/static/docs", .rawQuery = "x=1"}, "docs/?x=1"},
      {{.path = "/static/app.js/"}, "../app.js"},
      {{.path = "/static/docs/sub"}, "sub/"},
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w = call(files_, c.hit);
    EXPECT_EQ(w.status(), 301) << c.hit.path;
    EXPECT_EQ(header(w, "Location"), c.location) << c.hit.path;
    EXPECT_EQ(w.bodyForTest(), "") << c.hit.path;
  }
}

TEST_F(Files, DirectoryListingAndItsValidator) {
  const http::ReplyWriter w = call(files_, {.path = "/static/docs/"});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
  // The validator of a listing is the directory's own modification time, stamped in SetUp.
  EXPECT_EQ(header(w, "Last-Modified"), base::FormatHttpDate(kModTime));
  // The page's bytes are listing_test's; here, that the directory's entries reach it.
  EXPECT_EQ(w.bodyForTest(), http::ListingHtml({{"a&b.txt", false},
                                                {"c:d.txt", false},
                                                {"my notes.md", false},
                                                {"sub", true},
                                                {"what?.md", false}}));

  const http::ReplyWriter same =
      call(files_, {.path = "/static/docs/",
                    .headers = {{"If-Modified-Since", base::FormatHttpDate(kModTime)}}});
  EXPECT_EQ(same.status(), 304);
  // The 304 for a listing carries no date, unlike the 304 for a file, which the Preconditions test
  // expects to keep it.
  EXPECT_EQ(header(same, "Last-Modified"), "<none>");
  EXPECT_EQ(same.bodyForTest(), "");

  const http::ReplyWriter older =
      call(files_, {.path = "/static/docs/",
                    .headers = {{"If-Modified-Since", base::FormatHttpDate(kModTime - 1)}}});
  EXPECT_EQ(older.status(), 200);
  EXPECT_EQ(older.bodyForTest(), w.bodyForTest());
}

TEST_F(Files, MissingFilesAndPrefixes) {
  // In the escaped case "%69" decodes to "i", so the decoded path has the prefix and the raw one
  // does not; the prefix has to be present in both.
  const Hit cases[] = {
      {.path = "/static/missing.css"},
      {.path = "/static/app.js/x"},  // through a regular file
      {.path = "/static/docs/sub/deeper/x"},
      {.path = "/static/app.js\0.txt"s},  // NUL byte: must not open what precedes it
      {.path = "/static/app.js", .rawPath = "/stat%69c/app.js"},  // prefix spelled with an escape
      {.path = "/other/app.js"},                                  // not under the prefix at all
  };
  for (const Hit& hit : cases) {
    const http::ReplyWriter w = call(files_, hit);
    expectError(w, 404, "404 page not found");
  }
  // A raw path form that keeps the prefix is fine.
  const http::ReplyWriter raw =
      call(files_, {.path = "/static/docs/a&b.txt", .rawPath = "/static/docs%2Fa&b.txt"});
  // The file is chosen by the decoded path, so the escaped slash in the raw form leads into docs
  // like a plain one.
  EXPECT_EQ(raw.status(), 200);
  EXPECT_EQ(raw.bodyForTest(), "a");
}

TEST_F(Files, TraversalNeverLeavesTheRoot) {
  // What /static/..%2F..%2Fetc%2Fpasswd and /static/..%2Fsecret.txt decode to.
  const Hit passwd{.path = "/static/../../etc/passwd", .rawPath = "/static/..%2F..%2Fetc%2Fpasswd"};
  const Hit secret{.path = "/static/../secret.txt", .rawPath = "/static/..%2Fsecret.txt"};
  // Both answers come before the copies below exist. The second matters most, as secret.txt does
  // exist one level above the root.
  expectError(call(files_, passwd), 404, "404 page not found");
  expectError(call(files_, secret), 404, "404 page not found");

  // With files of those names inside the root, the same requests succeed. This shows that the
  // climbing elements are dropped at the root and the rest is looked up below it: "/../secret.txt"
  // becomes static/secret.txt.
  write("static/etc/passwd", "the static copy\n");
  write("static/secret.txt", "the static secret\n");
  EXPECT_EQ(call(files_, passwd).bodyForTest(), "the static copy\n");
  EXPECT_EQ(call(files_, secret).bodyForTest(), "the static secret\n");
}

TEST_F(Files, StaticRootThatIsARegularFile) {
  const http::Handler h = http::FileServer("/static/", (tmp_ / "secret.txt").string());
  // The root itself can be opened but is no directory, which is a server-side fault and gives 500.
  // Names below it simply cannot be found.
  expectError(call(h, {.path = "/static/"}), 500, "http: attempting to traverse a non-directory");
  expectError(call(h, {.path = "/static/x"}), 404, "404 page not found");
  expectError(call(h, {.path = "/static/x/"}), 404, "404 page not found");
}

TEST_F(Files, OtherOpenFailuresAre500) {
  // The link points at itself, so opening it fails with a loop error, which is neither "missing"
  // nor "forbidden" and falls to the general 500.
  fs::create_symlink("loop", root_ / "loop");
  expectError(call(files_, {.path = "/static/loop"}), 500, "500 Internal Server Error");
}

// ---- The content reply: preconditions ----

TEST_F(Files, Preconditions) {
  const std::string at = base::FormatHttpDate(kModTime);  // ten.txt is at kModTime + 0.5 s
  const std::string before = base::FormatHttpDate(kModTime - 1);
  const std::string after = base::FormatHttpDate(kModTime + 1);
  // If-Match is looked at before If-Unmodified-Since, and If-None-Match before If-Modified-Since;
  // in each pair a tag condition that applies makes the date irrelevant. The first pair can only
  // refuse with 412. A failed If-None-Match gives 304 for GET and HEAD and 412 for other methods.
  // Dates that do not parse are ignored.
  const struct {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"GET", {}, 200},
      {"GET", {{"If-Modified-Since", at}}, 304},
      {"HEAD", {{"If-Modified-Since", at}}, 304},
      {"GET", {{"If-Modified-Since", after}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"POST", {{"If-Modified-Since", at}}, 200},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"PUT", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\", *"}}, 304},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", at}}, 200},  // skips the date
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      {"PUT", {{"If-Match", "W/\"abc\""}}, 412},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\", *"}}, 200},
      {"GET", {{"If-Match", "\"abc\", junk, *"}}, 412},  // a malformed element ends the list
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-None-Match", "*"}}, 304},  // one list
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", at}}, 200},
      {"GET", {{"If-Unmodified-Since", "garbage"}}, 200},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {"GET", {{"If-Match", ""}, {"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, 412},
      {"PUT", {{"If-Unmodified-Since", after}, {"If-None-Match", "*"}}, 412},
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w =
        call(files_, {.method = c.method, .path = "/static/ten.txt", .headers = c.headers});
    const std::string what = c.method + " " + testing::PrintToString(c.headers);
    EXPECT_EQ(w.status(), c.want) << what;
    // The date is expected in every row, on 304 and 412 replies as well.
    EXPECT_EQ(header(w, "Last-Modified"), at) << what;
    if (c.want == 200) {
      EXPECT_EQ(w.bodyForTest(), c.method == "HEAD" ? "" : "0123456789") << what;
    } else {
      // A 412 has an empty body too, unlike the error replies that expectError checks.
      EXPECT_EQ(w.bodyForTest(), "") << what;
    }
    if (c.want == 304) {
      EXPECT_EQ(header(w, "Content-Type"), "<none>") << what;
      EXPECT_EQ(header(w, "Content-Length"), "<none>") << what;
    }
  }
}

TEST_F(Files, UnsetModificationTimeDecidesNothing) {
  // A modification time of zero, the Unix epoch, is taken as unknown. Without that rule the first
  // request, which sends this very date, would get a 304.
  stamp("static/ten.txt", 0, 0);
  const Hit hits[] = {
      {.path = "/static/ten.txt", .headers = {{"If-Modified-Since", base::FormatHttpDate(0)}}},
      {.path = "/static/ten.txt", .headers = {{"If-Unmodified-Since", base::FormatHttpDate(0)}}},
  };
  for (const Hit& hit : hits) {
    const http::ReplyWriter w = call(files_, hit);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(header(w, "Last-Modified"), "<none>");
  }
  // A range with an If-Range date can never be known to be current.
  const http::ReplyWriter w =
      call(files_, {.path = "/static/ten.txt",
                    .headers = {{"Range", "bytes=0-1"}, {"If-Range", base::FormatHttpDate(0)}}});
  // An If-Range that cannot be confirmed drops the range, and the client gets the whole file.
  EXPECT_EQ(w.status(), 200);
}

TEST_F(Files, IfRangeKeepsTheRangeOnlyForTheExactDate) {
  // The date has to equal the file's whole second. One second later is refused as well, although
  // the same date in If-Modified-Since would count as current.
  const struct {
    std::string method;
    std::string ifRange;
    int want;
  } cases[] = {
      {"GET", base::FormatHttpDate(kModTime), 206},
      {"HEAD", base::FormatHttpDate(kModTime), 206},
      {"GET", base::FormatHttpDate(kModTime + 1), 200},
      {"GET", base::FormatHttpDate(kModTime - 1), 200},
      {"GET", "\"some-tag\"", 200},
      {"GET", "W/\"some-tag\"", 200},
      {"GET", "not a date", 200},
      {"POST", base::FormatHttpDate(kModTime + 1), 206},  // only GET and HEAD look at it
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w =
        call(files_, {.method = c.method,
                      .path = "/static/ten.txt",
                      .headers = {{"Range", "bytes=0-4"}, {"If-Range", c.ifRange}}});
    EXPECT_EQ(w.status(), c.want) << c.method << " " << c.ifRange;
    // Bytes 0 to 4 are five bytes, as both ends are included; a dropped range sends all ten.
    EXPECT_EQ(header(w, "Content-Length"), c.want == 206 ? "5" : "10") << c.ifRange;
  }
}

// ---- The content reply: ranges ----

TEST_F(Files, SingleRanges) {
  // Both bounds are inclusive and are cut to the ten bytes of the file. "-3" means the last three,
  // 10 - 3 = 7 up to 9, and "5-100" ends at 9. In "20-,3-3" the first range starts past the end
  // and is dropped, which leaves one range and so a plain reply without multipart framing.
  const struct {
    std::string method;
    std::string range;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"GET", "bytes=0-4", "bytes 0-4/10", "01234"},
      {"GET", "bytes=-3", "bytes 7-9/10", "789"},
      {"GET", "bytes=8-", "bytes 8-9/10", "89"},
      {"GET", "bytes=5-100", "bytes 5-9/10", "56789"},
      {"GET", "bytes=20-,3-3", "bytes 3-3/10", "3"},
      {"POST", "bytes=1-2", "bytes 1-2/10", "12"},  // whatever the method
  };
  for (const auto& c : cases) {
    const http::ReplyWriter w = call(
        files_, {.method = c.method, .path = "/static/ten.txt", .headers = {{"Range", c.range}}});
    EXPECT_EQ(w.status(), 206) << c.range;
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(header(w, "Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(w.bodyForTest(), c.body) << c.range;
  }
}

TEST_F(Files, RangesIgnoredOrRefused) {
  // Overlapping ranges worth more than the file: the whole file.
  const http::ReplyWriter twice =
      call(files_, {.path = "/static/ten.txt", .headers = {{"Range", "bytes=0-9,0-9"}}});
  // The two ranges add up to 20 bytes for a file of 10, so sending it once whole is cheaper.
  EXPECT_EQ(twice.status(), 200);
  EXPECT_EQ(header(twice, "Content-Range"), "<none>");
  EXPECT_EQ(twice.bodyForTest(), "0123456789");

  // An empty file ignores a Range that cannot overlap it.
  const http::ReplyWriter empty =
      call(files_, {.path = "/static/empty", .headers = {{"Range", "bytes=0-"}}});
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(header(empty, "Content-Length"), "0");

  const http::ReplyWriter past =
      call(files_, {.path = "/static/ten.txt", .headers = {{"Range", "bytes=20-"}}});
  expectError(past, 416, "invalid range: failed to overlap");
  // A well-formed range beyond the end is refused along with the real size, so that the client can
  // ask again. The malformed one below, whose start exceeds its end, gets no such header.
  EXPECT_EQ(header(past, "Content-Range"), "bytes */10");

  const http::ReplyWriter bad =
      call(files_, {.path = "/static/ten.txt", .headers = {{"Range", "bytes=4-2"}}});
  expectError(bad, 416, "invalid range");
  EXPECT_EQ(header(bad, "Content-Range"), "<none>");

  // Only the first Range header counts.
  const http::ReplyWriter first = call(
      files_,
      {.path = "/static/ten.txt", .headers = {{"Range", "bytes=0-0"}, {"Range", "bytes=1-1"}}});
  EXPECT_EQ(first.bodyForTest(), "0");
}

// One part of a multipart body: its header lines, each still ending in CRLF, and the file bytes
// that follow the blank line.
struct Part {
  std::string head;
  std::string data;
};

// Splits a multipart/byteranges body; fails the test on any framing fault.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  // The first boundary line has no CRLF before it, whereas the later ones and the closing one do;
  // that CRLF belongs to the framing and not to the data of the part before.
  std::vector<Part> parts;
  const std::string open = "--" + boundary + "\r\n";
  const std::string between = "\r\n--" + boundary + "\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body.substr(0, open.size()), open);
  EXPECT_GE(body.size(), close.size());
  // A body shorter than its two end markers stops here, since the unsigned subtraction below would
  // wrap around.
  if (body.size() < open.size() + close.size()) return parts;
  EXPECT_EQ(body.substr(body.size() - close.size()), close);
  std::string rest = body.substr(open.size(), body.size() - open.size() - close.size());
  while (true) {
    const size_t next = rest.find(between);
    // When no further boundary is found, next is npos and substr takes all that is left, which is
    // the last part.
    const std::string part = rest.substr(0, next);
    const size_t blank = part.find("\r\n\r\n");
    EXPECT_NE(blank, std::string::npos);
    if (blank == std::string::npos) return parts;
    // For "A: b\r\n\r\n56" the blank line is found at 4: the head takes 4 + 2 characters and keeps
    // its CRLF, and the data starts at 4 + 4, giving "56".
    parts.push_back({part.substr(0, blank + 2), part.substr(blank + 4)});
    if (next == std::string::npos) break;
    rest = rest.substr(next + between.size());
  }
  return parts;
}

TEST_F(Files, MultipleRangesAsMultipart) {
  // The ranges are out of order and one follows a space. The parts have to come back in the order
  // asked, with "-2" turned into 8-9. Together they are 5 bytes, less than the file, so the ranges
  // are honoured.
  const Hit hit{.path = "/static/ten.txt", .headers = {{"Range", "bytes=5-6, 0-0,-2"}}};
  const http::ReplyWriter w = call(files_, hit);
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(header(w, "Content-Range"), "<none>");
  const std::string type = header(w, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;

  const std::string body = w.bodyForTest();
  // The length has to count the boundary lines and part headers along with the 5 file bytes.
  EXPECT_EQ(header(w, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(w.bodySize(), body.size());
  const std::vector<Part> parts = parseMultipart(body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  const char* kPartType = "Content-Type: text/plain; charset=utf-8\r\n";
  EXPECT_EQ(parts[0].head, "Content-Range: bytes 5-6/10\r\n"s + kPartType);
  EXPECT_EQ(parts[0].data, "56");
  EXPECT_EQ(parts[1].head, "Content-Range: bytes 0-0/10\r\n"s + kPartType);
  EXPECT_EQ(parts[1].data, "0");
  EXPECT_EQ(parts[2].head, "Content-Range: bytes 8-9/10\r\n"s + kPartType);
  EXPECT_EQ(parts[2].data, "89");

  // The file's bytes travel as file regions, not copied into the reply.
  size_t regions = 0;
  // Each comparison adds 1 for a file region and 0 for a piece of framing text, so three ranges
  // must give three.
  for (const auto& part : w.parts())
    regions += std::holds_alternative<http::ReplyWriter::FileRegion>(part);
  EXPECT_EQ(regions, 3u);

  // A new boundary each time; HEAD announces the same length and sends nothing.
  const http::ReplyWriter again = call(files_, hit);
  EXPECT_NE(header(again, "Content-Type"), type);
  Hit head = hit;
  head.method = "HEAD";
  const http::ReplyWriter h = call(files_, head);
  EXPECT_EQ(h.status(), 206);
  // The HEAD reply has a boundary of its own, but the length still agrees because boundaries have
  // a fixed size of 60 characters.
  EXPECT_EQ(header(h, "Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(h.parts().empty());
}

TEST_F(Files, WholeFileIsOneFileRegion) {
  const http::ReplyWriter w = call(files_, {.path = "/static/ten.txt"});
  ASSERT_EQ(w.parts().size(), 1u);
  const auto* region = std::get_if<http::ReplyWriter::FileRegion>(&w.parts()[0]);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->offset, 0u);
  EXPECT_EQ(region->length, 10u);
  // The writer still holds an open descriptor, from which the region is to be read when the reply
  // is sent.
  EXPECT_GE(w.file(), 0);
}

// ---- The shared replies ----

// Each shared reply after a responder had set headers for the file: what it must drop (the
// file's validators and framing), what it keeps, and what it adds. "<none>": not sent.
TEST(Replies, HeadersDroppedKeptAndAdded) {
  const struct {
    const char* what;
    std::function<void(http::ReplyWriter&)> reply;
    std::vector<const char*> before;  // each set to "x" first
    int status;
    std::vector<std::pair<const char*, const char*>> after;
    const char* body;
  } cases[] = {
      {"file error",
       [](http::ReplyWriter& w) { http::FileErrorReply(w, 416, "invalid range"); },
       {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Length",
        "Content-Range"},
       416,
       {{"Cache-Control", "<none>"},
        {"Content-Encoding", "<none>"},
        {"Etag", "<none>"},
        {"Last-Modified", "<none>"},
        {"Content-Length", "<none>"},
        {"Content-Range", "x"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"}},
       "invalid range\n"},
      {"plain error",
       [](http::ReplyWriter& w) { http::PlainErrorReply(w, 500, "Error reading directory"); },
       {"Last-Modified", "Content-Length"},
       500,
       {{"Last-Modified", "x"},
        {"Content-Length", "<none>"},
        {"Content-Type", "text/plain; charset=utf-8"}},
       "Error reading directory\n"},
      {"not modified",
       [](http::ReplyWriter& w) { http::NotModifiedReply(w); },
       {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified"},
       304,
       {{"Content-Type", "<none>"},
        {"Content-Length", "<none>"},
        {"Content-Encoding", "<none>"},
        {"Last-Modified", "x"}},
       ""},
      {"not found",
       [](http::ReplyWriter& w) { http::NotFoundReply(w); },
       {},
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    http::ReplyWriter w;
    // These have to be set before the reply function runs, as they stand for what a handler had
    // already prepared for the file.
    for (const char* name : c.before) w.header().set(name, "x");
    c.reply(w);
    EXPECT_EQ(w.status(), c.status) << c.what;
    for (const auto& [name, value] : c.after) EXPECT_EQ(header(w, name), value) << c.what;
    EXPECT_EQ(w.bodyForTest(), c.body) << c.what;
  }
}

}  // namespace
