/*
 * Runs the storage layer against a real temporary directory and checks how failed file system
 * steps are reported and what they leave behind. The fixture builds a Layout over a file system
 * whose directory syncs can be made to fail by path, and the stores under test share that layout,
 * so arming a path between calls changes what the next call meets. Other tests provoke real
 * errors, such as a file where a directory is needed, and compare the whole message. Reads are
 * checked at the size bound for streams.
 */
#include "storage/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "storage/attachments.h"
#include "storage/document_name.h"
#include "storage/history.h"
#include "storage/layout.h"
#include "storage/storage.h"

namespace {

namespace stdfs = std::filesystem;

// The real file system but for directory syncs of the paths listed, which fail with EIO, as a
// disk that has gone bad does.
class FailingSyncs : public storage::FileSystem {
 public:
  // Paths are compared as exact strings, so a test has to list a directory spelled as the layout
  // spells it. Any other path gets a real sync.
  base::Result<void> SyncDir(const std::string& path) const override {
    if (failing.count(path) != 0) return base::SysError("fsync", path, EIO);
    return storage::FileSystem::SyncDir(path);
  }
  // May change after the layout is made: the layout works on this same object, not on a copy, and
  // the tests count on that.
  std::set<std::string> failing;
};

// fs_ is declared before layout_, so it is destroyed after the layout that uses it.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/inkpot-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The data directory sits one level below the temporary root, so a test can delete it or put a
    // file in its place and TearDown still clears up everything.
    data_ = root_ + "/data";
    stdfs::create_directory(data_);
    layout_ = storage::Layout::Make(data_, fs_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(data_ + "/" + rel, std::ios::binary) << bytes;
  }

  std::string root_;
  std::string data_;
  FailingSyncs fs_;
  std::shared_ptr<const storage::Layout> layout_;
};

