/*
 * Checks attachments from the bottom up: the functions that clean and number names, the store that
 * writes files under a data directory, and the HTTP handler on top of it. The store tests work on
 * real files in a new temporary directory and compare the whole tree, so leftovers show up as
 * failures. The API fixture extends the store fixture and calls the handler directly with a
 * request built by hand, without a socket, then reads status, headers and body from the reply
 * writer. Several tests build on files saved earlier in the same test, so the order of their steps
 * matters.
 */
#include "storage/attachments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/attachments_api.h"
#include "logger/logger.h"
#include "logger/logger_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct NameCase {
  std::string requested;
  // Empty when nothing usable is left of the requested name.
  std::string safe;
};

TEST(SafeAttachmentName, Table) {
  const std::string a300(300, 'a');
  const std::string b250(250, 'b');
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "\xC3\xA9";  // é
  // The limit of 200 bytes leaves 196 for the stem before ".png". The "x" takes one and 97
  // two-byte letters take 194, which makes 195; another letter would need 197, so the whole name
  // ends at 199 bytes.
  std::string e97;
  for (int i = 0; i < 97; ++i) e97 += "\xC3\xA9";
  // In the row with the bad bytes, \xC3 opens a two-byte character but "(" cannot continue it, so
  // only \xC3 is dropped and "(" stays.
  const std::vector<NameCase> cases = {
      {"shot.png", "shot.png"},
      {"no extension", "no extension"},
      // only the last path element
      {"dir/sub/shot.png", "shot.png"},
      {"shot.png/", "shot.png"},
      {"/", ""},
      // NUL and control bytes go
      {"a\0b.png"s, "ab.png"},
      {"tab\there\r\n.png", "tabhere.png"},
      {"del\x7f.png", "del.png"},
      {"\x01\x02\x1f", ""},
      // no hidden names, no "." or ".."
      {".hidden.png", "hidden.png"},
      {"...png", "png"},
      {" . .x", "x"},
      {".", ""},
      {"..", ""},
      {"", ""},
      {"  spaced.png  ", "spaced.png"},
      // unicode is kept; bytes that are not UTF-8 are not
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.png", "\xE6\x97\xA5\xE6\x9C\xAC.png"},
      {"bad\xFF\xC3(.png", "bad(.png"},
      {"quote\"back\\slash (1).png", "quote\"back\\slash (1).png"},
      // at most 200 bytes, the extension kept, never half a character
      {a300 + ".png", std::string(196, 'a') + ".png"},
      {b250, std::string(200, 'b')},
      {"x" + e150 + ".png", "x" + e97 + ".png"},
      // a "extension" too long to be one is cut like the rest
      {"a." + std::string(250, 'c'), "a." + std::string(198, 'c')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::SafeAttachmentName(c.requested), c.safe) << "requested: " << c.requested;
    // Looks at the expected name, but together with the equality above it bounds the result too.
    EXPECT_LE(c.safe.size(), storage::kMaxAttachmentName);
  }
}

TEST(NumberedAttachmentName, Table) {
  // Already at the limit of 200 bytes, so a number can only fit if the stem gets shorter: "-12"
  // and ".png" take 7 bytes and leave 193 for the letters.
  const std::string longName = std::string(196, 'a') + ".png";
  // Number 1 means the plain name. Higher numbers go before the last extension only, so "a.tar.gz"
  // becomes "a.tar-2.gz".
  const std::vector<std::pair<std::pair<std::string, unsigned>, std::string>> cases = {
      {{"shot.png", 1}, "shot.png"},   {{"shot.png", 2}, "shot-2.png"},
      {{"shot.png", 3}, "shot-3.png"}, {{"notes", 2}, "notes-2"},
      {{"a.tar.gz", 2}, "a.tar-2.gz"}, {{longName, 12}, std::string(193, 'a') + "-12.png"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(storage::NumberedAttachmentName(in.first, in.second), out)
        << in.first << " " << in.second;
  }
}

class AttachmentStore : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "attachments_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // The data directory sits one level below the temporary one, and the tests list only this
    // level and what is under it.
    data_ = tmp_ / "data";
    fs::create_directory(data_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  static std::string read(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    // A marker rather than an empty string, so that a missing file cannot pass for an empty one,
    // which one test saves on purpose.
    if (fd < 0) return "<missing>";
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  // Every entry under the data directory, so a test can see that nothing was left behind.
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data_)) {
      out.insert(fs::relative(e.path(), data_).string());
    }
    return out;
  }

  fs::path tmp_;
  fs::path data_;
};

