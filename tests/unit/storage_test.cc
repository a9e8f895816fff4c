#include "storage/storage.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "logger/logger.h"
#include "logger/logger_testing.h"
#include "storage/durable_file.h"
#include "storage/version.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd.valid()) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

std::string ReadFile(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string data;
  char buf[65536];
  ssize_t n;
  while (fd.valid() && (n = read(fd.get(), buf, sizeof buf)) > 0)
    data.append(buf, static_cast<size_t>(n));
  return data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// before, a NUL byte, then after.
std::string Nul(std::string_view before, std::string_view after) {
  std::string s(before);
  s.push_back('\0');
  s.append(after);
  return s;
}

// A name the store accepts (the tests use only such names).
storage::DocumentName N(std::string_view name) {
  auto made = storage::DocumentName::Make(name);
  EXPECT_TRUE(made) << name;
  return made ? *made : *storage::DocumentName::Make("invalid.md");
}

// Distinct bytes, so that a mix of two contents or a shifted copy shows.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Runs fn in a forked child whose logger writes to a pipe. The child's output is what the
// logger wrote followed by the text fn returns; its exit status is 0 when fn returns.
struct ChildResult {
  int exitCode = -1;
  std::string output;
};
ChildResult RunInChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    logger::Init();
    logger::SetOutputForTesting(fds[1], "/dev/stdout");
    const std::string text = fn();
    if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Permission checks do not apply to root, so a child that must meet them runs as nobody.
bool DropRoot() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// Every test runs in a fresh temporary working directory holding an empty "data", and uses
// the store as configured by default, "./data", so that error texts read as users see them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = umask(022);
    char tmpl[] = "/tmp/storage_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    oldCwd_ = fs::current_path();
    fs::current_path(root_);
    ASSERT_EQ(mkdir("data", 0755), 0);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(root_, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
    umask(oldMask_);
  }

  storage::Storage store_{"./data"};
  std::string root_;
  fs::path oldCwd_;
  mode_t oldMask_ = 0;
};

TEST_F(StoreTest, ListingSelectsDocumentsAndSortsByBytes) {
  for (const char* name : {"b.md", "a.md", "B.md", "a.md.md", "notes.MD", "md", ".md"})
    WriteFile(std::string("data/") + name, "x");
  ASSERT_EQ(mkdir("data/sub.md", 0755), 0);
  auto names = store_.ListFiles();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{".md", "B.md", "a.md", "a.md.md", "b.md"}));

  // Links are never directories for the test, whatever they point to; other kinds of entry
  // pass too; bytes above 0x7F sort after ASCII.
  ASSERT_EQ(symlink("sub.md", "data/link.md"), 0);
  ASSERT_EQ(symlink("nowhere", "data/dangling.md"), 0);
  ASSERT_EQ(mkfifo("data/pipe.md", 0644), 0);
  WriteFile("data/\xC3\xA9t\xC3\xA9.md", "x");
  WriteFile("data/.hidden.md", "x");
  WriteFile("data/x.mdx", "x");
  WriteFile("data/x.m", "x");
  names = store_.ListFiles();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden.md", ".md", "B.md", "a.md", "a.md.md",
                                              "b.md", "dangling.md", "link.md", "pipe.md",
                                              "\xC3\xA9t\xC3\xA9.md"}));
}

TEST_F(StoreTest, ListingOfEmptyAndLargeDirectories) {
  auto names = store_.ListFiles();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  WriteFile("data/readme.txt", "x");
  ASSERT_EQ(mkdir("data/dir.md", 0755), 0);
  names = store_.ListFiles();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());

  // More entries than one read of the directory returns.
  std::vector<std::string> want;
  const std::string longPart(100, 'n');
  for (int i = 2999; i >= 0; --i) {
    const std::string name = longPart + std::to_string(i) + ".md";
    WriteFile("data/" + name, "");
    WriteFile("data/" + name + ".txt", "");
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  names = store_.ListFiles();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, want);
}

