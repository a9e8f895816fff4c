#include "storage/document_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/file_state.h"
#include "base/unique_fd.h"
#include "storage/durable_file.h"
#include "storage/storage.h"
#include "storage/version.h"

namespace {

namespace fs = std::filesystem;
using storage::DocumentCache;

// A clock a minute ahead: every file looks settled, so the cache keeps what it reads.
timespec MinuteAhead() {
  timespec t = base::WallClockNow();
  t.tv_sec += 60;
  return t;
}

storage::DocumentName N(std::string_view name) {
  auto made = storage::DocumentName::Make(name);
  EXPECT_TRUE(made) << name;
  return made ? *made : *storage::DocumentName::Make("invalid.md");
}

void WriteFile(const std::string& path, std::string_view content) {
  const base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Rewrites path in place, as another program would (no lock), at the same size, and puts
// the modification time back, so that only the change time tells; tries again until the
// change time has moved, so that the test does not depend on the timestamp granularity.
void RewriteKeepingTimes(const std::string& path, std::string_view content) {
  const struct stat before = StatOf(path);
  for (int i = 0; i < 200; ++i) {
    const base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(pwrite(fd.get(), content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd.get(), times), 0);
    if (!SameTime(StatOf(path).st_ctim, before.st_ctim)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "change time of " << path << " never moved";
}

class DocumentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/document_cache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(root_);
    ASSERT_EQ(mkdir("data", 0755), 0);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::optional<std::string> read(DocumentCache& cache, std::string_view name) {
    const auto doc = store_.ReadWithoutBlocking(N(name), 64 << 10, &cache);
    if (!doc) return std::nullopt;
    EXPECT_EQ(doc->tag, storage::ContentTag(doc->bytes)) << name;
    return doc->bytes;
  }

  // What a read answers while another descriptor holds the exclusive lock, as a save does
  // before it writes: only a kept document can be answered then.
  std::optional<std::string> readUnderSave(DocumentCache& cache, std::string_view name) {
    const base::UniqueFd saving(open(("data/" + std::string(name)).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(saving.valid()) << name;
    EXPECT_EQ(storage::LockFile(saving.get(), /*exclusive=*/true, /*wait=*/false), 0);
    return read(cache, name);
  }

  // Descriptors of this process open on the file (the pins of kept entries).
  static int descriptorsOn(const std::string& path) {
    const struct stat want = StatOf(path);
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      struct stat st {};
      if (stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
        ++n;
    }
    return n;
  }

  storage::Storage store_{"./data"};
  std::string root_;
  fs::path oldCwd_;
};

TEST_F(DocumentCacheTest, SettledDocumentIsAnsweredFromMemoryWhileItsFileIsUnchanged) {
  WriteFile("data/a.md", "# A\n\nsome text\n");
  DocumentCache fresh;  // the real clock: the file was written just now
  EXPECT_EQ(read(fresh, "a.md"), "# A\n\nsome text\n");
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_EQ(readUnderSave(fresh, "a.md"), std::nullopt);

  DocumentCache cache({}, MinuteAhead);
  EXPECT_EQ(read(cache, "a.md"), "# A\n\nsome text\n");
  EXPECT_EQ(cache.size(), 1u);
  // A save that holds the lock but has written nothing is ordered after this read.
  EXPECT_EQ(readUnderSave(cache, "a.md"), "# A\n\nsome text\n");
  EXPECT_EQ(cache.bytes(), 15u);
}

// Every change that can reach a kept document is seen by the next read: the new bytes (and
// their tag), or nothing where the fast read cannot answer (a deleted document: the waiting
// read then answers "not found").
TEST_F(DocumentCacheTest, EveryChangeIsSeenByTheNextRead) {
  const std::string old = "0123456789";
  const struct {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> want;
  } cases[] = {
      {"rewritten in place at the same size, times put back",
       [] { RewriteKeepingTimes("data/d.md", "abcdefghij"); }, "abcdefghij"},
      {"saved through the store at the same size",
       [this] { ASSERT_TRUE(store_.SaveFile(N("d.md"), "ABCDEFGHIJ")); }, "ABCDEFGHIJ"},
      {"saved through the store, shorter",
       [this] { ASSERT_TRUE(store_.SaveFile(N("d.md"), "short")); }, "short"},
      {"a new file renamed over the name, same size and times",
       [] {
         const struct stat was = StatOf("data/d.md");
         WriteFile("data/new.tmp", "9876543210");
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, "data/new.tmp", times, 0), 0);
         ASSERT_EQ(rename("data/new.tmp", "data/d.md"), 0);
         ASSERT_NE(StatOf("data/d.md").st_ino, was.st_ino);
       },
       "9876543210"},
      // Nothing about the old file changes here: only a check of the path sees this.
      {"the data directory swapped for another that holds the name",
       [] {
         ASSERT_EQ(rename("data", "data.was"), 0);
         ASSERT_EQ(mkdir("data", 0755), 0);
         WriteFile("data/d.md", "elsewhere!");
       },
       "elsewhere!"},
      {"deleted", [] { ASSERT_EQ(unlink("data/d.md"), 0); }, std::nullopt},
      {"deleted through the store", [this] { ASSERT_TRUE(store_.DeleteFile(N("d.md"))); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("data/d.md", old);
    DocumentCache cache({}, MinuteAhead);
    ASSERT_EQ(read(cache, "d.md"), old);
    ASSERT_EQ(cache.size(), 1u);
    c.change();
    EXPECT_EQ(read(cache, "d.md"), c.want);
    if (!c.want) {
      EXPECT_EQ(cache.size(), 0u);
      EXPECT_EQ(store_.ReadDocument(N("d.md"), 1 << 20).error().kind(), base::ErrorKind::kNotFound);
    } else {
      // Kept again in its new state, and answered from it while a save holds the lock.
      EXPECT_EQ(readUnderSave(cache, "d.md"), c.want);
    }
  }
}

// A document is kept only when its change time lies more than the settle interval before
// the read: a rewrite within one timestamp tick, at the same size, would otherwise look the
// same to the stat.
TEST_F(DocumentCacheTest, DocumentYoungerThanTheSettleIntervalIsNotKept) {
  WriteFile("data/s.md", "settling");
  const timespec changed = StatOf("data/s.md").st_ctim;
  for (const auto& [offset, kept] : {std::pair{std::chrono::milliseconds(-1), false},
                                     std::pair{std::chrono::milliseconds(1), true}}) {
    const auto at = std::chrono::seconds(changed.tv_sec) +
                    std::chrono::nanoseconds(changed.tv_nsec) + base::kSettleInterval + offset;
    DocumentCache cache({}, [at] {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
      return timespec{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    });
    EXPECT_EQ(read(cache, "s.md"), "settling");
    EXPECT_EQ(cache.size(), kept ? 1u : 0u) << offset.count() << " ms";
  }
}

// A save waiting for the lock goes before the reads that come after it (writers_first.h),
// and a kept copy is no exception.
TEST_F(DocumentCacheTest, AWaitingSaveGoesBeforeAKeptCopy) {
  WriteFile("data/w.md", "old");
  DocumentCache cache({}, MinuteAhead);
  ASSERT_EQ(read(cache, "w.md"), "old");
  // Another reader holds the shared lock, so the save has to wait.
  base::UniqueFd held(open("data/w.md", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(storage::LockFile(held.get(), /*exclusive=*/false, /*wait=*/false), 0);
  std::thread save([&] { EXPECT_TRUE(store_.SaveFile(N("w.md"), "new")); });
  std::optional<std::string> got = "old";
  for (int i = 0; i < 500 && got; ++i) {
    got = read(cache, "w.md");
    if (got) {
      EXPECT_EQ(*got, "old");  // until the save has announced itself
      usleep(10000);
    }
  }
  EXPECT_EQ(got, std::nullopt);
  held.reset();
  save.join();
  EXPECT_EQ(read(cache, "w.md"), "new");
}

TEST_F(DocumentCacheTest, LimitsBoundWhatIsKept) {
  DocumentCache::Limits limits;
  limits.maxDocumentBytes = 16;
  limits.maxTotalBytes = 40;
  limits.maxEntries = 3;
  DocumentCache cache(limits, MinuteAhead);
  WriteFile("data/big.md", std::string(17, 'b'));
  EXPECT_EQ(read(cache, "big.md"), std::string(17, 'b'));
  EXPECT_EQ(cache.size(), 0u);
  for (int round = 0; round < 2; ++round) {
    for (char c = 'a'; c < 'h'; ++c) {
      const std::string name = std::string(1, c) + ".md";
      if (round == 0) WriteFile("data/" + name, std::string(15, c));
      EXPECT_EQ(read(cache, name), std::string(15, c)) << name;
      EXPECT_LE(cache.bytes(), limits.maxTotalBytes);
      EXPECT_LE(cache.size(), limits.maxEntries);
    }
  }
}

// An entry holds a descriptor of its file, so that the one stat of its path finds everything
// in memory; it goes with the entry. A document reached through a link holds none and is
// checked by a lookup that cannot wait, and is seen to change all the same.
TEST_F(DocumentCacheTest, KeptEntriesHoldTheirFileUnlessReachedThroughALink) {
  WriteFile("data/p.md", "pinned");
  {
    DocumentCache cache({}, MinuteAhead);
    ASSERT_EQ(read(cache, "p.md"), "pinned");
    EXPECT_EQ(descriptorsOn("data/p.md"), 1);
    ASSERT_EQ(rename("data/p.md", "data/q.md"), 0);
    EXPECT_EQ(read(cache, "p.md"), std::nullopt);
    EXPECT_EQ(descriptorsOn("data/q.md"), 0);
    ASSERT_EQ(read(cache, "q.md"), "pinned");
    EXPECT_EQ(descriptorsOn("data/q.md"), 1);
  }
  EXPECT_EQ(descriptorsOn("data/q.md"), 0);

  WriteFile("data/target.md", "target");
  WriteFile("data/other.md", "others");
  ASSERT_EQ(symlink("target.md", "data/link.md"), 0);
  // A link whose access time is due cannot be followed from memory alone (see storage_test).
  const timespec ahead[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, "data/link.md", ahead, AT_SYMLINK_NOFOLLOW), 0);
  DocumentCache cache({}, MinuteAhead);
  ASSERT_EQ(read(cache, "link.md"), "target");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(descriptorsOn("data/target.md"), 0);
  EXPECT_EQ(readUnderSave(cache, "link.md"), "target");  // kept all the same
  RewriteKeepingTimes("data/target.md", "TARGET");
  EXPECT_EQ(read(cache, "link.md"), "TARGET");
  ASSERT_EQ(unlink("data/link.md"), 0);
  ASSERT_EQ(symlink("other.md", "data/link.md"), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, "data/link.md", ahead, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(read(cache, "link.md"), "others");
}

}  // namespace
