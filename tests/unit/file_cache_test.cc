#include "http/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "http/files.h"

namespace {

namespace fs = std::filesystem;

timespec realNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A clock a minute ahead: every file looks settled, so the cache keeps what it reads.
timespec minuteAhead() {
  timespec t = realNow();
  t.tv_sec += 60;
  return t;
}

class FileCache : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file_cache_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << content;
  }
  struct stat statOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / name).c_str(), &st), 0);
    return st;
  }
  void setTimes(const std::string& name, const timespec& mtime) {
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name).c_str(), times, 0), 0);
  }
  // Rewrites name in place with content of the same size and puts its modification time
  // back, so that only the change time (and the bytes) can tell; waits until the change time
  // moved on, so that the test does not depend on the file system's timestamp granularity.
  void rewriteKeepingTimes(const std::string& name, const std::string& content) {
    const struct stat before = statOf(name);
    for (int i = 0; i < 200; ++i) {
      write(name, content);
      setTimes(name, before.st_mtim);
      const struct stat after = statOf(name);
      if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
          after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "change time of " << name << " never moved";
  }

  // A GET of /static/<name> through the file server with the given cache.
  http::ReplyWriter get(http::SmallFileCache& cache, const std::string& name,
                        const std::string& range = "") {
    http::FileServerOptions options;
    options.cache = &cache;
    const http::Handler files = http::FileServer("/static/", root_.string(), options);
    http::RequestHeaders fields;
    if (!range.empty()) fields.insert("Range", range);
    http::Request r;
    r.method = "GET";
    r.path = "/static/" + name;
    r.target = r.path;
    r.headers = &fields;
    http::ReplyWriter w;
    files(w, r);
    return w;
  }

  static bool fromMemory(const http::ReplyWriter& w) {
    if (w.file() >= 0 || w.parts().empty()) return false;
    for (const auto& part : w.parts())
      if (std::holds_alternative<http::ReplyWriter::FileRegion>(part)) return false;
    return true;
  }

  fs::path root_;
};

// The race the settle interval closes: a file written and rewritten at the same size within
// the file system's timestamp granularity has the same stat both times. The real clock must
// keep such a file out of the cache; a clock that calls it settled shows that the cache
// would otherwise have kept it.
TEST_F(FileCache, SameSizeRewriteWithinASecondIsServedNew) {
  http::SmallFileCache cache;
  write("a.txt", "first");
  EXPECT_EQ(get(cache, "a.txt").bodyForTest(), "first");
  EXPECT_EQ(cache.size(), 0u);
  write("a.txt", "again");
  const http::ReplyWriter w = get(cache, "a.txt");
  EXPECT_EQ(w.bodyForTest(), "again");
  EXPECT_FALSE(fromMemory(w));

  http::SmallFileCache settled({}, minuteAhead);
  EXPECT_EQ(get(settled, "a.txt").bodyForTest(), "again");
  EXPECT_EQ(settled.size(), 1u);
  EXPECT_TRUE(fromMemory(get(settled, "a.txt")));
}

TEST_F(FileCache, SettledFileIsServedFromMemoryWithTheDiskHeaders) {
  write("page.html", "<p>hello</p>\n");
  setTimes("page.html", {1700000000, 250000000});
  http::SmallFileCache disk;  // the real clock: the file is too fresh, so this is the disk path
  const http::ReplyWriter expected = get(disk, "page.html");
  ASSERT_FALSE(fromMemory(expected));

  http::SmallFileCache cache({}, minuteAhead);
  for (int i = 0; i < 2; ++i) {
    const http::ReplyWriter w = get(cache, "page.html");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.bodyForTest(), "<p>hello</p>\n");
    for (const char* name : {"Content-Type", "Last-Modified", "Content-Length", "Accept-Ranges"}) {
      const auto want = expected.sentHeaders().find(name);
      const auto got = w.sentHeaders().find(name);
      ASSERT_NE(got, w.sentHeaders().end()) << name;
      EXPECT_EQ(got->value(), want->value()) << name;
    }
    // The first request reads the file into the cache and is answered from it.
    EXPECT_TRUE(fromMemory(w));
  }
  EXPECT_EQ(cache.size(), 1u);
}