// Every durable step that syncs a directory reports the failed sync and leaves nothing it
// would have to take back.
TEST_F(FileSystemTest, AFailedDirectorySyncIsReported) {
  struct Case {
    const char* what;
    std::string failingDir;
    std::function<base::Result<void>()> run;
    std::string error;
    // Asked after the failure, with syncs working again: true when the step left no trace.
    std::function<bool()> leftAlone;
  };
  const auto name = storage::DocumentName::Make("d.md").value();
  storage::Storage store(layout_);
  storage::Attachments attachments(layout_);
  auto history = storage::History::Open(layout_);
  ASSERT_TRUE(history);
  // Saved while syncs still work, so that the delete case has a file to remove and gets as far as
  // the sync.
  ASSERT_TRUE(attachments.Save("a.png", "png"));
  write("d.md", "x");
  // The two delete cases look at nothing on disk afterwards: their leftAlone simply returns true.
  // The save and the kept version must have gone again.
  const std::vector<Case> cases = {
      {"attachment delete", layout_->attachmentsDir(), [&] { return attachments.Delete("a.png"); },
       "failed to delete attachment: fsync " + layout_->attachmentsDir() + ": input/output error",
       [] { return true; }},
      {"attachment save", layout_->attachmentsDir(),
       [&]() -> base::Result<void> {
         // Save yields a value on success, while the table holds Result<void>, so only the error
         // is passed on.
         auto saved = attachments.Save("b.png", "png");
         if (!saved) return saved.error();
         return {};
       },
       "failed to write attachment: fsync " + layout_->attachmentsDir() + ": input/output error",
       [&] { return !stdfs::exists(layout_->attachmentsDir() + "/b.png"); }},
      {"version kept", layout_->historyDir(),
       [&] { return (*history)->keep("v.md", "old", storage::KeptFor::kSave); },
       "failed to keep version: fsync " + layout_->historyDir() + ": input/output error",
       [&] {
         // Both views must be empty: the list History gives and the folder itself, where a
         // temporary file would show up too.
         return (*history)->versions("v.md").empty() && stdfs::is_empty(layout_->historyDir());
       }},
      {"document delete", data_, [&] { return store.DeleteFile(name); },
       "failed to delete file: fsync " + data_ + ": input/output error", [] { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.failing = {c.failingDir};
    auto result = c.run();
    // Cleared before any check or continue, so that a failure meant for one case can't reach
    // leftAlone or the next case.
    fs_.failing.clear();
    if (result) {
      ADD_FAILURE() << "the failed sync went unreported";
      continue;
    }
    EXPECT_EQ(result.error().message(), c.error);
    // The errno travels beside the text, so callers need not parse the message.
    EXPECT_EQ(result.error().cause(), EIO);
    EXPECT_TRUE(c.leftAlone());
  }
}

// The journal's folder lies inside the data directory: when that directory is gone or has
// become a file, a delete names the document's step, not the folder's.
TEST_F(FileSystemTest, ADeleteNamesTheDocumentWhenTheDataDirectoryIsTheFault) {
  storage::Storage store(layout_);
  const auto name = storage::DocumentName::Make("a.md").value();
  ASSERT_TRUE(store.SaveFile(name, "x"));
  stdfs::remove_all(data_);
  // A regular file now stands at the directory's path, so removing a.md below it fails with
  // ENOTDIR, not ENOENT.
  std::ofstream(data_) << "a file";
  auto deleted = store.DeleteFile(name);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "failed to delete file: remove " + data_ + "/a.md: not a directory");
}

TEST_F(FileSystemTest, ReadAllBoundsStreamsButNotRegularFiles) {
  // An endless device fails one byte past the bound, without reading on.
  const base::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  // The 0 is only a first guess at the size. The device has no end, so the bound alone stops this
  // read.
  auto endless = storage::ReadAll(zero.get(), "/dev/zero", 0);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "read /dev/zero: file too large");
  EXPECT_EQ(endless.error().kind(), base::ErrorKind::kTooLarge);
  // A prefix of one is read as asked.
  auto prefix = storage::ReadAll(zero.get(), "/dev/zero", 0, 10);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, std::string(10, '\0'));

  // A regular file past the bound is read whole (sparse: no disk used), whatever size it
  // first claims.
  const std::string big = data_ + "/big.md";
  // Three bytes past the bound. "end" is written at size - 3, which is exactly kMaxStreamBytes, so
  // finding it proves that the bytes beyond the bound were read.
  const size_t size = storage::kMaxStreamBytes + 3;
  {
    const base::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd.get(), "end", 3, static_cast<off_t>(size - 3)), 3);
  }
  auto whole = fs_.ReadWhole(big);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), size);
  EXPECT_EQ(whole->substr(size - 3), "end");
  const base::UniqueFd fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
  // A guess of 1 byte must not cut the result short: the read goes on to the end of the file.
  auto guessedLow = storage::ReadAll(fd.get(), big, 1);
  ASSERT_TRUE(guessedLow);
  EXPECT_EQ(guessedLow->size(), size);
}

TEST_F(FileSystemTest, StepsWordTheirFailures) {
  write("file", "x");
  const std::string file = data_ + "/file";
  const std::string missing = data_ + "/missing";
  struct Case {
    const char* what;
    base::Result<void> got;
    std::string error;
  };
  // Turns a Result of any value type into Result<void>, so that steps with different return types
  // fit in one table.
  const auto drop = [](auto r) -> base::Result<void> {
    if (!r) return r.error();
    return {};
  };
  // The steps run while the table is built, in this order. A failure names the path that was in
  // the way: MakeDirAll of file/a/b blames the file, not the full path. Reading a directory fails
  // at "read", since opening one read-only succeeds.
  const std::vector<Case> cases = {
      {"mkdir over a file", drop(fs_.MakeDir(file)), "mkdir " + file + ": not a directory"},
      {"mkdir below a file", fs_.MakeDirAll(file + "/a/b"), "mkdir " + file + ": not a directory"},
      {"sync of a missing directory", fs_.SyncDir(missing),
       "fsync " + missing + ": no such file or directory"},
      {"list a file", drop(fs_.ListDir(file)), "open " + file + ": not a directory"},
      {"read a missing file", drop(fs_.ReadWhole(missing)),
       "open " + missing + ": no such file or directory"},
      {"read a directory", drop(fs_.ReadWhole(data_)), "read " + data_ + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  auto made = fs_.MakeDir(data_ + "/sub");
  ASSERT_TRUE(made);
  // The value tells whether the call made the directory: true the first time, false when it was
  // already there. Both count as success.
  EXPECT_TRUE(*made);
  made = fs_.MakeDir(data_ + "/sub");
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
}

}  // namespace