TEST_F(AttachmentStore, TakenNamesGetNumbersAndNothingIsReplaced) {
  const storage::Attachments store(data_.string());
  EXPECT_FALSE(fs::exists(data_ / "attachments"));  // made on first use only
  // Listing before the first save gives an empty list, not an error, although the folder does not
  // exist yet.
  ASSERT_TRUE(store.List().has_value());
  EXPECT_TRUE(store.List()->empty());

  // A directory of that name is taken as well.
  auto first = store.Save("shot.png", "one");
  ASSERT_TRUE(first) << first.error().message();
  // Occupies the name that the second save would try next, so that save moves on to "shot-3.png"
  // and the third to "shot-4.png".
  fs::create_directory(data_ / "attachments" / "shot-2.png");
  auto second = store.Save("shot.png", "two");
  auto third = store.Save("shot.png", "");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(*first, "shot.png");
  EXPECT_EQ(*second, "shot-3.png");
  EXPECT_EQ(*third, "shot-4.png");
  EXPECT_EQ(read(data_ / "attachments" / "shot.png"), "one");
  EXPECT_EQ(read(data_ / "attachments" / "shot-3.png"), "two");
  EXPECT_EQ(read(data_ / "attachments" / "shot-4.png"), "");

  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "attachments").c_str(), &st), 0);
  // 07777 strips the file type bits from st_mode. The expected mode follows the mask of whoever
  // runs the test: 022 gives 0755, 077 gives 0700.
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  ASSERT_EQ(::stat((data_ / "attachments" / "shot.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
  // No temporary file is left anywhere.
  EXPECT_EQ(tree(),
            (std::set<std::string>{"attachments", "attachments/shot.png", "attachments/shot-2.png",
                                   "attachments/shot-3.png", "attachments/shot-4.png"}));
}

// Both ways of writing: the unnamed file, and the named temporary in the hidden folder.
class AttachmentSaves : public AttachmentStore, public testing::WithParamInterface<bool> {};
// The parameter is the store's second constructor argument: true writes through the unnamed file,
// false through the hidden folder.
INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, AttachmentSaves, testing::Bool());

TEST_P(AttachmentSaves, SavesAtOnceNeverShareAName) {
  const storage::Attachments store(data_.string(), GetParam());
  constexpr int kSavers = 16;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> names(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([&, i] {
      auto saved = store.Save("same.png", "content " + std::to_string(i));
      // A failed save leaves the element empty, which the check after the join reports.
      if (saved) names[static_cast<size_t>(i)] = *saved;
    });
  }
  for (auto& t : threads) t.join();
  // Two savers given the same name would collapse into one entry and make the set smaller than the
  // number of savers.
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kSavers));
  for (int i = 0; i < kSavers; ++i) {
    const auto& name = names[static_cast<size_t>(i)];
    ASSERT_FALSE(name.empty());
    // Ties each returned name to the bytes of the saver that got it, so swapped or overwritten
    // files fail even when the names are distinct.
    EXPECT_EQ(read(data_ / "attachments" / name), "content " + std::to_string(i)) << name;
  }
  // The temporary files are gone; the hidden folder, where it was used, stays empty.
  for (const auto& entry : tree()) {
    EXPECT_TRUE(entry == "attachments" || entry == ".inkpot" || entry.starts_with("attachments/"))
        << entry;
  }
  // The hidden folder appears only when the temporary files have names.
  EXPECT_EQ(fs::exists(data_ / ".inkpot"), !GetParam());
  const auto list = store.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kSavers));
}

TEST_F(AttachmentStore, ListIsSortedByBytesAndHoldsOnlyRegularFiles) {
  const storage::Attachments store(data_.string());
  for (const char* name : {"b.png", "B.png", "a-2.png", "a.png", "\xC3\xA9.png", "a"}) {
    // Each file is as long as its name in bytes, so the sizes expected below follow from the
    // names: "a-2.png" gives 7, and the accented name gives 6 because its letter takes two bytes.
    ASSERT_TRUE(store.Save(name, std::string(std::strlen(name), 'x')));
  }
  // A directory, a link, a hidden file and a name with a control byte are put straight into the
  // folder, past the store. None of them may be listed.
  fs::create_directory(data_ / "attachments" / "sub");
  fs::create_symlink("a.png", data_ / "attachments" / "link.png");
  std::ofstream(data_ / "attachments" / ".hidden") << "h";
  std::ofstream(data_ / "attachments" / "ctl\x01.png") << "c";
  auto list = store.List();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& item : *list) got.emplace_back(item.name, item.size);
  // Byte order puts "B" (0x42) before "a" (0x61), "a-2.png" before "a.png" because "-" (0x2D) is
  // below "." (0x2E), and the name starting with 0xC3 last.
  const std::vector<std::pair<std::string, uint64_t>> want = {
      {"B.png", 5}, {"a", 1}, {"a-2.png", 7}, {"a.png", 5}, {"b.png", 5}, {"\xC3\xA9.png", 6}};
  EXPECT_EQ(got, want);
}