TEST_F(StoreTest, ListingErrorsShowTheDirectoryAsConfigured) {
  WriteFile("plain", "x");
  const struct {
    const char* dataDir;
    const char* message;
    int cause;
  } cases[] = {
      {"./missing", "failed to read directory: open ./missing: no such file or directory", ENOENT},
      {"./missing//", "failed to read directory: open ./missing//: no such file or directory",
       ENOENT},
      {"./plain", "failed to read directory: open ./plain: not a directory", ENOTDIR},
      {"", "failed to read directory: open : no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    const auto names = storage::Storage(c.dataDir).ListFiles();
    ASSERT_FALSE(names) << c.dataDir;
    EXPECT_EQ(names.error().message(), c.message);
    EXPECT_EQ(names.error().cause(), c.cause) << c.dataDir;
  }
}

TEST_F(StoreTest, PermissionDenied) {
  // Root passes every permission check, so the child drops to nobody first.
  WriteFile("data/secret.md", "x", 0000);
  ASSERT_EQ(chmod("data", 0711), 0);
  const ChildResult r = RunInChild([this] {
    if (!DropRoot()) return std::string("cannot drop root");
    std::string out;
    const auto names = store_.ListFiles();
    out += (names ? "listed" : names.error().message()) + "\n";
    const auto content = store_.GetFile(N("secret.md"));
    out += (content ? "read" : content.error().message()) + "\n";
    const auto saved = store_.SaveFile(N("new.md"), "x");
    out += (saved ? "saved" : saved.error().message()) + "\n";
    const auto deleted = store_.DeleteFile(N("secret.md"));
    out += (deleted ? "deleted" : deleted.error().message()) + "\n";
    return out;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output,
            "failed to read directory: open ./data: permission denied\n"
            "failed to read file: open data/secret.md: permission denied\n"
            "failed to write file: open data/new.md: permission denied\n"
            "failed to delete file: remove data/secret.md: permission denied\n");
  EXPECT_TRUE(Exists("data/secret.md"));
  EXPECT_FALSE(Exists("data/new.md"));
}

// A data directory that only its documents may be written in: saves go in place without the
// journal, as they did before there was one.
TEST_F(StoreTest, SavesWhereTheStoresFolderCannotBeMade) {
  WriteFile("data/open.md", "old");
  ASSERT_EQ(chmod("data/open.md", 0666), 0);
  const ChildResult r = RunInChild([this] {
    if (!DropRoot()) return std::string("cannot drop root");
    const auto saved = store_.SaveFile(N("open.md"), "new");
    return saved ? std::string("saved") : saved.error().message();
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "saved");
  EXPECT_EQ(ReadFile("data/open.md"), "new");
  EXPECT_FALSE(Exists("data/.inkpot"));
}

TEST_F(StoreTest, GetFileReturnsTheBytes) {
  const std::string contents[] = {"", "x", std::string("nul\0bytes\xFF\xFE\r\n", 14),
                                  Pattern((1 << 20) + 3, 1)};
  for (const auto& content : contents) {
    WriteFile("data/doc.md", content);
    const auto got = store_.GetFile(N("doc.md"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content) << "size " << content.size();
  }
  // Reads to the end whatever size the file system reports (0 for this one).
  ASSERT_EQ(symlink("/proc/self/status", "data/proc.md"), 0);
  const auto proc = store_.GetFile(N("proc.md"));
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

TEST_F(StoreTest, GetFileErrors) {
  ASSERT_EQ(mkdir("data/dir.md", 0755), 0);
  WriteFile("data/a", "not this one");
  WriteFile("data/plain.md", "x");
  const struct {
    const char* dataDir;
    std::string name;
    std::string message;
    int cause;
  } cases[] = {
      {"./data", "gone.md", "file not found: gone.md", 0},
      {"./nodata", "a.md", "file not found: a.md", 0},
      {"./data", "dir.md", "failed to read file: read data/dir.md: is a directory", EISDIR},
      {"./data//", "dir.md", "failed to read file: read data/dir.md: is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    const auto got = storage::Storage(c.dataDir).GetFile(N(c.name));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().cause(), c.cause) << c.message;
  }
  const std::string abs = root_ + "/data/";
  const auto got = storage::Storage(abs).GetFile(N("dir.md"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to read file: read " + root_ + "/data/dir.md: is a directory");
}

// Names that are no single path element never reach the file system; each operation words the
// refusal as the system would have worded that name's failure, so clients see one form.
TEST_F(StoreTest, RefusedNamesAreWordedAsTheOperationsFailures) {
  WriteFile("data/a", "not this one");
  const std::string longName(256, 'n');
  const struct {
    std::string name;
    storage::Operation op;
    std::string message;
    int cause;
  } cases[] = {
      {"..", storage::Operation::kRead, "failed to read file: read .: is a directory", EISDIR},
      {".", storage::Operation::kRead, "failed to read file: read data: is a directory", EISDIR},
      // A NUL byte must not cut the name short (that would reach data/a).
      {Nul("a", ".md"), storage::Operation::kRead,
       Nul("failed to read file: open data/a", ".md: invalid argument"), EINVAL},
      {Nul("a", ".md"), storage::Operation::kSave,
       Nul("failed to write file: open data/a", ".md: invalid argument"), EINVAL},
      {Nul("a", ".md"), storage::Operation::kDelete,
       Nul("failed to delete file: remove data/a", ".md: invalid argument"), EINVAL},
      {"x/y.md", storage::Operation::kSave,
       "failed to write file: open data/x/y.md: invalid argument", EINVAL},
      {longName, storage::Operation::kSave,
       "failed to write file: open data/" + longName + ": file name too long", ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    const auto name = storage::DocumentName::Make(c.name);
    ASSERT_FALSE(name) << c.message;
    EXPECT_EQ(name.error().kind(), base::ErrorKind::kInvalid);
    const base::Error refused = store_.NameRefused(c.op, c.name, name.error());
    EXPECT_EQ(refused.message(), c.message);
    EXPECT_EQ(refused.cause(), c.cause) << c.message;
  }
  for (const std::string& ok :
       {std::string(255, 'n'), std::string("my notes.md"), std::string(".md"), std::string("...")})
    EXPECT_TRUE(storage::DocumentName::Make(ok)) << ok;
  EXPECT_EQ(ReadFile("data/a"), "not this one");
}

TEST_F(StoreTest, SaveFileCreatesAndRewritesInPlace) {
  ASSERT_TRUE(store_.SaveFile(N("new.md"), "hello"));
  EXPECT_EQ(ReadFile("data/new.md"), "hello");
  EXPECT_EQ(Stat("data/new.md").st_mode & 07777, 0644u);

  // Rewriting keeps the file (inode and mode), whatever the sizes.
  ASSERT_EQ(chmod("data/new.md", 0600), 0);
  const ino_t inode = Stat("data/new.md").st_ino;
  for (const std::string& content :
       {Pattern(100000, 2), std::string("short"), Pattern(300000, 3), std::string()}) {
    ASSERT_TRUE(store_.SaveFile(N("new.md"), content));
    EXPECT_EQ(ReadFile("data/new.md"), content) << "size " << content.size();
    EXPECT_EQ(Stat("data/new.md").st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(Stat("data/new.md").st_ino, inode);
    EXPECT_EQ(Stat("data/new.md").st_mode & 07777, 0600u);
  }

  // An empty content makes an empty file; new files follow the umask.
  umask(027);
  ASSERT_TRUE(store_.SaveFile(N("empty.md"), ""));
  EXPECT_EQ(Stat("data/empty.md").st_size, 0);
  EXPECT_EQ(Stat("data/empty.md").st_mode & 07777, 0640u);
}

TEST_F(StoreTest, SaveFileFollowsSymbolicLinks) {
  WriteFile("data/target.md", "old");
  ASSERT_EQ(symlink("target.md", "data/link.md"), 0);
  ASSERT_TRUE(store_.SaveFile(N("link.md"), "new"));
  EXPECT_EQ(ReadFile("data/target.md"), "new");
  EXPECT_TRUE(S_ISLNK(Stat("data/link.md").st_mode));

  ASSERT_EQ(symlink("made.md", "data/dangling.md"), 0);
  ASSERT_TRUE(store_.SaveFile(N("dangling.md"), "made"));
  EXPECT_EQ(ReadFile("data/made.md"), "made");
}

TEST_F(StoreTest, SaveFileErrors) {
  ASSERT_EQ(mkdir("data/dir.md", 0755), 0);
  const struct {
    const char* dataDir;
    std::string name;
    std::string message;
    int cause;
  } cases[] = {
      {"./nodata", "a.md", "failed to write file: open nodata/a.md: no such file or directory",
       ENOENT},
      {"./data", "dir.md", "failed to write file: open data/dir.md: is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    const auto saved = storage::Storage(c.dataDir).SaveFile(N(c.name), "content");
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(), c.message);
    EXPECT_EQ(saved.error().cause(), c.cause) << c.message;
  }
  EXPECT_FALSE(Exists("data/a"));
  EXPECT_FALSE(Exists("nodata"));
}

TEST_F(StoreTest, DeleteFile) {
  WriteFile("data/doc.md", "x");
  WriteFile("data/target.md", "x");
  ASSERT_EQ(symlink("target.md", "data/link.md"), 0);
  ASSERT_EQ(mkdir("data/empty.md", 0755), 0);
  ASSERT_EQ(mkdir("data/old.md", 0755), 0);
  WriteFile("data/old.md/inner", "x");
  WriteFile("data/a", "x");
  const struct {
    const char* dataDir;
    std::string name;
    std::string message;  // empty: deleted
    int cause;
  } cases[] = {
      {"./data", "doc.md", "", 0},
      {"./data", "link.md", "", 0},
      {"./data", "empty.md", "", 0},
      {"./data", "doc.md", "file not found: doc.md", 0},
      {"./data", "missing.md", "file not found: missing.md", 0},
      {"./nodata", "a.md", "file not found: a.md", 0},
      {"./data", "old.md", "failed to delete file: remove data/old.md: directory not empty",
       ENOTEMPTY},
  };
  for (const auto& c : cases) {
    const auto deleted = storage::Storage(c.dataDir).DeleteFile(N(c.name));
    if (c.message.empty()) {
      EXPECT_TRUE(deleted) << c.name << ": " << deleted.error().message();
      EXPECT_FALSE(Exists("data/" + c.name));
    } else {
      ASSERT_FALSE(deleted) << c.name;
      EXPECT_EQ(deleted.error().message(), c.message);
      EXPECT_EQ(deleted.error().cause(), c.cause) << c.message;
    }
  }
  EXPECT_EQ(ReadFile("data/target.md"), "x");  // the link went, not its target
  EXPECT_TRUE(Exists("data/old.md/inner"));
  EXPECT_TRUE(Exists("data/a"));
}

TEST_F(StoreTest, DeleteReportsTheUnlinkReasonWhenTheNameIsNoDirectory) {
  // A file with another mounted over it cannot be unlinked (EBUSY), and rmdir then says
  // ENOTDIR: the first reason is the one that explains the failure.
  WriteFile("data/busy.md", "x");
  WriteFile("other", "y");
  if (mount("other", "data/busy.md", nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here (" << std::strerror(errno)
                 << "); the choice between the unlink and rmdir reasons is not tested";
  }
  const auto deleted = store_.DeleteFile(N("busy.md"));
  umount2("data/busy.md", MNT_DETACH);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "failed to delete file: remove data/busy.md: device or resource busy");
  EXPECT_EQ(deleted.error().cause(), EBUSY);
}

TEST_F(StoreTest, NewStorageMakesTheDirectoryWithItsParents) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_EQ(symlink("real", "link"), 0);
  const char* const dirs[] = {"./data", "data/", "link", "deep/er/est", "x/../y/", "./z//w"};
  // In a child: a store that fails here would end the process.
  const ChildResult r = RunInChild([&] {
    std::string out;
    for (const char* dir : dirs) {
      const auto store = storage::NewStorage(dir);
      out += store->dataDir() + "\n";
    }
    return out;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "./data\ndata/\nlink\ndeep/er/est\nx/../y/\n./z//w\n");
  for (const char* dir : dirs) {
    struct stat st {};
    ASSERT_EQ(stat(dir, &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  }
  for (const char* dir : {"deep", "deep/er", "deep/er/est", "x", "y", "z", "z/w"})
    EXPECT_EQ(Stat(dir).st_mode & 07777, 0755u) << dir;
  EXPECT_TRUE(S_ISLNK(Stat("link").st_mode));
}

TEST_F(StoreTest, NewStorageFailureIsFatal) {
  WriteFile("plain", "x");
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  ASSERT_EQ(mkdir("ro", 0555), 0);
  const struct {
    const char* dataDir;
    bool asNobody;
    const char* reason;  // the system error text in the fatal message
  } cases[] = {
      {"./plain", false, "mkdir ./plain: not a directory"},
      {"", false, "mkdir : no such file or directory"},
      {"plain/sub/data", false, "mkdir plain: not a directory"},
      {"dangling", false, "mkdir dangling: file exists"},
      {"ro/new/data", true, "mkdir ro/new: permission denied"},
  };
  for (const auto& c : cases) {
    const ChildResult r = RunInChild([&] {
      if (c.asNobody && !DropRoot()) return std::string("cannot drop root");
      storage::NewStorage(c.dataDir);
      return std::string("returned");
    });
    EXPECT_EQ(r.exitCode, 1) << c.dataDir;
    const std::string prefix =
        std::string(R"({"level":"fatal","msg":"Failed to create data directory: )") + c.reason +
        R"(","time":")";
    EXPECT_EQ(r.output.substr(0, prefix.size()), prefix) << r.output;
    EXPECT_EQ(r.output.size(), prefix.size() + 22) << r.output;  // the time, "} and a newline
  }
  EXPECT_FALSE(Exists("ro/new"));
}

// A small file system of its own, so that it can be filled.
class FullDiskTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(mkdir("disk", 0755), 0);
    if (mount("tmpfs", "disk", "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "); the full-disk behaviour of saves is not tested";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2((root_ + "/disk").c_str(), MNT_DETACH);
    StoreTest::TearDown();
  }

  // Writes a filler file until the file system is full.
  void Fill() {
    base::UniqueFd fd(open("disk/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    const std::string chunk(4096, 'f');
    while (write(fd.get(), chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  // Writes a filler file until at most leave bytes are free (a page less at worst).
  void FillLeaving(uint64_t leave) {
    base::UniqueFd fd(open("disk/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    const std::string chunk(4096, 'f');
    while (FreeBytes() > leave) ASSERT_GT(write(fd.get(), chunk.data(), chunk.size()), 0);
  }
  static uint64_t FreeBytes() {
    struct statfs fs {};
    EXPECT_EQ(statfs("disk", &fs), 0);
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  }

  bool mounted_ = false;
  storage::Storage disk_{"disk"};
};

TEST_F(FullDiskTest, FailedSaveKeepsTheOldContentAndLeavesNoNewFile) {
  const std::string old = Pattern(40000, 4);
  ASSERT_TRUE(disk_.SaveFile(N("old.md"), old));
  const ino_t inode = Stat("disk/old.md").st_ino;
  Fill();

  // A bigger version does not fit: the old bytes stay, exactly.
  auto saved = disk_.SaveFile(N("old.md"), Pattern(120000, 5));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "failed to write file: write disk/old.md: no space left on device");
  EXPECT_EQ(saved.error().cause(), ENOSPC);
  EXPECT_EQ(ReadFile("disk/old.md"), old);
  EXPECT_EQ(Stat("disk/old.md").st_ino, inode);

  // A version that fits in the space the file already has is still saved in place.
  const std::string same = Pattern(40000, 6);
  ASSERT_TRUE(disk_.SaveFile(N("old.md"), same));
  EXPECT_EQ(ReadFile("disk/old.md"), same);

  // A copy for a large reply that finds no room fails the read rather than fall back to
  // holding the document in memory; in memory, below the limit, it is read as ever.
  const auto copied = disk_.ReadDocument(N("old.md"), 1000);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "failed to read file: read disk/old.md: no space left on device");
  // Not "missing": the document is there, to be read once there is space.
  EXPECT_EQ(copied.error().kind(), base::ErrorKind::kUnavailable);
  const auto inMemory = disk_.ReadDocument(N("old.md"), 1 << 20);
  ASSERT_TRUE(inMemory) << inMemory.error().message();
  EXPECT_EQ(inMemory->bytes, same);

  // A new document that does not fit is not left behind.
  saved = disk_.SaveFile(N("new.md"), Pattern(60000, 7));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "failed to write file: write disk/new.md: no space left on device");
  EXPECT_FALSE(Exists("disk/new.md"));
  const auto names = disk_.ListFiles();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"old.md"});
}

TEST_F(StoreTest, ReadsNeverSeeAHalfWrittenSave) {
  const std::string a = Pattern(200000, 8), b = Pattern(50000, 9);
  ASSERT_TRUE(store_.SaveFile(N("doc.md"), a));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto got = store_.GetFile(N("doc.md"));
        if (!got || (*got != a && *got != b)) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Two writers of the same document, so saves also overlap each other.
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        if (!store_.SaveFile(N("doc.md"), (i + w) % 2 ? b : a)) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  const std::string last = ReadFile("data/doc.md");
  EXPECT_TRUE(last == a || last == b);
}

// The files in the journal directory; with live set, only entries of a save that has not
// finished (an entry file that stays for reuse is emptied, or its first 8 bytes zeroed).
std::vector<std::string> JournalEntries(bool live = true) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("data/.inkpot/journal", ec)) {
    const std::string head = ReadFile(e.path().string()).substr(0, 8);
    if (!live || head.find_first_not_of('\0') != std::string::npos)
      names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each case stops a save in a child process right after one of its steps, as a kill -9 would
// (the child ends with _exit, nothing is cleaned up), and may damage what it left; a fresh
// NewStorage must then show the document wholly old or wholly new, and no entry left.
TEST_F(StoreTest, StartupFinishesSavesCutShortAtEveryStep) {
  using storage::SaveStep;
  const std::string old = Pattern(300000, 11), fresh = Pattern(200000, 12);
  enum Damage { kNone, kHalfInPlace, kTruncateEntry, kFlipEntryByte };
  const struct {
    const char* what;
    bool existed;
    SaveStep step;
    Damage damage;
    bool recovered;
  } cases[] = {
      {"journal written, document untouched", true, SaveStep::kJournalWritten, kNone, true},
      {"in-place write half done", true, SaveStep::kJournalWritten, kHalfInPlace, true},
      {"written in place, not synced", true, SaveStep::kWrittenInPlace, kNone, true},
      {"synced, journal not yet removed", true, SaveStep::kSynced, kNone, true},
      {"new name, journal written", false, SaveStep::kJournalWritten, kNone, true},
      {"new name, half written", false, SaveStep::kJournalWritten, kHalfInPlace, true},
      {"torn journal entry", true, SaveStep::kJournalWritten, kTruncateEntry, false},
      {"damaged journal entry", true, SaveStep::kJournalWritten, kFlipEntryByte, false},
  };
  for (const auto& c : cases) {
    fs::remove_all("data");
    ASSERT_EQ(mkdir("data", 0755), 0);
    if (c.existed) WriteFile("data/doc.md", old);
    const ino_t inode = c.existed ? Stat("data/doc.md").st_ino : 0;
    const ChildResult crashed = RunInChild([&]() -> std::string {
      storage::SaveOptions stop;
      stop.afterStep = [&](SaveStep step, int fd) {
        if (step != c.step) return;
        if (c.damage == kHalfInPlace) {
          if (pwrite(fd, fresh.data(), fresh.size() / 2, 0) < 0) _exit(4);
        }
        _exit(0);
      };
      (void)store_.SaveFile(N("doc.md"), fresh, stop);
      return "the save ran to its end";
    });
    ASSERT_EQ(crashed.exitCode, 0) << c.what;
    ASSERT_EQ(crashed.output, "") << c.what;
    const auto left = JournalEntries();
    ASSERT_EQ(left.size(), 1u) << c.what;
    const std::string entry = "data/.inkpot/journal/" + left[0];
    EXPECT_FALSE(left[0].ends_with(".md")) << c.what;
    if (c.damage == kTruncateEntry) {
      ASSERT_EQ(truncate(entry.c_str(), 1000), 0);
    }
    if (c.damage == kFlipEntryByte) {
      base::UniqueFd fd(open(entry.c_str(), O_RDWR | O_CLOEXEC));
      char byte = 0;
      ASSERT_EQ(pread(fd.get(), &byte, 1, 5000), 1);
      byte = static_cast<char>(byte ^ 1);
      ASSERT_EQ(pwrite(fd.get(), &byte, 1, 5000), 1);
    }

    const ChildResult restarted = RunInChild([] {
      storage::NewStorage("./data");
      return std::string();
    });
    EXPECT_EQ(restarted.exitCode, 0) << c.what;
    const bool logged =
        restarted.output.find(R"("msg":"Recovered document: doc.md")") != std::string::npos;
    EXPECT_EQ(logged, c.recovered) << c.what << ": " << restarted.output;
    EXPECT_EQ(ReadFile("data/doc.md"), c.recovered ? fresh : old) << c.what;
    if (c.existed) {
      EXPECT_EQ(Stat("data/doc.md").st_ino, inode) << c.what;
    }
    EXPECT_EQ(JournalEntries(), std::vector<std::string>{}) << c.what;
  }
}

// A start-up beside a live save of another process leaves that save's entry alone: the entry
// is locked while its save runs, so it is neither replayed over the save nor dropped as torn.
TEST_F(StoreTest, StartupLeavesTheEntryOfALiveSaveAlone) {
  const std::string old = Pattern(100000, 15), fresh = Pattern(120000, 16);
  WriteFile("data/doc.md", old);
  int atStep[2], proceed[2];
  ASSERT_EQ(pipe(atStep), 0);
  ASSERT_EQ(pipe(proceed), 0);
  const pid_t saver = fork();
  if (saver == 0) {
    storage::SaveOptions pause;
    pause.afterStep = [&](storage::SaveStep step, int fd) {
      if (step != storage::SaveStep::kJournalWritten) return;
      // Half of it in place, as a save that is writing right now.
      if (pwrite(fd, fresh.data(), fresh.size() / 2, 0) < 0) _exit(4);
      char byte = 1;
      if (write(atStep[1], &byte, 1) != 1 || read(proceed[0], &byte, 1) != 1) _exit(5);
    };
    _exit(store_.SaveFile(N("doc.md"), fresh, pause) ? 0 : 6);
  }
  char byte = 0;
  ASSERT_EQ(read(atStep[0], &byte, 1), 1);
  const ChildResult started = RunInChild([] {
    storage::NewStorage("./data");
    return std::string();
  });
  EXPECT_EQ(started.output, "");
  EXPECT_EQ(JournalEntries().size(), 1u);
  ASSERT_EQ(write(proceed[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(saver, &status, 0), saver);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile("data/doc.md"), fresh);
  EXPECT_EQ(JournalEntries(), std::vector<std::string>{});
  for (const int fd : {atStep[0], atStep[1], proceed[0], proceed[1]}) close(fd);
}

// A new document is locked from the moment its name appears: a reader that opens it before
// the save has written anything waits for the save instead of reading it empty.
TEST_F(StoreTest, ANewDocumentIsLockedFromTheMomentItsNameAppears) {
  std::optional<int> tried;  // what a reader's try for the shared lock gave, then
  storage::SaveOptions probe;
  probe.afterStep = [&](storage::SaveStep step, int) {
    if (step != storage::SaveStep::kOpened) return;
    const base::UniqueFd reader(open("data/new.md", O_RDONLY | O_CLOEXEC));
    tried = reader.valid() ? storage::LockFile(reader.get(), /*exclusive=*/false, /*wait=*/false)
                           : errno;
  };
  ASSERT_TRUE(store_.SaveFile(N("new.md"), "content", probe));
  EXPECT_EQ(tried, EAGAIN);
  EXPECT_EQ(ReadFile("data/new.md"), "content");
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Stat("data/new.md").st_mode & 07777, 0644 & ~mask);
  EXPECT_EQ(Stat("data/new.md").st_nlink, 1u);
}

// A save that succeeds leaves no entry; a delete removes a stale entry first, so that a later
// start cannot bring the document back.
TEST_F(StoreTest, JournalEntriesDoNotOutliveTheirSave) {
  ASSERT_TRUE(store_.SaveFile(N("doc.md"), "first"));
  EXPECT_EQ(JournalEntries(), std::vector<std::string>{});
  // A stale entry, as a crash after the journal step leaves it.
  const ChildResult crashed = RunInChild([&]() -> std::string {
    storage::SaveOptions stop;
    stop.afterStep = [](storage::SaveStep step, int) {
      if (step == storage::SaveStep::kSynced) _exit(0);
    };
    (void)store_.SaveFile(N("doc.md"), "second", stop);
    return "the save ran to its end";
  });
  ASSERT_EQ(crashed.output, "");
  ASSERT_EQ(JournalEntries().size(), 1u);
  ASSERT_TRUE(store_.DeleteFile(N("doc.md")));
  EXPECT_EQ(JournalEntries(/*live=*/false), std::vector<std::string>{});
  const ChildResult restarted = RunInChild([] {
    storage::NewStorage("./data");
    return std::string();
  });
  EXPECT_EQ(restarted.output, "");
  EXPECT_FALSE(Exists("data/doc.md"));
}

// Documents open non-blocking: a pipe in the data directory never holds an operation up.
TEST_F(StoreTest, PipesNeverBlock) {
  ASSERT_EQ(mkfifo("data/pipe.md", 0644), 0);
  const auto empty = store_.GetFile(N("pipe.md"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");

  auto saved = store_.SaveFile(N("pipe.md"), "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "failed to write file: open data/pipe.md: no such device or address");

  // A reader that never reads: the save fills the pipe and fails rather than wait.
  const base::UniqueFd reader(open("data/pipe.md", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  saved = store_.SaveFile(N("pipe.md"), Pattern(1 << 20, 13));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "failed to write file: write data/pipe.md: resource temporarily unavailable");
  EXPECT_EQ(saved.error().cause(), EAGAIN);

  ASSERT_TRUE(store_.DeleteFile(N("pipe.md")));
  EXPECT_FALSE(Exists("data/pipe.md"));
}

// Large documents come as an unlinked copy taken under the lock; small ones in memory. The
// tag is always that of the bytes in hand.
TEST_F(StoreTest, ReadDocumentCopiesLargeDocumentsAside) {
  const std::string big = Pattern(3 << 20, 14);
  ASSERT_TRUE(store_.SaveFile(N("big.md"), big));
  auto content = store_.ReadDocument(N("big.md"), 1 << 20);
  ASSERT_TRUE(content) << content.error().message();
  ASSERT_TRUE(content->file.valid());
  EXPECT_EQ(content->size, big.size());
  ASSERT_TRUE(content->copiedState);
  EXPECT_EQ(content->copiedState->st_ino, Stat("data/big.md").st_ino);
  EXPECT_EQ(*store_.ContentTagOf(*content), storage::ContentTag(big));
  // The copy stays as it was when the document changes afterwards.
  const std::string sameSize = Pattern(3 << 20, 15);
  ASSERT_TRUE(store_.SaveFile(N("big.md"), sameSize));
  std::string copy(big.size(), '\0');
  ASSERT_EQ(pread(content->file.get(), copy.data(), copy.size(), 0),
            static_cast<ssize_t>(copy.size()));
  EXPECT_EQ(copy, big);
  EXPECT_EQ(*store_.ContentTagOf(*content), storage::ContentTag(big));
  struct stat st {};
  ASSERT_EQ(fstat(content->file.get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);

  // Rewritten at the same size: the new bytes' tag, whatever was remembered of the old.
  content = store_.ReadDocument(N("big.md"), 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_EQ(*store_.ContentTagOf(*content), storage::ContentTag(sameSize));

  ASSERT_TRUE(store_.SaveFile(N("big.md"), "changed"));
  content = store_.ReadDocument(N("big.md"), 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_FALSE(content->file.valid());
  EXPECT_EQ(content->bytes, "changed");
  EXPECT_EQ(*store_.ContentTagOf(*content), storage::ContentTag("changed"));
}

// A large reply's read as the files API makes it: the content, then its tag.
struct LargeRead {
  base::UniqueFd file;
  ino_t copy = 0;  // the copy's inode: equal for two reads that share one kept copy
  std::string bytes;
  std::string tag;
};
LargeRead ReadLarge(const storage::Storage& store, std::string_view name) {
  LargeRead out;
  auto content = store.ReadDocument(N(name), 1 << 20);
  EXPECT_TRUE(content) << content.error().message();
  if (!content) return out;
  EXPECT_TRUE(content->file.valid());
  auto tag = store.ContentTagOf(*content);
  EXPECT_TRUE(tag) << tag.error().message();
  if (tag) out.tag = *tag;
  struct stat st {};
  EXPECT_EQ(fstat(content->file.get(), &st), 0);
  out.copy = st.st_ino;
  out.bytes.resize(content->size);
  EXPECT_EQ(pread(content->file.get(), out.bytes.data(), out.bytes.size(), 0),
            static_cast<ssize_t>(out.bytes.size()));
  out.file = std::move(content->file);
  return out;
}

// A wall clock an hour ahead, so that every state the tests make counts as settled.
void SettleEverything(const storage::Storage& store) {
  store.snapshots().setClockForTest([] {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += 3600;
    return t;
  });
}

// Reads of a large document in a settled state share one kept copy and its tag, for as long
// as the document stays in that state; a copy that a reply holds stays as it was.
TEST_F(StoreTest, AKeptCopyServesOnlyTheStateItWasTakenIn) {
  const std::string big = Pattern(3 << 20, 20), other = Pattern(3 << 20, 21);
  const struct {
    const char* what;
    std::function<void(storage::Storage&)> change;
  } cases[] = {
      {"a save through the store",
       [&](storage::Storage& s) {
         ASSERT_TRUE(s.SaveFile(N("big.md"), other));
         EXPECT_EQ(s.snapshots().keptBytes(), 0u);  // let go at once, not when next read
       }},
      {"a same-size write by a program that takes no lock and keeps the times",
       [&](storage::Storage&) {
         const struct stat before = Stat("data/big.md");
         base::UniqueFd fd(open("data/big.md", O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(pwrite(fd.get(), other.data(), other.size(), 0),
                   static_cast<ssize_t>(other.size()));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(futimens(fd.get(), times), 0);
       }},
      {"another file renamed over the name",
       [&](storage::Storage&) {
         const struct stat before = Stat("data/big.md");
         WriteFile("data/next.tmp", other);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, "data/next.tmp", times, 0), 0);
         ASSERT_EQ(rename("data/next.tmp", "data/big.md"), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storage::Storage store("./data");
    SettleEverything(store);
    ASSERT_TRUE(store.SaveFile(N("big.md"), big));
    const LargeRead first = ReadLarge(store, "big.md");
    const LargeRead second = ReadLarge(store, "big.md");
    EXPECT_EQ(second.copy, first.copy);
    EXPECT_EQ(second.bytes, big);
    EXPECT_EQ(second.tag, storage::ContentTag(big));
    EXPECT_EQ(store.snapshots().keptBytes(), big.size());

    c.change(store);
    const LargeRead after = ReadLarge(store, "big.md");
    EXPECT_NE(after.copy, first.copy);
    EXPECT_EQ(after.bytes, other);
    EXPECT_EQ(after.tag, storage::ContentTag(other));
    // The replies that began before the change still send what they began with.
    std::string held(big.size(), '\0');
    ASSERT_EQ(pread(first.file.get(), held.data(), held.size(), 0),
              static_cast<ssize_t>(held.size()));
    EXPECT_EQ(held, big);
  }
}

// Readers that miss one state at once wait for the first one's copy instead of each making
// one of their own.
TEST_F(StoreTest, ReadersOfOneStateShareTheCopyOfTheFirst) {
  SettleEverything(store_);
  const std::string big = Pattern(3 << 20, 25);
  ASSERT_TRUE(store_.SaveFile(N("big.md"), big));
  auto first = store_.ReadDocument(N("big.md"), 1 << 20);
  ASSERT_TRUE(first) << first.error().message();
  struct stat copy {};
  ASSERT_EQ(fstat(first->file.get(), &copy), 0);
  LargeRead second;
  std::thread reader([&] { second = ReadLarge(store_, "big.md"); });
  // Time for the second reader to come to its wait; had it copied meanwhile, its copy
  // would be its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(store_.ContentTagOf(*first));
  first = base::Error("done");  // the first reader's turn ends with its content
  reader.join();
  EXPECT_EQ(second.copy, copy.st_ino);
  EXPECT_EQ(second.bytes, big);
  EXPECT_EQ(second.tag, storage::ContentTag(big));
}

// A state stamped within the settle interval could be followed by a same-size write that
// keeps every time stamp: its copy serves only the read that made it.
TEST_F(StoreTest, ACopyOfAFreshlyChangedDocumentIsNotKept) {
  const std::string big = Pattern(2 << 20, 22);
  ASSERT_TRUE(store_.SaveFile(N("big.md"), big));
  const LargeRead first = ReadLarge(store_, "big.md");
  const LargeRead second = ReadLarge(store_, "big.md");
  EXPECT_NE(second.copy, first.copy);
  EXPECT_EQ(second.bytes, big);
  EXPECT_EQ(second.tag, storage::ContentTag(big));
  EXPECT_EQ(store_.snapshots().keptBytes(), 0u);
}

// Readers share kept copies while saves alternate two contents of one size: every read is
// one version whole, under that version's tag.
TEST_F(StoreTest, ReadsOfAKeptCopyBesideSavesMatchTheirTags) {
  SettleEverything(store_);
  const std::string a = Pattern(2 << 20, 23), b = Pattern(2 << 20, 24);
  const std::string tagA = storage::ContentTag(a), tagB = storage::ContentTag(b);
  ASSERT_TRUE(store_.SaveFile(N("big.md"), a));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const LargeRead r = ReadLarge(store_, "big.md");
        const bool whole = (r.bytes == a && r.tag == tagA) || (r.bytes == b && r.tag == tagB);
        if (!whole) ++bad;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store_.SaveFile(N("big.md"), i % 2 == 0 ? b : a));
  while (reads < 40) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// Kept copies are the first thing to go when a save may need their space.
TEST_F(FullDiskTest, KeptCopiesGiveWayToASave) {
  SettleEverything(disk_);
  const std::string a = Pattern(20000, 12), c = Pattern(8000, 13);
  ASSERT_TRUE(disk_.SaveFile(N("a.md"), a));
  {
    auto kept = disk_.ReadDocument(N("a.md"), 1000);
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_TRUE(disk_.ContentTagOf(*kept));
  }
  ASSERT_EQ(disk_.snapshots().keptBytes(), a.size());
  Fill();
  ASSERT_TRUE(disk_.SaveFile(N("c.md"), c));
  EXPECT_EQ(ReadFile("disk/c.md"), c);
  EXPECT_EQ(disk_.snapshots().keptBytes(), 0u);
}

// Kept copies are the first thing to go when a copy finds no room: with their space the copy
// fits within a quarter of the free space, or, on a full disk, the read is refused as one
// to try again.
TEST_F(FullDiskTest, KeptCopiesGiveWayToACopyThatFindsNoRoom) {
  const struct {
    uint64_t leave;  // free bytes besides the kept copy's
    bool served;
  } cases[] = {{100000, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leave);
    storage::Storage disk("disk");
    SettleEverything(disk);
    const std::string a = Pattern(20000, 10), b = Pattern(20000, 11);
    ASSERT_TRUE(disk.SaveFile(N("a.md"), a));
    ASSERT_TRUE(disk.SaveFile(N("b.md"), b));
    {
      auto kept = disk.ReadDocument(N("a.md"), 1000);
      ASSERT_TRUE(kept) << kept.error().message();
      ASSERT_TRUE(disk.ContentTagOf(*kept));
    }
    ASSERT_EQ(disk.snapshots().keptBytes(), a.size());
    FillLeaving(c.leave);
    auto other = disk.ReadDocument(N("b.md"), 1000);
    EXPECT_EQ(disk.snapshots().keptBytes(), 0u);
    if (c.served) {
      ASSERT_TRUE(other) << other.error().message();
      std::string bytes(b.size(), '\0');
      ASSERT_EQ(pread(other->file.get(), bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(bytes, b);
    } else {
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().message(),
                "failed to read file: read disk/b.md: no space left on device");
      EXPECT_EQ(other.error().kind(), base::ErrorKind::kUnavailable);
    }
    ASSERT_EQ(unlink("disk/filler"), 0);
  }
}

// A copy that a reader still holds counts against the bound until the reader lets go of it:
// past the bound a read is refused as one to try again, and served once a reader ends.
TEST_F(FullDiskTest, CopiesThatReadersHoldCountUntilTheyEnd) {
  const std::string a = Pattern(20000, 14);
  ASSERT_TRUE(disk_.SaveFile(N("a.md"), a));
  const uint64_t freeBefore = FreeBytes();
  std::vector<storage::DocumentContent> held;
  base::Result<storage::DocumentContent> read = base::Error("not read");
  // Bounded against a fault that never refuses: the disk holds about a dozen copies.
  while (held.size() < 20) {
    read = disk_.ReadDocument(N("a.md"), 1000);
    if (!read) break;
    ASSERT_TRUE(read->file.valid());
    held.push_back(std::move(read).value());
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "failed to read file: copy disk/a.md: too many large replies in progress");
  EXPECT_EQ(read.error().kind(), base::ErrorKind::kUnavailable);
  ASSERT_FALSE(held.empty());
  EXPECT_LE(held.size() * a.size(), freeBefore / 4);

  held.pop_back();
  const auto again = disk_.ReadDocument(N("a.md"), 1000);
  ASSERT_TRUE(again) << again.error().message();
  std::string bytes(a.size(), '\0');
  ASSERT_EQ(pread(again->file.get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(bytes, a);
}

// Whether any page of the file is in memory.
bool AnyPageResident(int fd, size_t size) {
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return true;
  std::vector<unsigned char> pages((size + 4095) / 4096);
  const bool ok = mincore(map, size, pages.data()) == 0;
  munmap(map, size);
  return !ok || std::any_of(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; });
}

// The bytes of a read without blocking (no cache), checking that its tag is theirs.
std::optional<std::string> FastRead(const storage::Storage& store, std::string_view name,
                                    size_t limit) {
  const auto doc = store.ReadWithoutBlocking(N(name), limit);
  if (!doc) return std::nullopt;
  EXPECT_EQ(doc->tag, storage::ContentTag(doc->bytes)) << name;
  return doc->bytes;
}

// What cannot be read at once is left to ReadDocument: anything but a small regular file that
// no save holds.
TEST_F(StoreTest, ReadWithoutBlockingLeavesAnythingThatMightWaitToReadDocument) {
  const std::string small = Pattern(4096, 15);
  WriteFile("data/small.md", small);
  WriteFile("data/empty.md", "");
  WriteFile("data/large.md", Pattern(4097, 16));
  ASSERT_EQ(mkfifo("data/pipe.md", 0644), 0);
  ASSERT_EQ(mkdir("data/dir.md", 0755), 0);
  ASSERT_EQ(symlink("small.md", "data/link.md"), 0);
  // Following a link whose access time is due for an update cannot be done from the cache
  // alone, so the first read of a fresh link goes the waiting way (and updates the time); set
  // it ahead so this one is read as a link the server has followed before.
  const timespec times[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, "data/link.md", times, AT_SYMLINK_NOFOLLOW), 0);
  const struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"small.md", small},          {"empty.md", ""},          {"link.md", small},
      {"large.md", std::nullopt},   {"pipe.md", std::nullopt}, {"dir.md", std::nullopt},
      {"missing.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FastRead(store_, c.name, 4096), c.want) << c.name;

  // A save's lock is never waited for here (OFD locks conflict between descriptors of one
  // process as between processes).
  const base::UniqueFd saving(open("data/small.md", O_RDWR | O_CLOEXEC));
  ASSERT_EQ(storage::LockFile(saving.get(), /*exclusive=*/true, /*wait=*/false), 0);
  EXPECT_EQ(FastRead(store_, "small.md", 4096), std::nullopt);
  // Other readers do not stand in the way.
  ASSERT_EQ(storage::LockFile(saving.get(), /*exclusive=*/false, /*wait=*/false), 0);
  EXPECT_EQ(FastRead(store_, "small.md", 4096), small);
}

// A save that waits for the lock goes before the readers that come after it; shared locks
// alone would let each new reader in ahead of it, and readers in close succession would hold it
// off for ever.
TEST_F(StoreTest, ReadersThatComeAfterAWaitingSaveReadWhatItSaves) {
  ASSERT_TRUE(store_.SaveFile(N("doc.md"), "old"));
  // Another reader holds the shared lock, so the save has to wait.
  base::UniqueFd held(open("data/doc.md", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(storage::LockFile(held.get(), /*exclusive=*/false, /*wait=*/false), 0);
  std::thread save([&] { EXPECT_TRUE(store_.SaveFile(N("doc.md"), "new")); });
  // Until the save is under way, the fast read still gets the old bytes.
  for (int i = 0; i < 500 && store_.ReadWithoutBlocking(N("doc.md"), 4096); ++i) usleep(10000);
  EXPECT_EQ(FastRead(store_, "doc.md", 4096), std::nullopt);

  std::atomic<bool> done{false};
  std::string read;
  std::thread reader([&] {
    auto bytes = store_.GetFile(N("doc.md"));
    read = bytes ? *bytes : bytes.error().message();
    done = true;
  });
  // Time for a reader let in ahead of the save to finish (it would read "old").
  for (int i = 0; i < 20 && !done; ++i) usleep(10000);
  held.reset();  // lets the save in
  save.join();
  reader.join();
  EXPECT_EQ(read, "new");
}

// Pages that would have to come from the disk are not waited for either.
TEST_F(StoreTest, ReadWithoutBlockingLeavesPagesOnTheDiskToReadDocument) {
  struct statfs fsInfo {};
  ASSERT_EQ(statfs("data", &fsInfo), 0);
  if (fsInfo.f_type == 0x01021994 /* tmpfs: its pages never leave memory */)
    GTEST_SKIP() << "the data directory is on tmpfs";
  const std::string content = Pattern(16 << 10, 17);
  WriteFile("data/cold.md", content);
  {
    const base::UniqueFd fd(open("data/cold.md", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(fdatasync(fd.get()), 0);  // clean pages can be dropped
    // Dropping is advice: pages still under writeback stay, so ask until they are gone.
    bool dropped = false;
    for (int i = 0; i < 50 && !dropped; ++i) {
      ASSERT_EQ(posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
      dropped = !AnyPageResident(fd.get(), content.size());
      if (!dropped) usleep(10000);
    }
    if (!dropped) GTEST_SKIP() << "the kernel kept the file's pages in memory";
  }
  EXPECT_EQ(FastRead(store_, "cold.md", 64 << 10), std::nullopt);
  const auto read = store_.GetFile(N("cold.md"));  // brings the pages back
  ASSERT_TRUE(read);
  EXPECT_EQ(FastRead(store_, "cold.md", 64 << 10), content);
}

// The check runs under the lock before anything is written; its refusal comes back as it is,
// and a name that the refused save would have created is not left behind.
TEST_F(StoreTest, SaveCheckSeesTheCurrentDocumentAndCanRefuse) {
  ASSERT_TRUE(store_.SaveFile(N("doc.md"), "old"));
  std::string seen;
  storage::SaveOptions refuse;
  refuse.check = [&](const storage::CurrentDocument& current) -> base::Result<void> {
    auto bytes = current.read();
    seen = current.exists() ? (bytes ? *bytes : "unreadable") : "absent";
    return base::Error(base::ErrorKind::kConflict, "precondition failed");
  };
  auto saved = store_.SaveFile(N("doc.md"), "new", refuse);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "precondition failed");
  EXPECT_EQ(saved.error().kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(ReadFile("data/doc.md"), "old");

  saved = store_.SaveFile(N("fresh.md"), "new", refuse);
  ASSERT_FALSE(saved);
  EXPECT_EQ(seen, "absent");
  EXPECT_FALSE(Exists("data/fresh.md"));
  EXPECT_EQ(JournalEntries(), std::vector<std::string>{});
}

TEST_F(StoreTest, WaitForSavesWaitsForRunningSavesAndAdmitsNoNewOnes) {
  // WaitForSaves closes the store for good, so all of it happens in a child. A save whose
  // check waits for the test stays in progress for as long as the test wants.
  const ChildResult r = RunInChild([this]() -> std::string {
    std::mutex mu;
    std::condition_variable cv;
    bool inCheck = false, release = false;
    storage::SaveOptions hold;
    hold.check = [&](const storage::CurrentDocument&) -> base::Result<void> {
      std::unique_lock lock(mu);
      inCheck = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return {};
    };
    const std::string content = Pattern(1 << 20, 10);
    std::thread running([&] { (void)store_.SaveFile(N("held.md"), content, hold); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return inCheck; });
    }
    std::string out = storage::WaitForSaves(std::chrono::milliseconds(100)) ? "done" : "running";
    std::atomic<bool> late{false};
    std::thread blocked([&] {
      late = true;
      (void)store_.SaveFile(N("late.md"), "x");
    });
    blocked.detach();
    std::thread releaser([&] {
      while (!late) std::this_thread::yield();
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    });
    out += storage::WaitForSaves(std::chrono::seconds(30)) ? " done" : " running";
    running.join();
    releaser.join();
    out += ReadFile("data/held.md") == content ? " whole" : " cut";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out += Exists("data/late.md") ? " late-saved" : " late-held";
    return out;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "running done whole late-held");
}

// The documents of one batch as the tests below start them.
struct BatchFixture {
  std::string a = Pattern(70000, 21), b = Pattern(90000, 22), c = Pattern(500, 23);
  std::string newB = Pattern(60000, 31), newC = Pattern(120000, 32), newD = Pattern(80000, 33);
  // a.md is renamed to d.md and rewritten; b.md and c.md are rewritten.
  std::vector<storage::BatchWrite> writes() const {
    return {{N("c.md"), newC}, {N("d.md"), newD}, {N("b.md"), newB}};
  }
  storage::BatchRename rename() const { return {N("a.md"), N("d.md")}; }
};

// Each case stops a batch in a child process right after one of its steps, as a kill -9
// would, then starts the store again: every document is all old or all new, the renamed file
// keeps its inode, and no entry is left.
TEST_F(StoreTest, StartupFinishesABatchCutShortAtEveryStep) {
  using storage::BatchStep;
  const BatchFixture f;
  enum Damage { kNone, kTruncateEntry, kFlipEntryByte };
  const struct {
    const char* what;
    BatchStep step;
    int nth;  // stop at the nth time the step comes
    Damage damage;
    bool fresh;
  } cases[] = {
      {"locked, nothing written", BatchStep::kLocked, 1, kNone, false},
      {"journal written, nothing applied", BatchStep::kJournalWritten, 1, kNone, true},
      {"renamed, nothing written", BatchStep::kRenamed, 1, kNone, true},
      {"one document written", BatchStep::kWritten, 1, kNone, true},
      {"two documents written", BatchStep::kWritten, 2, kNone, true},
      {"synced, entry not yet removed", BatchStep::kSynced, 1, kNone, true},
      {"torn entry", BatchStep::kJournalWritten, 1, kTruncateEntry, false},
      {"damaged entry", BatchStep::kJournalWritten, 1, kFlipEntryByte, false},
  };
  for (const auto& c : cases) {
    fs::remove_all("data");
    ASSERT_EQ(mkdir("data", 0755), 0);
    WriteFile("data/a.md", f.a);
    WriteFile("data/b.md", f.b);
    WriteFile("data/c.md", f.c);
    const ino_t inode = Stat("data/a.md").st_ino;
    const ChildResult crashed = RunInChild([&]() -> std::string {
      storage::BatchOptions stop;
      int seen = 0;
      stop.afterStep = [&](BatchStep step) {
        if (step == c.step && ++seen == c.nth) _exit(0);
      };
      (void)store_.ApplyBatch(f.writes(), f.rename(), stop);
      return "the batch ran to its end";
    });
    ASSERT_EQ(crashed.exitCode, 0) << c.what;
    ASSERT_EQ(crashed.output, "") << c.what;
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("data/.inkpot/journal", ec))
      if (e.path().extension() == ".jbt") entries.push_back(e.path().string());
    if (c.step != BatchStep::kLocked) {
      ASSERT_EQ(entries.size(), 1u) << c.what;
    }
    if (c.damage == kTruncateEntry) {
      ASSERT_EQ(truncate(entries[0].c_str(), 100000), 0);
    }
    if (c.damage == kFlipEntryByte) {
      base::UniqueFd fd(open(entries[0].c_str(), O_RDWR | O_CLOEXEC));
      char byte = 0;
      ASSERT_EQ(pread(fd.get(), &byte, 1, 150000), 1);
      byte = static_cast<char>(byte ^ 1);
      ASSERT_EQ(pwrite(fd.get(), &byte, 1, 150000), 1);
    }

    const ChildResult restarted = RunInChild([] {
      storage::NewStorage("./data");
      return std::string();
    });
    EXPECT_EQ(restarted.exitCode, 0) << c.what;
    if (c.fresh) {
      EXPECT_FALSE(Exists("data/a.md")) << c.what;
      EXPECT_EQ(ReadFile("data/d.md"), f.newD) << c.what;
      EXPECT_EQ(Stat("data/d.md").st_ino, inode) << c.what;
      EXPECT_EQ(ReadFile("data/b.md"), f.newB) << c.what;
      EXPECT_EQ(ReadFile("data/c.md"), f.newC) << c.what;
      EXPECT_NE(restarted.output.find("Recovered batch: 3 documents, a.md renamed to d.md"),
                std::string::npos)
          << c.what << ": " << restarted.output;
    } else {
      EXPECT_FALSE(Exists("data/d.md")) << c.what;
      EXPECT_EQ(ReadFile("data/a.md"), f.a) << c.what;
      EXPECT_EQ(Stat("data/a.md").st_ino, inode) << c.what;
      EXPECT_EQ(ReadFile("data/b.md"), f.b) << c.what;
      EXPECT_EQ(ReadFile("data/c.md"), f.c) << c.what;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("data/.inkpot/journal", ec))
      if (e.path().filename().string().starts_with("batch-")) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << c.what;
  }
}

// A save cut short before a batch leaves its entry; the batch must not have it finished over
// its own content at the next start.
TEST_F(StoreTest, ABatchOutlivesAnOlderEntryOfItsDocument) {
  WriteFile("data/b.md", "old");
  const ChildResult crashed = RunInChild([&]() -> std::string {
    storage::SaveOptions stop;
    stop.afterStep = [](storage::SaveStep step, int) {
      if (step == storage::SaveStep::kJournalWritten) _exit(0);
    };
    (void)store_.SaveFile(N("b.md"), "single save", stop);
    return "the save ran to its end";
  });
  ASSERT_EQ(crashed.output, "");
  WriteFile("data/b.md", "old");  // as if the save had not been finished yet
  ASSERT_TRUE(store_.ApplyBatch({{N("b.md"), "batch"}}, std::nullopt));
  storage::NewStorage("./data");
  EXPECT_EQ(ReadFile("data/b.md"), "batch");
}

TEST_F(StoreTest, ABatchRefusedChangesNothing) {
  WriteFile("data/a.md", "a");
  WriteFile("data/b.md", "b");
  WriteFile("data/taken.md", "taken");
  ASSERT_EQ(symlink("b.md", "data/link.md"), 0);
  using base::ErrorKind;
  using storage::BatchRename;
  using storage::BatchWrite;
  const struct {
    const char* what;
    std::vector<BatchWrite> writes;
    std::optional<BatchRename> rename;
    ErrorKind kind;
  } cases[] = {
      {"target exists",
       {{N("b.md"), "new"}},
       BatchRename{N("a.md"), N("taken.md")},
       ErrorKind::kConflict},
      {"source missing",
       {{N("b.md"), "new"}},
       BatchRename{N("gone.md"), N("d.md")},
       ErrorKind::kNotFound},
      {"two names of one file",
       {{N("b.md"), "new"}, {N("link.md"), "new"}},
       std::nullopt,
       ErrorKind::kInvalid},
      {"a write of the source",
       {{N("a.md"), "new"}},
       BatchRename{N("a.md"), N("d.md")},
       ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    auto done = store_.ApplyBatch(c.writes, c.rename);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().kind(), c.kind) << c.what << ": " << done.error().message();
    EXPECT_EQ(ReadFile("data/a.md"), "a") << c.what;
    EXPECT_EQ(ReadFile("data/b.md"), "b") << c.what;
    EXPECT_EQ(ReadFile("data/taken.md"), "taken") << c.what;
    EXPECT_FALSE(Exists("data/d.md")) << c.what;
    EXPECT_FALSE(Exists("data/gone.md")) << c.what;
  }
  // A check that refuses ends the batch before anything is written.
  storage::BatchOptions refuse;
  refuse.check = [](storage::BatchWrite& w, const storage::CurrentDocument&) -> base::Result<bool> {
    if (w.name.str() == "b.md") return base::Error(ErrorKind::kConflict, "changed");
    return true;
  };
  EXPECT_FALSE(store_.ApplyBatch({{N("a.md"), "new"}, {N("b.md"), "new"}, {N("new.md"), "x"}},
                                 std::nullopt, refuse));
  EXPECT_EQ(ReadFile("data/a.md"), "a");
  EXPECT_FALSE(Exists("data/new.md"));
}

// Batches naming the same documents in opposite orders, and single saves beside them, never
// wait for each other in a circle, and a reader sees each document old or new.
TEST_F(StoreTest, BatchesAtOnceNeverDeadlock) {
  WriteFile("data/a.md", "start");
  WriteFile("data/b.md", "start");
  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string content = "batch " + std::to_string(t) + "/" + std::to_string(i);
        std::vector<storage::BatchWrite> writes = {{N("a.md"), content}, {N("b.md"), content}};
        if (t == 1) std::swap(writes[0], writes[1]);
        EXPECT_TRUE(store_.ApplyBatch(std::move(writes), std::nullopt));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(store_.SaveFile(N("b.md"), "single"));
  });
  std::thread reader([&] {
    while (!stop) {
      auto got = store_.GetFile(N("a.md"));
      if (!got || !(*got == "start" || got->starts_with("batch "))) torn = true;
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
}

}  // namespace
