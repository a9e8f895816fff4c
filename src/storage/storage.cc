#include "storage/storage.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "logger/logger.h"
#include "storage/document_cache.h"
#include "storage/document_lister.h"
#include "storage/durable_file.h"
#include "storage/journal.h"
#include "storage/version.h"

namespace storage {
namespace {

using base::RetryEintr;
using base::SysError;
using base::UniqueFd;

// A path with a NUL byte cannot be handed to the kernel: it would name a different file.
// Such paths fail as the system would fail an invalid argument.
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How long a reader waits for another reader's copy of the same state before it makes its
// own: a 64 MiB copy and its hash take tens of milliseconds.
constexpr std::chrono::seconds kCopyWait{2};

// How long a reader waits for other replies to let go of their copies when all copies hold
// as much disk as they may: long enough for replies in flight to end, short enough that the
// shared lock it holds meanwhile keeps a save of the document back only briefly.
constexpr std::chrono::seconds kSpaceWait{1};

// A name that keeps changing under a waiting lock (removed and made again each time) is given
// up on after this many tries rather than chased for ever.
constexpr int kLockTries = 16;

// Counts the saves and deletes in progress so that a stop signal can wait for them
// (WaitForSaves), and keeps new ones from starting once the process is stopping.
struct SaveGate {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  bool closed = false;
};

SaveGate& Gate() {
  static SaveGate* const gate = new SaveGate;
  return *gate;
}

// A new document made without a name, locked, then linked in under path: a file created
// under its name would stand empty and unlocked until the save locks it, and a reader that
// opened it then would answer an empty document. EEXIST when the name was made meanwhile;
// nullopt when this way fails otherwise (a file system without unnamed files, no /proc): the
// caller then creates the plain way, which also words any error as before.
std::optional<base::Result<UniqueFd>> CreateLocked(const FileSystem& fs, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  auto fd = fs.Open("open", dir, O_TMPFILE | O_RDWR | O_NONBLOCK, 0644);
  // Nobody else can have the file yet: the lock never waits.
  if (!fd || LockFile(fd->get(), /*exclusive=*/true, /*wait=*/false) != 0) return std::nullopt;
  const std::string self = "/proc/self/fd/" + std::to_string(fd->get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) return std::nullopt;
    return SysError("open", path, EEXIST);
  }
  return fd;
}

// Opens the document for writing without truncating it, creating it if missing; created says
// whether this call made the file. Regular files are opened for reading too, so that a save's
// check can read the current content; pipes and devices for writing only, so that a pipe
// without reader fails (ENXIO) instead of taking our own bytes.
base::Result<UniqueFd> OpenForSave(const FileSystem& fs, const std::string& path, bool& created) {
  created = false;
  struct stat pre {};
  const bool stream = !HasNul(path) && ::stat(path.c_str(), &pre) == 0 && !S_ISREG(pre.st_mode) &&
                      !S_ISDIR(pre.st_mode);
  const auto open = [&](int flags, mode_t mode = 0) {
    flags |= O_NONBLOCK;
    if (stream) return fs.Open("open", path, flags | O_WRONLY, mode);
    auto fd = fs.Open("open", path, flags | O_RDWR, mode);
    if (!fd && fd.error().cause() == EACCES) fd = fs.Open("open", path, flags | O_WRONLY, mode);
    return fd;
  };
  // Most saves replace a document, so the plain open comes first.
  auto fd = open(0);
  if (fd || fd.error().cause() != ENOENT) return fd;
  auto made = CreateLocked(fs, path);
  fd = made ? std::move(*made) : open(O_CREAT | O_EXCL, 0644);
  if (fd) {
    created = true;
    return fd;
  }
  if (fd.error().cause() != EEXIST) return fd;
  fd = open(0);
  // Made meanwhile and gone again, or a symbolic link to a missing file: create without
  // claiming it as ours.
  if (!fd && fd.error().cause() == ENOENT) fd = open(O_CREAT, 0644);
  return fd;
}

// A document opened for a save or delete, with its exclusive lock held.
struct LockedDocument {
  UniqueFd fd;
  struct stat st {};
  bool created = false;
};

// Takes the exclusive lock, then makes sure that the name still leads to the file locked: a
// delete may have removed it while we waited, and a save into the removed file would be lost.
base::Result<LockedDocument> LockForSave(const FileSystem& fs, const std::string& path,
                                         const SaveOptions* options = nullptr) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    LockedDocument doc;
    auto opened = OpenForSave(fs, path, doc.created);
    if (!opened) return opened.error();
    doc.fd = std::move(opened).value();
    if (options != nullptr && options->afterStep)
      options->afterStep(SaveStep::kOpened, doc.fd.get());
    if (const int err = LockFile(doc.fd.get(), /*exclusive=*/true, /*wait=*/true); err != 0)
      return SysError("lock", path, err);
    if (::fstat(doc.fd.get(), &doc.st) != 0) return SysError("open", path, errno);
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && SameFile(now, doc.st)) return doc;
  }
  return SysError("open", path, EAGAIN);
}

// Writes content over the open file in place. The space for the new content is reserved
// before any old byte is overwritten, so running out of space fails while the old content is
// still whole; the file keeps its inode, mode and owner, which a temporary file renamed over
// it would not. touched says whether old bytes may have been overwritten when it fails.
int WriteInPlace(int fd, const struct stat& st, std::string_view content, bool& touched) {
  touched = false;
  // Pipes and devices are written as a stream; only regular files can be reserved and cut.
  if (!S_ISREG(st.st_mode)) {
    touched = true;
    return WriteAll(fd, content);
  }
  const off_t oldSize = st.st_size;
  const auto newSize = static_cast<off_t>(content.size());
  // Also allocates holes of a sparse file, which an overwrite would otherwise need space for.
  if (const int err = ReserveSpace(fd, newSize); err != 0) {
    // A reservation that failed part-way may have grown the file; the old bytes are intact.
    if (newSize > oldSize) RetryEintr([&] { return ::ftruncate(fd, oldSize); });
    return err;
  }
  touched = true;
  if (const int err = WriteAllAt(fd, content, 0); err != 0) return err;
  if (oldSize > newSize && RetryEintr([&] { return ::ftruncate(fd, newSize); }) != 0) return errno;
  return 0;
}