TEST_F(AttachmentStore, MissingNamesAndFailedSaves) {
  const storage::Attachments store(data_.string());
  auto opened = store.Open("gone.png");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "attachment not found: gone.png");
  auto deleted = store.Delete("gone.png");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "attachment not found: gone.png");
  EXPECT_EQ(deleted.error().cause(), 0);
  // The kind is what the API answers 404 for.
  EXPECT_EQ(opened.error().kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(deleted.error().kind(), base::ErrorKind::kNotFound);

  ASSERT_TRUE(store.Save("real.png", "r"));
  // The link points at a file that exists, so the refusal comes from its being a link and not from
  // a missing target.
  fs::create_symlink("real.png", data_ / "attachments" / "link.png");
  EXPECT_FALSE(store.Open("link.png")) << "links are not followed";
  ASSERT_TRUE(store.Open("real.png"));
  ASSERT_TRUE(store.Delete("real.png"));
  EXPECT_FALSE(fs::exists(data_ / "attachments" / "real.png"));

  // A file where the folder should be: the save fails and leaves nothing.
  fs::remove_all(data_ / "attachments");
  // With a regular file in the way the folder cannot be used, and the tree afterwards must hold
  // that file alone.
  std::ofstream(data_ / "attachments") << "not a folder";
  auto saved = store.Save("x.png", "bytes");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "failed to write attachment: mkdir " +
                                         (data_ / "attachments").string() + ": not a directory");
  EXPECT_EQ(tree(), std::set<std::string>{"attachments"});
}

// ---- The API handler ----

struct Hit {
  // The tests fill these members by position, so their order matters; the defaults let a call give
  // only method and path.
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string rawQuery = "";
  std::string body = "";
};

class AttachmentApi : public AttachmentStore {
 protected:
  void SetUp() override {
    // The base fixture must run first, since the handler below is built on data_.
    AttachmentStore::SetUp();
    logger::Init();
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger::SetOutputForTesting(devNull_, "/dev/null");
    handler_ = api::AttachmentsHandler(storage::Layout::Make(data_.string()));
  }
  void TearDown() override {
    logger::Init();
    ::close(devNull_);
    AttachmentStore::TearDown();
  }

  // Runs one request through the handler and returns the writer for inspection. The request points
  // at the local header fields, so both live only as long as the call.
  http::ReplyWriter call(const Hit& hit) {
    http::RequestHeaders fields;
    for (const auto& [name, value] : hit.headers) fields.insert(name, value);
    http::Request r;
    r.method = hit.method;
    r.path = hit.path;
    r.rawQuery = hit.rawQuery;
    r.target = hit.path + (hit.rawQuery.empty() ? "" : "?" + hit.rawQuery);
    r.headers = &fields;
    r.body = hit.body;
    http::ReplyWriter w;
    handler_(w, r);
    return w;
  }
  static std::string header(const http::ReplyWriter& w, const char* name) {
    const auto& h = w.sentHeaders();
    // A missing field gives a marker, which keeps it apart from a field that is present but empty.
    const auto it = h.find(name);
    return it == h.end() ? "<none>" : std::string(it->value());
  }

  int devNull_ = -1;
  http::Handler handler_;
};

TEST_F(AttachmentApi, EntityTagTakesPartInPreconditions) {
  // The body is 18 bytes, the 8-byte PNG signature and ten digits; the range check at the end
  // relies on this layout.
  auto up = call({"POST", "/api/attachments", {}, "name=p.png", "\x89PNG\r\n\x1A\n0123456789"});
  ASSERT_EQ(up.status(), 201) << up.bodyForTest();
  auto full = call({"GET", "/api/attachments/p.png"});
  ASSERT_EQ(full.status(), 200);
  const std::string etag = header(full, "ETag");
  // A quote as the first character also shows that the tag is strong, since a weak one would begin
  // with W/.
  ASSERT_EQ(etag.front(), '"');
  ASSERT_EQ(etag.back(), '"');

  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A matching If-None-Match gives 304 and a failing If-Match gives 412. An If-Range that does not
  // match drops the range, so the whole file comes back with 200.
  const std::vector<Case> cases = {
      {"GET", {{"If-None-Match", etag}}, 304},
      {"HEAD", {{"If-None-Match", "\"other\", W/" + etag}}, 304},  // weak comparison
      {"GET", {{"If-None-Match", "\"other\""}}, 200},
      {"GET", {{"If-Match", etag}}, 200},
      {"GET", {{"If-Match", "W/" + etag}}, 412},  // strong comparison
      {"GET", {{"If-Match", "\"other\""}}, 412},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", etag}}, 206},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"other\""}}, 200},
  };
  for (const auto& c : cases) {
    auto w = call({c.method, "/api/attachments/p.png", c.headers});
    EXPECT_EQ(w.status(), c.status) << c.headers[0].first << ": " << c.headers[0].second;
    // Also the replies without a body carry the tag and the security headers.
    EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(w, "Content-Security-Policy"), "default-src 'none'; sandbox");
    if (c.status != 412) {
      EXPECT_EQ(header(w, "ETag"), etag);
    }
  }
  // Both ends of a range count, so 8-11 is four bytes, the first ones after the signature.
  auto part = call({"GET", "/api/attachments/p.png", {{"Range", "bytes=8-11"}}});
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.bodyForTest(), "0123");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 8-11/18");
}