// Each change a stat can see makes the next request read the disk again.
TEST_F(FileCache, ChangedFilesAreServedNew) {
  http::SmallFileCache cache({}, minuteAhead);

  write("same-size.txt", "0123456789");
  EXPECT_EQ(get(cache, "same-size.txt").bodyForTest(), "0123456789");
  rewriteKeepingTimes("same-size.txt", "abcdefghij");
  EXPECT_EQ(get(cache, "same-size.txt").bodyForTest(), "abcdefghij");

  write("removed.txt", "here");
  EXPECT_EQ(get(cache, "removed.txt").status(), 200);
  fs::remove(root_ / "removed.txt");
  EXPECT_EQ(get(cache, "removed.txt").status(), 404);

  // A new inode renamed over the old one, same size and modification time.
  write("replaced.txt", "old bytes");
  const struct stat old = statOf("replaced.txt");
  EXPECT_EQ(get(cache, "replaced.txt").bodyForTest(), "old bytes");
  write("replaced.tmp", "new bytes");
  setTimes("replaced.tmp", old.st_mtim);
  fs::rename(root_ / "replaced.tmp", root_ / "replaced.txt");
  ASSERT_NE(statOf("replaced.txt").st_ino, old.st_ino);
  EXPECT_EQ(get(cache, "replaced.txt").bodyForTest(), "new bytes");

  // Made unreadable: the stat still succeeds, but the change time moved, so the open decides.
  write("locked.txt", "secret");
  EXPECT_EQ(get(cache, "locked.txt").status(), 200);
  if (::geteuid() != 0) {
    fs::permissions(root_ / "locked.txt", fs::perms::none);
    EXPECT_EQ(get(cache, "locked.txt").status(), 403);
  }
}

TEST_F(FileCache, RangesComeFromTheCachedBytes) {
  http::SmallFileCache cache({}, minuteAhead);
  write("ten.txt", "0123456789");
  ASSERT_EQ(get(cache, "ten.txt").bodyForTest(), "0123456789");
  const http::ReplyWriter one = get(cache, "ten.txt", "bytes=2-4");
  EXPECT_TRUE(fromMemory(one));
  EXPECT_EQ(one.status(), 206);
  EXPECT_EQ(one.bodyForTest(), "234");
  const http::ReplyWriter tail = get(cache, "ten.txt", "bytes=-3");
  EXPECT_EQ(tail.bodyForTest(), "789");
  const http::ReplyWriter several = get(cache, "ten.txt", "bytes=0-0,8-9");
  EXPECT_EQ(several.status(), 206);
  const std::string body = several.bodyForTest();
  EXPECT_NE(body.find("\r\n\r\n0\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\r\n\r\n89\r\n"), std::string::npos) << body;
}

TEST_F(FileCache, LimitsBoundWhatIsKept) {
  http::SmallFileCache::Limits limits;
  limits.maxFileBytes = 16;
  limits.maxTotalBytes = 40;
  limits.maxEntries = 3;
  http::SmallFileCache cache(limits, minuteAhead);

  write("big.txt", std::string(17, 'b'));
  const http::ReplyWriter big = get(cache, "big.txt");
  EXPECT_EQ(big.bodyForTest(), std::string(17, 'b'));
  EXPECT_FALSE(fromMemory(big));
  EXPECT_EQ(cache.size(), 0u);

  for (int round = 0; round < 2; ++round) {
    for (char c = 'a'; c < 'h'; ++c) {
      const std::string name = std::string(1, c) + ".txt";
      const std::string content(15, c);
      if (round == 0) write(name, content);
      EXPECT_EQ(get(cache, name).bodyForTest(), content) << name;
      EXPECT_LE(cache.bytes(), limits.maxTotalBytes);
      EXPECT_LE(cache.size(), limits.maxEntries);
    }
  }
}

// What is not a small regular file is never kept: a directory is listed, a FIFO answered
// without blocking, an empty file served empty.
TEST_F(FileCache, OnlyRegularFilesAreKept) {
  http::SmallFileCache cache({}, minuteAhead);
  fs::create_directory(root_ / "dir");
  write("dir/x.txt", "x");
  EXPECT_EQ(get(cache, "dir/").status(), 200);
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  get(cache, "pipe");
  write("empty", "");
  const http::ReplyWriter empty = get(cache, "empty");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.bodyForTest(), "");
  EXPECT_EQ(cache.size(), 1u);  // the empty file
}

}  // namespace