// Step 4 and its sync: the content in place and on stable storage.
base::Result<void> WriteAndSync(const LockedDocument& doc, const std::string& path,
                                const Layout& layout, std::string_view content, bool& touched,
                                const SaveOptions* options) {
  if (const int err = WriteInPlace(doc.fd.get(), doc.st, content, touched); err != 0)
    return SysError("write", path, err);
  if (options != nullptr && options->afterStep)
    options->afterStep(SaveStep::kWrittenInPlace, doc.fd.get());
  if (S_ISREG(doc.st.st_mode)) {
    if (const int err = SyncData(doc.fd.get()); err != 0) return SysError("write", path, err);
  }
  if (doc.created) {
    if (auto synced = layout.fs().SyncDir(layout.dataDir()); !synced) return synced.error();
  }
  return {};
}

// Makes the journal directory and its parents and syncs them into their parents: an entry in a
// directory that a power cut could take away would protect nothing.
base::Result<void> MakeJournalDir(const Layout& layout) {
  const std::string& journalDir = layout.journalDir();
  if (auto made = layout.fs().MakeDirAll(journalDir); !made) return made;
  const auto parent = [](const std::string& dir) -> std::string {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : dir.substr(0, slash);
  };
  const std::string storeDir = parent(journalDir);
  const std::string dataDir = parent(storeDir);
  for (const std::string& dir : {storeDir, dataDir}) {
    if (auto synced = layout.fs().SyncDir(dir); !synced) return synced;
  }
  return {};
}

// An entry file of this size or less stays after its save, marked finished, so that the next
// save of the document overwrites it in place: the sync then flushes data only, without a
// file-system commit for a new or grown file. Larger ones are emptied.
constexpr off_t kKeptEntryBytes = 256 << 10;

// The open journal entry of a document, locked exclusively: written and synced before the
// document is touched, marked finished after it is synced.
class JournalEntry {
 public:
  JournalEntry(const Layout& layout, std::string_view name)
      : layout_(layout),
        dir_(layout.journalDir()),
        path_(layout.journalDir() + "/" + JournalEntryName(name)) {}

  base::Result<void> write(std::string_view name, std::string_view content) {
    bool created = false;
    if (auto opened = openLocked(created); !opened) return opened.error();
    const std::string head = EncodeJournalHead(name, content);
    int err = ReserveSpace(fd_.get(), static_cast<off_t>(head.size() + content.size()));
    if (err == 0) err = WriteAllAt(fd_.get(), head, 0);
    if (err == 0) err = WriteAllAt(fd_.get(), content, static_cast<off_t>(head.size()));
    if (err == 0) err = SyncData(fd_.get());
    if (err != 0) {
      // Nothing of it may count: a torn entry fails its checksum, but a whole old one would not.
      RetryEintr([&] { return ::ftruncate(fd_.get(), 0); });
      return SysError("write", path_, err);
    }
    if (created) {
      if (auto synced = layout_.fs().SyncDir(dir_); !synced) return synced;
    }
    written_ = true;
    return {};
  }

  // Ends the save. Not synced: should the mark be lost, the entry holds what the document
  // already holds, and the next save or delete of the name overwrites or removes it durably.
  void finish() {
    if (!written_) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size <= kKeptEntryBytes) {
      (void)WriteAllAt(fd_.get(), std::string_view(kFinishedMark, sizeof kFinishedMark), 0);
    } else {
      RetryEintr([&] { return ::ftruncate(fd_.get(), 0); });
    }
    written_ = false;
  }

  // Makes sure that no entry of the name exists, durably (before a delete, or before a write
  // that goes without journal, so that no older content can come back).
  base::Result<void> discard() {
    (void)::unlink(path_.c_str());
    written_ = false;
    // A folder that is missing, or that lies below something that is no directory, holds no
    // entry to forget.
    if (auto synced = layout_.fs().SyncDir(dir_);
        !synced && synced.error().cause() != ENOENT && synced.error().cause() != ENOTDIR)
      return synced;
    return {};
  }

  bool written() const { return written_; }

 private:
  static constexpr char kFinishedMark[8] = {};

  // A start-up of another process that removed the entry between our open and our lock
  // leaves us a file without name: open it again.
  base::Result<void> openLocked(bool& created) {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
      created = false;
      const FileSystem& fs = layout_.fs();
      auto opened = fs.Open("open", path_, O_RDWR);
      if (!opened && opened.error().cause() == ENOENT) {
        opened = fs.Open("open", path_, O_RDWR | O_CREAT, 0600);
        if (!opened && opened.error().cause() == ENOENT) {
          if (auto made = MakeJournalDir(layout_); !made) return made.error();
          opened = fs.Open("open", path_, O_RDWR | O_CREAT, 0600);
        }
        created = true;
      }
      if (!opened) return opened.error();
      fd_ = std::move(opened).value();
      if (const int err = LockFile(fd_.get(), /*exclusive=*/true, /*wait=*/true); err != 0)
        return SysError("lock", path_, err);
      struct stat st {};
      if (::fstat(fd_.get(), &st) == 0 && st.st_nlink > 0) return {};
    }
    return SysError("open", path_, EAGAIN);
  }

  const Layout& layout_;
  std::string dir_;
  std::string path_;
  UniqueFd fd_;
  bool written_ = false;
};

