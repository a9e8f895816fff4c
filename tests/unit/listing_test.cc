/*
 * Follows a directory listing from a single link, through the finished HTML page, to the reply
 * built from an open directory. The link and page tests work on plain values. The others use
 * DirFixture, which gives each test its own temporary directory, and pass an open descriptor
 * together with the path, which is the text that appears in the log when reading fails.
 */
#include "http/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

// A raw ? or # would start a query or fragment, and a colon in the first segment would read as a
// URL scheme, so c:d.txt gets ./ in front. Other bytes are encoded one by one: the two-byte é
// becomes %C3%A9.
TEST(ListingLink, Table) {
  const struct {
    const char* display;
    const char* want;
  } cases[] = {
      {"a&b.txt", "a&b.txt"},
      {"what?.md", "what%3F.md"},
      {"c:d.txt", "./c:d.txt"},
      {"c:d/", "./c:d/"},
      {"my notes.md", "my%20notes.md"},
      {"*", "*"},
      {"*/", "%2A/"},
      {"#x", "%23x"},
      {"100%", "100%25"},
      {"\"q\"", "%22q%22"},
      {"\xC3\xA9t\xC3\xA9.md", "%C3%A9t%C3%A9.md"},
      {"$-_.~+,;=@", "$-_.~+,;=@"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ListingLink(c.display), c.want) << c.display;
}

// Bytes decide the order: < (0x3C), Z (0x5A), _ (0x5F), the lower-case names, then é (0xC3). Link
// and text are escaped by different rules, so the quote mark ' is %27 in the href and &#39; in the
// text. A directory gets its slash in both.
TEST(ListingHtml, ExactPageSortedByBytesWithEscaping) {
  const std::string got = http::ListingHtml({
      {"what?.md", false},
      {"sub", true},
      {"\xC3\xA9.md", false},
      {"a&b.txt", false},
      {"my notes.md", false},
      {"c:d.txt", false},
      {"<it's \"q\">", false},
      {"Zeta", false},
      {"_under", false},
  });
  EXPECT_EQ(got,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%3Cit%27s%20%22q%22%3E\">&lt;it&#39;s &#34;q&#34;&gt;</a>\n"
            "<a href=\"Zeta\">Zeta</a>\n"
            "<a href=\"_under\">_under</a>\n"
            "<a href=\"a&b.txt\">a&amp;b.txt</a>\n"
            "<a href=\"./c:d.txt\">c:d.txt</a>\n"
            "<a href=\"my%20notes.md\">my notes.md</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"what%3F.md\">what?.md</a>\n"
            "<a href=\"%C3%A9.md\">\xC3\xA9.md</a>\n"
            "</pre>\n");
  EXPECT_EQ(http::ListingHtml({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "</pre>\n");
}

class DirFixture : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the real
    // path is known only after the call.
    std::string tmpl = (fs::temp_directory_path() / "listing_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // O_RDONLY opens directories and plain files alike, which lets a test hand over a file where a
  // directory is expected. The leading :: is needed because this member hides the system call's
  // name.
  base::UniqueFd open(const fs::path& p) {
    return base::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  }
  fs::path dir_;
};

TEST_F(DirFixture, ReadDirEntriesGivesNamesAndDirectoryFlags) {
  std::ofstream(dir_ / "file.txt") << "x";
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link-to-sub");
  auto entries = http::ReadDirEntries(open(dir_), dir_.string());
  ASSERT_TRUE(entries) << entries.error().message();
  // Directory entries arrive in no fixed order, so a map makes the comparison independent of it.
  std::map<std::string, bool> got;
  for (const auto& e : *entries) got[e.name] = e.isDir;
  // A link to a directory is listed as what it is, a link.
  EXPECT_EQ(got, (std::map<std::string, bool>{
                     {"file.txt", false}, {"sub", true}, {"link-to-sub", false}}));
}

TEST_F(DirFixture, ListingReplyWritesThePage) {
  std::ofstream(dir_ / "a.txt") << "x";
  http::ReplyWriter w;
  // Set beforehand to show that the listing keeps headers already placed by its caller.
  w.header().set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
  http::DirectoryListingReply(w, open(dir_), dir_.string());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders()["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(w.sentHeaders()["Last-Modified"], "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(w.bodyForTest(), http::ListingHtml({{"a.txt", false}}));
}

TEST_F(DirFixture, UnreadableDirectoryIsLoggedAnd500) {
  // Reading entries from a plain file fails for every user, root included, which removing
  // permissions would not achieve.
  const fs::path file = dir_ / "plain";
  std::ofstream(file) << "not a directory";
  http::ReplyWriter w;
  w.header().set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
  testing::internal::CaptureStderr();
  http::DirectoryListingReply(w, open(file), file.string());
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.bodyForTest(), "Error reading directory\n");
  EXPECT_EQ(w.sentHeaders()["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders()["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w.sentHeaders()["Last-Modified"], "Tue, 14 Nov 2023 22:13:20 GMT");
  // "YYYY-MM-DD HH:MM:SS " (the log lines' stamp) then the message, one line.
  ASSERT_GE(log.size(), 20u);
  // The stamp takes 10 + 1 + 8 + 1 = 20 characters. The size check has to come first, since substr
  // throws when it starts past the end.
  EXPECT_EQ(log.substr(20),
            "http: error reading directory: readdir " + file.string() + ": not a directory\n");
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[13], ':');
}

}  // namespace