TEST_F(AttachmentApi, RequestedNamesAndBadRequests) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"name=a%20b.png", 201, "{\"name\":\"a b.png\",\"url\":\"/api/attachments/a%20b.png\"}\n"},
      {"x=1&name=a%20b.png", 201,
       "{\"name\":\"a b-2.png\",\"url\":\"/api/attachments/a%20b-2.png\"}\n"},
      {"name=c%2B%2B%20(1).png", 201,
       "{\"name\":\"c++ (1).png\",\"url\":\"/api/attachments/c++%20%281%29.png\"}\n"},
      {"name=..%2F..%2Fetc%2Fpasswd", 201,
       "{\"name\":\"passwd\",\"url\":\"/api/attachments/passwd\"}\n"},
      {"name=%3Cb%3E.html", 201,
       "{\"name\":\"\\u003cb\\u003e.html\",\"url\":\"/api/attachments/%3Cb%3E.html\"}\n"},
      {"", 400, "{\"error\":\"attachment name is required (?name=...)\"}\n"},
      {"name=", 400, "{\"error\":\"attachment name is required (?name=...)\"}\n"},
      {"name=%2E%2E", 400,
       "{\"error\":\"attachment name is empty once unsafe characters are removed\"}\n"},
      {"name=%zz", 400, "{\"error\":\"invalid attachment name: malformed percent-escape\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = call({"POST", "/api/attachments", {}, c.query, "data"});
    EXPECT_EQ(w.status(), c.status) << c.query;
    EXPECT_EQ(w.bodyForTest(), c.body) << c.query;
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
    EXPECT_EQ(header(w, "Content-Security-Policy"), "default-src 'none'; sandbox");
  }
  // Names the store would never give are not looked up, even when such a file exists.
  std::ofstream(data_ / "attachments" / ".secret") << "s";
  EXPECT_EQ(call({"GET", "/api/attachments/.secret"}).status(), 404);
  // The table above saved a file called "passwd". A 404 here shows that a path with a folder in it
  // is not shortened to its last element, as it is for an upload.
  EXPECT_EQ(call({"GET", "/api/attachments/sub/passwd"}).status(), 404);
  EXPECT_EQ(call({"DELETE", "/api/attachments/.secret"}).status(), 404);
  EXPECT_TRUE(fs::exists(data_ / "attachments" / ".secret"));
  // The item path exists but does not take PUT, and the collection does not take DELETE, so both
  // give 405 rather than 404.
  EXPECT_EQ(call({"PUT", "/api/attachments/passwd"}).status(), 405);
  EXPECT_EQ(call({"DELETE", "/api/attachments"}).status(), 405);
}

TEST(AttachmentDisposition, InlineOnlyForPassiveMedia) {
  // SVG, HTML, XML and scripts are offered as downloads, and so is plain text. The type is
  // compared without regard to case, and parameters such as the charset do not prevent a match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image/png", "inline"},
      {"IMAGE/JPEG", "inline"},
      {"image/svg+xml", "attachment"},
      {"audio/ogg", "inline"},
      {"video/mp4", "inline"},
      {"application/pdf", "inline"},
      {"text/html; charset=utf-8", "attachment"},
      {"text/javascript; charset=utf-8", "attachment"},
      {"text/plain; charset=utf-8", "attachment"},
      {"application/octet-stream", "attachment"},
      {"text/xml; charset=utf-8", "attachment"},
  };
  for (const auto& [type, kind] : cases) {
    EXPECT_EQ(api::AttachmentDisposition(type, "f.bin"),
              kind + "; filename=\"f.bin\"; filename*=UTF-8''f.bin")
        << type;
  }
  // The quoted name is an ASCII fallback: each byte of a two-byte letter becomes an underscore, as
  // do quotes and the percent sign. The second form keeps the real name by percent-encoding its
  // UTF-8 bytes.
  EXPECT_EQ(api::AttachmentDisposition("application/pdf", "r\xC3\xA9sum\xC3\xA9 \"1\" 100%.pdf"),
            "inline; filename=\"r__sum__ _1_ 100_.pdf\"; "
            "filename*=UTF-8''r%C3%A9sum%C3%A9%20%221%22%20100%25.pdf");
}

}  // namespace