bool IsOutOfSpace(const base::Error& e) { return e.cause() == ENOSPC || e.cause() == EDQUOT; }

// The bytes an unprivileged writer may still take on fd's file system; 0 when unknown.
uint64_t FreeBytes(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// As FreeBytes, but unbounded when unknown: the bound of the copies then does not stop them.
uint64_t FreeForCopies(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Offers a copy taken in a known state, with its tag, to later reads of that state.
void KeepCopy(SnapshotCache& snapshots, const DocumentContent& content, const std::string& tag) {
  if (!content.copiedState) return;
  snapshots.record(*content.copiedState, tag, content.file.get(), content.hold, content.seenAt,
                   FreeBytes(content.file.get()));
}

// An unlinked file in the store's folder for a copy of a document.
base::Result<UniqueFd> MakeScratchFile(const Layout& layout) {
  const FileSystem& fs = layout.fs();
  const std::string& storeDir = layout.storeDir();
  auto fd = fs.Open("open", storeDir, O_TMPFILE | O_RDWR, 0600);
  if (!fd && fd.error().cause() == ENOENT && fs.MakeDirAll(storeDir))
    fd = fs.Open("open", storeDir, O_TMPFILE | O_RDWR, 0600);
  if (fd || (fd.error().cause() != EOPNOTSUPP && fd.error().cause() != EISDIR)) return fd;
  // No O_TMPFILE here: a named file, unlinked at once.
  std::string name = storeDir + "/copy-XXXXXX";
  const int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return SysError("open", name, errno);
  ::unlink(name.c_str());
  return UniqueFd(raw);
}

base::Error NotFound(const DocumentName& name) {
  return base::Error(base::ErrorKind::kNotFound, "file not found: " + name.str());
}

// A batch entry is written under a draft name and renamed into place once synced, so that a
// start-up never mistakes one being written for a torn one; the writer's lock stays with it.
constexpr std::string_view kBatchDraftSuffix = ".jbt-draft";

std::string NewBatchStem() {
  static std::atomic<uint64_t> seq{0};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char buf[96];
  std::snprintf(buf, sizeof buf, "batch-%lld%09ld-%d-%llu", static_cast<long long>(now.tv_sec),
                now.tv_nsec, static_cast<int>(::getpid()),
                static_cast<unsigned long long>(seq.fetch_add(1) + 1));
  return buf;
}

// The batch's entry, written, synced and named; its file stays open and locked until the batch
// is done.
class BatchJournal {
 public:
  explicit BatchJournal(const Layout& layout)
      : layout_(layout),
        dir_(layout.journalDir()),
        stem_(dir_ + "/" + NewBatchStem()),
        path_(stem_ + std::string(kBatchSuffix)) {}

  base::Result<void> write(std::string_view bytes) {
    const std::string draft = stem_ + std::string(kBatchDraftSuffix);
    auto fd = layout_.fs().Open("open", draft, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd && fd.error().cause() == ENOENT) {
      if (auto made = MakeJournalDir(layout_); !made) return made.error();
      fd = layout_.fs().Open("open", draft, O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    if (!fd) return fd.error();
    fd_ = std::move(fd).value();
    int err = LockFile(fd_.get(), /*exclusive=*/true, /*wait=*/false);
    if (err == 0) err = ReserveSpace(fd_.get(), static_cast<off_t>(bytes.size()));
    if (err == 0) err = WriteAllAt(fd_.get(), bytes, 0);
    if (err == 0) err = SyncData(fd_.get());
    if (err == 0 && RetryEintr([&] { return ::rename(draft.c_str(), path_.c_str()); }) != 0)
      err = errno;
    if (err != 0) {
      ::unlink(draft.c_str());
      fd_.reset();
      return SysError("write", draft, err);
    }
    named_ = true;
    if (auto synced = layout_.fs().SyncDir(dir_); !synced) {
      (void)remove();
      return synced.error();
    }
    return {};
  }

  // Durably: a batch entry left behind would be finished again over later saves.
  base::Result<void> remove() {
    if (!named_) return {};
    named_ = false;
    ::unlink(path_.c_str());
    fd_.reset();
    return layout_.fs().SyncDir(dir_);
  }

  // Leaves the entry for the next start to finish.
  void keep() {
    named_ = false;
    fd_.reset();
  }

 private:
  const Layout& layout_;
  std::string dir_;
  std::string stem_;
  std::string path_;
  UniqueFd fd_;
  bool named_ = false;
};

}  // namespace

base::Result<std::string> CurrentDocument::read() const {
  if (!exists_) return std::string();
  if (!S_ISREG(st_.st_mode)) return base::Error(base::ErrorKind::kIo, "not a regular file");
  return ReadAll(fd_, "", static_cast<size_t>(st_.st_size));
}

Storage::Storage(std::string dataDir) : Storage(Layout::Make(std::move(dataDir))) {}

Storage::Storage(std::shared_ptr<const Layout> layout) : layout_(std::move(layout)) {
  // A document name has no "/" and is neither "." nor "..", so joining it only appends it to
  // the cleaned directory: the same prefix for every name.
  namePrefix_ = layout_->document("x");
  namePrefix_.pop_back();
  prefixUsable_ = !HasNul(namePrefix_);
}

std::string Storage::path(const DocumentName& name) const { return layout_->document(name.str()); }

base::Error Storage::NameRefused(Operation op, std::string_view name,
                                 const base::Error& why) const {
  const std::string p = layout_->document(name);
  const int cause = why.cause() != 0 ? why.cause() : EINVAL;
  std::string text;
  switch (op) {
    case Operation::kRead:
      // "." and ".." name directories, which open and then fail to read.
      text =
          "failed to read file: " + SysError(cause == EISDIR ? "read" : "open", p, cause).message();
      break;
    case Operation::kSave:
      text = "failed to write file: " + SysError("open", p, cause).message();
      break;
    case Operation::kDelete:
      text = "failed to delete file: " + SysError("remove", p, cause).message();
      break;
  }
  return base::Error(base::ErrorKind::kInvalid, std::move(text), cause);
}

base::Result<std::vector<std::string>> Storage::ListFiles() const {
  auto names = ListDocumentNames(*layout_);
  if (!names) return names.error().wrap("failed to read directory");
  return names;
}

base::Result<std::string> Storage::GetFile(const DocumentName& filename) const {
  auto content = ReadDocument(filename, UINT64_MAX);
  if (!content) return content.error();
  return std::move(content->bytes);
}

base::Result<DocumentContent> Storage::ReadDocument(const DocumentName& filename,
                                                    uint64_t inMemoryLimit) const {
  const std::string p = path(filename);
  const auto fail = [&](const base::Error& err) -> base::Error {
    if (err.cause() == ENOENT) return NotFound(filename);
    base::Error wrapped = err.wrap("failed to read file");
    // The document is there: its reply can come once there is space again.
    if (IsOutOfSpace(err))
      return base::Error(base::ErrorKind::kUnavailable, wrapped.message(), err.cause());
    return wrapped;
  };
  auto opened = layout_->fs().Open("open", p, O_RDONLY | O_NONBLOCK);
  if (!opened) return fail(opened.error());
  const UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(SysError("read", p, errno));
  const bool regular = S_ISREG(st.st_mode);
  // Directories cannot be locked for reading here, and need no lock: the read fails anyway.
  if (!S_ISDIR(st.st_mode)) {
    writers_.waitForAnnouncedWriters(filename.str());
    if (const int err = LockFile(fd.get(), /*exclusive=*/false, /*wait=*/true); err != 0 && regular)
      return fail(SysError("lock", p, err));
    // The size may have changed while we waited.
    if (::fstat(fd.get(), &st) != 0) return fail(SysError("read", p, errno));
  }
  DocumentContent out;
  if (regular && static_cast<uint64_t>(st.st_size) > inMemoryLimit) {
    out.seenAt = snapshots_.now();
    if (::fstat(fd.get(), &st) != 0) return fail(SysError("read", p, errno));
    // The lock held keeps saves out until the state is read: a kept copy of that state holds
    // the document's bytes.
    auto kept = snapshots_.find(st);
    if (!(kept && kept->copy.valid()) && SnapshotCache::Settled(st, out.seenAt)) {
      out.turn = snapshots_.beginCopy(st, kCopyWait);
      if (!out.turn) kept = snapshots_.find(st);  // another reader's copy, if it was kept
    }
    if (kept && kept->copy.valid()) {
      out.hold = std::move(kept->hold);
      out.file = std::move(kept->copy);
      out.size = kept->size;
      out.copiedState = st;
      out.tag = std::move(kept->tag);
      return out;
    }
    auto scratch = MakeScratchFile(*layout_);
    // Kept copies are the first thing to give up when the disk is full.
    if (!scratch && IsOutOfSpace(scratch.error()) && snapshots_.dropCopies() > 0)
      scratch = MakeScratchFile(*layout_);
    if (scratch) {
      const auto size = static_cast<uint64_t>(st.st_size);
      auto claim = snapshots_.claimCopy(
          size, [&] { return FreeForCopies(scratch->get()); }, kSpaceWait);
      if (!claim.hold) {
        if (!claim.othersHeld) return fail(SysError("read", p, ENOSPC));
        return base::Error(
            base::ErrorKind::kUnavailable,
            "failed to read file: copy " + p + ": too many large replies in progress", EAGAIN);
      }
      out.hold = std::move(claim.hold);
      uint64_t copied = 0;
      int err = CopyFileBytes(fd.get(), scratch->get(), 0, size, copied);
      if ((err == ENOSPC || err == EDQUOT) && snapshots_.dropCopies() > 0 &&
          RetryEintr([&] { return ::ftruncate(scratch->get(), 0); }) == 0)
        err = CopyFileBytes(fd.get(), scratch->get(), 0, size, copied);
      if (err != 0) return fail(SysError("read", p, err));
      out.file = std::move(scratch).value();
      out.size = copied;
      struct stat after {};
      if (::fstat(fd.get(), &after) == 0 && base::SameFileState(after, st) && copied == size) {
        out.copiedState = st;
        // Hashed before in this state: the copy is kept with the tag known.
        if (kept) {
          out.tag = std::move(kept->tag);
          KeepCopy(snapshots_, out, out.tag);
        }
      }
      return out;
    }
    // Where no copy can be kept (a read-only data directory) the reply holds the document in
    // memory instead; but not for want of space, which readers that never read can cause at
    // will, and memory would then be the next thing they fill.
    if (IsOutOfSpace(scratch.error())) return fail(scratch.error());
  }
  // The reported size is only a first guess: files can grow, and some report 0.
  auto bytes = ReadAll(fd.get(), p, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  if (!bytes) return fail(bytes.error());
  out.size = bytes->size();
  out.bytes = std::move(bytes).value();
  return out;
}

base::Result<std::string> Storage::ContentTagOf(const DocumentContent& content) const {
  if (!content.file.valid()) return ContentTag(content.bytes);
  if (!content.tag.empty()) return content.tag;
  auto tag = ContentTagOfFile(content.file.get(), content.size);
  if (!tag) return tag.error().wrap("failed to read file");
  KeepCopy(snapshots_, content, *tag);
  return tag;
}

std::shared_ptr<const SmallDocument> Storage::ReadWithoutBlocking(const DocumentName& filename,
                                                                  size_t limit,
                                                                  DocumentCache* cache) const {
  // Built on the stack: this runs for every small read on the I/O threads.
  char p[PATH_MAX];
  const std::string& name = filename.str();
  if (!prefixUsable_ || namePrefix_.size() + name.size() >= sizeof p) return nullptr;
  std::memcpy(p, namePrefix_.data(), namePrefix_.size());
  std::memcpy(p + namePrefix_.size(), name.c_str(), name.size() + 1);
  const std::string_view path(p, namePrefix_.size() + name.size());
  // A save that is waiting goes first, also before a kept copy (see writers_first.h).
  if (writers_.writerAnnounced(name)) return nullptr;
  if (cache != nullptr) {
    if (auto kept = cache->lookup(path)) return kept;
  }
  // A lookup that would have to read a directory from the disk fails with EAGAIN instead.
  // Where openat2 is missing a plain open is used: the data directory's entries are as good
  // as always in memory while it is being served.
  const UniqueFd fd(OpenCached(p, O_RDONLY | O_NONBLOCK, RESOLVE_CACHED));
  if (!fd.valid()) return nullptr;
  // Taken before the size is read, so that no save changes it in between.
  if (LockFile(fd.get(), /*exclusive=*/false, /*wait=*/false) != 0) return nullptr;
  const timespec readAt = cache != nullptr ? cache->now() : timespec{};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > limit)
    return nullptr;
  const auto size = static_cast<size_t>(st.st_size);
  // One byte more than the size: a file that grew meanwhile (a writer that takes no lock)
  // reads longer and goes the way that reads to the end.
  SmallDocument doc;
  doc.bytes.assign(size + 1, '\0');
  struct iovec iov {
    doc.bytes.data(), doc.bytes.size()
  };
  // RWF_NOWAIT: pages that are not in memory fail (EAGAIN) or cut the read short.
  const ssize_t n = ::preadv2(fd.get(), &iov, 1, 0, RWF_NOWAIT);
  if (n < 0 || static_cast<size_t>(n) != size) return nullptr;
  doc.bytes.resize(size);
  doc.tag = ContentTag(doc.bytes);
  if (cache == nullptr) return std::make_shared<SmallDocument>(std::move(doc));
  return cache->offer(path, std::move(doc), st, readAt);
}

base::Result<void> Storage::SaveFile(const DocumentName& filename, std::string_view content,
                                     const SaveOptions& options) const {
  const std::string p = path(filename);
  const SaveTicket ticket;
  const auto announced = writers_.announce(filename.str());
  auto locked = LockForSave(layout_->fs(), p, &options);
  if (!locked) return locked.error().wrap("failed to write file");
  LockedDocument& doc = *locked;
  const auto undoCreate = [&] {
    if (doc.created) ::unlink(p.c_str());
  };
  if (options.check) {
    if (auto allowed = options.check(CurrentDocument(doc.fd.get(), doc.st, !doc.created));
        !allowed) {
      undoCreate();
      return allowed.error();
    }
  }

  JournalEntry journal(*layout_, filename.str());
  if (S_ISREG(doc.st.st_mode)) {
    // Kept copies give way to saves, which need room for the content twice (journal and
    // document), when the disk holds not much more than that.
    if (snapshots_.keptBytes() > 0 && FreeBytes(doc.fd.get()) / 2 < content.size() + (64 << 20))
      snapshots_.dropCopies();
    if (auto written = journal.write(filename.str(), content); !written) {
      // Without room for the entry, a content that fits the document's own space still goes
      // in place (unprotected); one that does not fails below with the document intact. The
      // same where the store's folder may not be written (a data directory that only its
      // documents may be written in), as saves went before there was a journal.
      const int cause = written.error().cause();
      const bool goWithout = IsOutOfSpace(written.error()) || cause == EACCES || cause == EPERM;
      if (!goWithout || !journal.discard()) {
        undoCreate();
        return written.error().wrap("failed to write file");
      }
    }
    if (options.afterStep) options.afterStep(SaveStep::kJournalWritten, doc.fd.get());
  }

  bool touched = false;
  auto saved = WriteAndSync(doc, p, *layout_, content, touched, &options);
  // What was kept of the old content serves no read any more.
  if (touched) snapshots_.forget(doc.st);
  if (!saved) {
    if (doc.created) {
      undoCreate();
      journal.finish();
    } else if (!touched) {
      journal.finish();  // the old content is whole: the entry has nothing to redo
    }
    // Otherwise the entry stays: the next start finishes the save instead of leaving the
    // document torn.
    return saved.error().wrap("failed to write file");
  }
  if (options.afterStep) options.afterStep(SaveStep::kSynced, doc.fd.get());
  journal.finish();
  return {};
}

base::Result<std::vector<std::string>> Storage::ApplyBatch(std::vector<BatchWrite> writes,
                                                           std::optional<BatchRename> rename,
                                                           const BatchOptions& options) const {
  const FileSystem& fs = layout_->fs();
  const auto step = [&](BatchStep s) {
    if (options.afterStep) options.afterStep(s);
  };
  const auto invalid = [](std::string why) {
    return base::Error(base::ErrorKind::kInvalid, std::move(why));
  };
  std::sort(writes.begin(), writes.end(),
            [](const BatchWrite& a, const BatchWrite& b) { return a.name.str() < b.name.str(); });
  for (size_t i = 1; i < writes.size(); ++i) {
    if (writes[i].name.str() == writes[i - 1].name.str())
      return invalid("two writes of one document in a batch: " + writes[i].name.str());
  }
  if (rename) {
    if (rename->from.str() == rename->to.str()) return invalid("a document renamed to itself");
    for (const auto& w : writes) {
      if (w.name.str() == rename->from.str())
        return invalid("a batch writes the document it renames away: " + w.name.str());
    }
  }
  // The documents to lock, by name: the rename's source stands for its target.
  struct Member {
    std::string name;     // the name locked
    int write = -1;       // index into writes, or -1 for a source that is only renamed
    bool source = false;  // the rename's source
    LockedDocument doc;
    bool touched = false;
  };
  std::vector<Member> members;
  for (size_t i = 0; i < writes.size(); ++i) {
    Member m;
    m.write = static_cast<int>(i);
    m.name = writes[i].name.str();
    if (rename && m.name == rename->to.str()) {
      m.name = rename->from.str();
      m.source = true;
    }
    members.push_back(std::move(m));
  }
  if (rename &&
      std::none_of(members.begin(), members.end(), [](const Member& m) { return m.source; })) {
    Member m;
    m.name = rename->from.str();
    m.source = true;
    members.push_back(std::move(m));
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });

  const SaveTicket ticket;
  std::vector<std::string_view> announcedNames;
  for (const auto& m : members) announcedNames.push_back(m.name);
  const WritersFirst::Announcements announced(writers_, announcedNames);

  // Names this batch made while locking (a write to a new document), removed again on failure.
  const auto undoCreated = [&] {
    for (auto& m : members) {
      if (m.doc.created) ::unlink(layout_->document(m.name).c_str());
    }
  };
  const auto fail = [&](base::Error e) -> base::Error {
    undoCreated();
    return e;
  };
  // A second lock on a file this batch holds already would wait for ever: two names of one
  // file (a symbolic link) are refused before anything is locked.
  {
    std::vector<std::pair<struct stat, const std::string*>> seen;
    for (const auto& m : members) {
      struct stat st {};
      if (::stat(layout_->document(m.name).c_str(), &st) != 0) {
        // Not made only to be found missing under the lock.
        if (m.source) return base::Error(base::ErrorKind::kNotFound, "file not found: " + m.name);
        continue;
      }
      for (const auto& [other, name] : seen) {
        if (SameFile(other, st))
          return invalid("two names of one file in a batch: " + *name + ", " + m.name);
      }
      seen.emplace_back(st, &m.name);
    }
  }
  for (auto& m : members) {
    const std::string p = layout_->document(m.name);
    auto locked = LockForSave(fs, p);
    if (!locked) return fail(locked.error().wrap("failed to write file"));
    m.doc = std::move(*locked);
    if (m.source && (m.doc.created || !S_ISREG(m.doc.st.st_mode))) {
      if (m.doc.created) ::unlink(p.c_str());
      m.doc.created = false;
      return fail(base::Error(base::ErrorKind::kNotFound, "file not found: " + m.name));
    }
  }
  step(BatchStep::kLocked);
  if (rename) {
    struct stat st {};
    if (::lstat(path(rename->to).c_str(), &st) == 0)
      return fail(
          base::Error(base::ErrorKind::kConflict, "file already exists: " + rename->to.str()));
    const auto source =
        std::find_if(members.begin(), members.end(), [](const Member& m) { return m.source; });
    if (options.checkRenamed) {
      if (auto allowed =
              options.checkRenamed(CurrentDocument(source->doc.fd.get(), source->doc.st, true));
          !allowed)
        return fail(allowed.error());
    }
  }
  // The writes that stay, each with the member that holds its document.
  std::vector<Member*> written;
  for (auto& m : members) {
    if (m.write < 0) continue;
    if (!S_ISREG(m.doc.st.st_mode)) return fail(invalid("not a regular file: " + m.name));
    if (options.check) {
      auto keep = options.check(writes[static_cast<size_t>(m.write)],
                                CurrentDocument(m.doc.fd.get(), m.doc.st, !m.doc.created));
      if (!keep) return fail(keep.error());
      if (!*keep) {
        if (m.doc.created) ::unlink(layout_->document(m.name).c_str());
        m.doc.created = false;
        continue;
      }
    }
    written.push_back(&m);
  }
  std::vector<std::string> names;
  for (const Member* m : written) names.push_back(writes[static_cast<size_t>(m->write)].name.str());
  if (written.empty() && !rename) return names;

  // No entry of a single save of these documents may be finished over the batch.
  bool discarded = false;
  for (const auto& m : members) {
    for (const std::string& n : {m.name, m.source ? rename->to.str() : m.name}) {
      const std::string entry = layout_->journalDir() + "/" + JournalEntryName(n);
      if (::unlink(entry.c_str()) == 0) discarded = true;
    }
  }
  if (discarded) {
    if (auto synced = fs.SyncDir(layout_->journalDir()); !synced)
      return fail(synced.error().wrap("failed to write file"));
  }

  BatchEntry entry;
  for (const Member* m : written) {
    const BatchWrite& w = writes[static_cast<size_t>(m->write)];
    entry.writes.push_back({w.name.str(), w.content});
  }
  if (rename) entry.rename.emplace(rename->from.str(), rename->to.str());
  BatchJournal journal(*layout_);
  {
    std::string bytes = EncodeBatchEntry(entry);
    entry = {};
    if (auto done = journal.write(bytes); !done)
      return fail(done.error().wrap("failed to write file"));
  }
  step(BatchStep::kJournalWritten);

  if (rename) {
    const std::string from = path(rename->from);
    const std::string to = path(rename->to);
    if (RetryEintr([&] {
          return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        }) != 0) {
      const int err = errno;
      (void)journal.remove();
      if (err == EEXIST)
        return fail(
            base::Error(base::ErrorKind::kConflict, "file already exists: " + rename->to.str()));
      return fail(SysError("rename", from, err).wrap("failed to write file"));
    }
    step(BatchStep::kRenamed);
  }
  // From here on the entry finishes whatever is cut short.
  const auto leave = [&](const base::Error& e) -> base::Error {
    journal.keep();
    return e.wrap("failed to write file");
  };
  bool anyTouched = rename.has_value();
  for (Member* m : written) {
    const BatchWrite& w = writes[static_cast<size_t>(m->write)];
    const std::string p = path(w.name);
    bool touched = false;
    const int err = WriteInPlace(m->doc.fd.get(), m->doc.st, w.content, touched);
    if (touched) snapshots_.forget(m->doc.st);
    anyTouched = anyTouched || touched;
    if (err != 0) {
      if (anyTouched) return leave(SysError("write", p, err));
      (void)journal.remove();
      return fail(SysError("write", p, err).wrap("failed to write file"));
    }
    step(BatchStep::kWritten);
    if (const int synced = SyncData(m->doc.fd.get()); synced != 0)
      return leave(SysError("write", p, synced));
  }
  const bool created =
      std::any_of(written.begin(), written.end(), [](const Member* m) { return m->doc.created; });
  if (rename || created) {
    if (auto synced = fs.SyncDir(layout_->dataDir()); !synced) return leave(synced.error());
  }
  step(BatchStep::kSynced);
  if (rename && history_) {
    if (auto moved = history_->rename(rename->from.str(), rename->to.str()); !moved)
      return leave(moved.error());
  }
  if (auto removed = journal.remove(); !removed)
    return removed.error().wrap("failed to write file");
  return names;
}

base::Result<void> Storage::DeleteFile(const DocumentName& filename,
                                       const DeleteOptions& options) const {
  const std::string p = path(filename);
  const auto fail = [&](int err) -> base::Error {
    if (err == ENOENT) return NotFound(filename);
    return SysError("remove", p, err).wrap("failed to delete file");
  };
  const SaveTicket ticket;
  const auto announced = writers_.announce(filename.str());
  // What cannot be opened for writing (a dangling link, a directory, a pipe without reader,
  // a file without write permission) is removed without the lock.
  std::optional<LockedDocument> doc;
  for (int attempt = 0; attempt < kLockTries && !doc; ++attempt) {
    const int fd = RetryEintr([&] { return ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) break;
    LockedDocument d;
    d.fd = UniqueFd(fd);
    if (const int err = LockFile(d.fd.get(), /*exclusive=*/true, /*wait=*/true); err != 0)
      return fail(err);
    struct stat now {};
    if (::fstat(d.fd.get(), &d.st) != 0) return fail(errno);
    if (::stat(p.c_str(), &now) != 0) return fail(errno);
    if (SameFile(now, d.st)) doc = std::move(d);
  }
  if (options.check) {
    std::optional<CurrentDocument> current;
    if (doc) current.emplace(doc->fd.get(), doc->st, true);
    if (auto allowed = options.check(current ? &*current : nullptr); !allowed)
      return allowed.error();
  }
  // No journal entry may outlive the document: replayed later, it would bring it back.
  JournalEntry journal(*layout_, filename.str());
  if (auto discarded = journal.discard(); !discarded) {
    // The store's folder lies inside the data directory: where the directory itself is at
    // fault, the document's own step is what fails, and names it.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(errno);
    return discarded.error().wrap("failed to delete file");
  }

  if (RetryEintr([&] { return ::unlink(p.c_str()); }) != 0) {
    const int unlinkErr = errno;
    if (RetryEintr([&] { return ::rmdir(p.c_str()); }) != 0) {
      // rmdir's reason is the better one unless the name is simply not a directory.
      return fail(errno == ENOTDIR ? unlinkErr : errno);
    }
  }
  if (doc) snapshots_.forget(doc->st);
  if (auto synced = layout_->fs().SyncDir(layout_->dataDir()); !synced)
    return synced.error().wrap("failed to delete file");
  return {};
}

std::vector<std::pair<std::string, std::string>> Storage::ReplayJournal() const {
  const FileSystem& fs = layout_->fs();
  for (const std::string& file : ListJournalFiles(fs, layout_->journalDir(), ".jnl")) {
    const std::string entryPath = layout_->journalDir() + "/" + file;
    // A writer holds the entry's lock for its whole save: a locked entry is live, not ours.
    auto first = fs.Open("open", entryPath, O_RDWR);
    if (!first || LockFile(first->get(), /*exclusive=*/true, /*wait=*/false) != 0) continue;
    auto record = ReadJournalEntry(first->get());
    if (!record) {
      if (record.error().kind() == base::ErrorKind::kNotFound) continue;  // finished
      // Cut short while it was written: the save had not touched its document yet.
      ::unlink(entryPath.c_str());
      logger::Infof("Discarded torn journal entry: %s", file.c_str());
      continue;
    }
    first->reset();
    auto name = DocumentName::Make(record->name);
    if (!name) {
      ::unlink(entryPath.c_str());
      continue;
    }
    // The document's lock first, then the entry's, as a save takes them.
    const std::string p = path(*name);
    auto locked = LockForSave(layout_->fs(), p);
    if (!locked) {
      logger::Infof("Could not recover document %s: %s", name->str().c_str(),
                    locked.error().message().c_str());
      continue;
    }
    auto again = fs.Open("open", entryPath, O_RDWR);
    if (again && LockFile(again->get(), /*exclusive=*/true, /*wait=*/true) == 0) {
      record = ReadJournalEntry(again->get());
    } else {
      record = base::Error(base::ErrorKind::kNotFound, "gone");
    }
    if (!record || record->name != name->str()) {
      if (locked->created) ::unlink(p.c_str());
      continue;
    }
    bool touched = false;
    if (auto saved = WriteAndSync(*locked, p, *layout_, record->content, touched, nullptr);
        !saved) {
      logger::Infof("Could not recover document %s: %s", name->str().c_str(),
                    saved.error().message().c_str());
      continue;
    }
    RetryEintr([&] { return ::ftruncate(again->get(), 0); });
    logger::Infof("Recovered document: %s", name->str().c_str());
  }
  return ReplayBatches();
}

std::vector<std::pair<std::string, std::string>> Storage::ReplayBatches() const {
  std::vector<std::pair<std::string, std::string>> renamed;
  const FileSystem& fs = layout_->fs();
  const std::string& journalDir = layout_->journalDir();
  // Drafts that nobody holds were cut short before their batch touched anything.
  for (const std::string& file : ListJournalFiles(fs, journalDir, kBatchDraftSuffix)) {
    const std::string draft = journalDir + "/" + file;
    auto fd = fs.Open("open", draft, O_RDWR);
    if (fd && LockFile(fd->get(), /*exclusive=*/true, /*wait=*/false) == 0) ::unlink(draft.c_str());
  }
  for (const std::string& file : ListJournalFiles(fs, journalDir, kBatchSuffix)) {
    const std::string entryPath = journalDir + "/" + file;
    auto fd = fs.Open("open", entryPath, O_RDWR);
    // Held by a batch that is running in another process.
    if (!fd || LockFile(fd->get(), /*exclusive=*/true, /*wait=*/false) != 0) continue;
    auto entry = ReadBatchEntry(fd->get());
    const auto drop = [&] {
      ::unlink(entryPath.c_str());
      (void)fs.SyncDir(journalDir);
    };
    if (!entry) {
      if (entry.error().kind() != base::ErrorKind::kIo) {
        drop();
        logger::Infof("Discarded torn journal entry: %s", file.c_str());
      }
      continue;
    }
    const auto failed = [&](const std::string& what, const base::Error& e) {
      logger::Infof("Could not recover document %s: %s", what.c_str(), e.message().c_str());
    };
    bool whole = true;
    if (entry->rename) {
      auto from = DocumentName::Make(entry->rename->first);
      auto to = DocumentName::Make(entry->rename->second);
      if (!from || !to) {
        drop();
        continue;
      }
      // The target there means the rename was done (the batch made sure it was missing before).
      struct stat st {};
      const std::string target = path(*to);
      if (::lstat(target.c_str(), &st) != 0) {
        const std::string source = path(*from);
        if (RetryEintr([&] {
              return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
                                 RENAME_NOREPLACE);
            }) != 0) {
          failed(from->str(), SysError("rename", source, errno));
          whole = false;
        } else if (auto synced = fs.SyncDir(layout_->dataDir()); !synced) {
          failed(from->str(), synced.error());
          whole = false;
        }
      }
      if (whole) renamed.emplace_back(from->str(), to->str());
    }
    std::sort(entry->writes.begin(), entry->writes.end(),
              [](const JournalRecord& a, const JournalRecord& b) { return a.name < b.name; });
    std::vector<LockedDocument> locked;
    for (const JournalRecord& record : entry->writes) {
      if (!whole) break;
      auto name = DocumentName::Make(record.name);
      if (!name) continue;
      auto doc = LockForSave(fs, path(*name));
      if (!doc) {
        failed(name->str(), doc.error());
        whole = false;
        break;
      }
      bool touched = false;
      if (auto saved = WriteAndSync(*doc, path(*name), *layout_, record.content, touched, nullptr);
          !saved) {
        failed(name->str(), saved.error());
        whole = false;
        break;
      }
      // Held until the whole batch is in, as the batch held them.
      locked.push_back(std::move(*doc));
    }
    if (!whole) continue;  // left for the next start
    drop();
    std::string what = std::to_string(entry->writes.size()) + " documents";
    if (entry->rename) what += ", " + entry->rename->first + " renamed to " + entry->rename->second;
    logger::Infof("Recovered batch: %s", what.c_str());
  }
  return renamed;
}

std::unique_ptr<Storage> NewStorage(std::string dataDir) {
  auto layout = Layout::Make(std::move(dataDir));
  if (auto made = layout->fs().MakeDirAll(layout->dataDir()); !made)
    logger::Fatalf("Failed to create data directory: %s", made.error().message().c_str());
  auto store = std::make_unique<Storage>(layout);
  // Not fatal: a read-only data directory still serves reads; saves then fail with the reason.
  (void)MakeJournalDir(*layout);
  const auto renamed = store->ReplayJournal();
  auto history = History::Open(layout);
  if (history) {
    // A batch cut short before its versions followed its rename.
    for (const auto& [from, to] : renamed) {
      if (auto moved = (*history)->rename(from, to); !moved)
        logger::Errorf("History of %s not moved to %s: %s", from.c_str(), to.c_str(),
                       moved.error().message().c_str());
    }
    store->setHistory(std::move(*history));
  } else {
    logger::Errorf("History disabled: %s", history.error().message().c_str());
    store->setHistoryOff("history is off: " + history.error().message());
  }
  return store;
}

bool Storage::DocumentExists(const DocumentName& filename) const {
  struct stat st {};
  return ::stat(path(filename).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

SaveTicket::SaveTicket() {
  SaveGate& g = Gate();
  std::unique_lock lock(g.mu);
  // Once closed the gate never opens again: this save waits for the process to end.
  g.cv.wait(lock, [&] { return !g.closed; });
  ++g.running;
}

SaveTicket::~SaveTicket() {
  SaveGate& g = Gate();
  bool last;
  {
    std::lock_guard lock(g.mu);
    last = --g.running == 0;
  }
  if (last) g.cv.notify_all();
}

bool WaitForSaves(std::chrono::milliseconds limit) {
  SaveGate& g = Gate();
  std::unique_lock lock(g.mu);
  g.closed = true;
  return g.cv.wait_for(lock, limit, [&] { return g.running == 0; });
}

}  // namespace storage
