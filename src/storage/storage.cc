#include "storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/fd_io.h"
#include "base/path.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "logger/logger.h"

namespace storage {
namespace {

using base::RetryEintr;
using base::SysError;
using base::UniqueFd;

// A path with a NUL byte cannot be handed to the kernel: it would name a different file.
// Such paths fail as the system would fail an invalid argument.
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool IsDocumentName(std::string_view name) { return name.size() >= 3 && name.ends_with(".md"); }

// Orders operations on one document. Each document path in use has an entry with a
// reader-writer lock; reads share it, saves and deletes hold it alone. Entries exist only
// while someone uses them, so different names never wait for each other. Keyed by the
// cleaned path: two names that reach one file through a link are not ordered with each
// other, nor are other processes.
class NameLocks {
  struct Entry {
    std::shared_mutex mu;
    size_t users = 0;
  };
  using Node = std::pair<const std::string, Entry>;

 public:
  class Held {
   public:
    Held(NameLocks& table, const std::string& key, bool exclusive)
        : table_(table), node_(table.acquire(key)), exclusive_(exclusive) {
      if (exclusive_) {
        node_->second.mu.lock();
      } else {
        node_->second.mu.lock_shared();
      }
    }
    ~Held() {
      if (exclusive_) {
        node_->second.mu.unlock();
      } else {
        node_->second.mu.unlock_shared();
      }
      table_.release(node_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    NameLocks& table_;
    Node* node_;
    bool exclusive_;
  };

 private:
  // Map nodes never move, so a node may be used outside the table's lock while it has users.
  Node* acquire(const std::string& key) {
    std::lock_guard lock(mu_);
    Node& node = *entries_.try_emplace(key).first;
    ++node.second.users;
    return &node;
  }
  void release(Node* node) {
    std::lock_guard lock(mu_);
    if (--node->second.users != 0) return;
    if (const auto it = entries_.find(node->first); it != entries_.end()) entries_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Never destroyed: I/O threads may still hold entries while the process exits.
NameLocks& Locks() {
  static NameLocks* const locks = new NameLocks;
  return *locks;
}

// Counts the saves in progress so that a stop signal can wait for them (WaitForSaves), and
// keeps new saves from starting once the process is stopping.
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

class SaveTicket {
 public:
  SaveTicket() {
    SaveGate& g = Gate();
    std::unique_lock lock(g.mu);
    // Once closed the gate never opens again: this save waits for the process to end.
    g.cv.wait(lock, [&] { return !g.closed; });
    ++g.running;
  }
  ~SaveTicket() {
    SaveGate& g = Gate();
    bool last;
    {
      std::lock_guard lock(g.mu);
      last = --g.running == 0;
    }
    if (last) g.cv.notify_all();
  }
  SaveTicket(const SaveTicket&) = delete;
  SaveTicket& operator=(const SaveTicket&) = delete;
};

base::Result<UniqueFd> Open(std::string_view op, const std::string& path, int flags,
                            mode_t mode = 0) {
  if (HasNul(path)) return SysError(op, path, EINVAL);
  const int fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return SysError(op, path, errno);
  return UniqueFd(fd);
}

// Opens the document for writing without truncating it, creating it if missing; created says
// whether this call made the file.
base::Result<UniqueFd> OpenForSave(const std::string& path, bool& created) {
  created = false;
  // Most saves replace a document, so the plain open comes first.
  auto fd = Open("open", path, O_WRONLY);
  if (fd || fd.error().cause() != ENOENT) return fd;
  fd = Open("open", path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd) {
    created = true;
    return fd;
  }
  if (fd.error().cause() != EEXIST) return fd;
  fd = Open("open", path, O_WRONLY);
  // Made meanwhile and gone again, or a symbolic link to a missing file: create without
  // claiming it as ours.
  if (!fd && fd.error().cause() == ENOENT) fd = Open("open", path, O_WRONLY | O_CREAT, 0644);
  return fd;
}

// Writes content over the file at path in place. Unlike a plain truncate-and-write, the space
// for the new content is reserved before any old byte is overwritten, so running out of space
// fails while the old content is still whole; the file keeps its inode, mode and owner, which
// a temporary file renamed over it would not. (Where the file system cannot reserve space, or
// copies on write, a full disk mid-write can still cost the old content.)
base::Result<void> WriteInPlace(const std::string& path, std::string_view content) {
  bool created = false;
  auto opened = OpenForSave(path, created);
  if (!opened) return opened.error();
  UniqueFd fd = std::move(opened).value();
  const auto fail = [&](std::string_view op, int err) -> base::Result<void> {
    if (created) RetryEintr([&] { return ::unlink(path.c_str()); });
    return SysError(op, path, err);
  };

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("write", errno);
  // Pipes and devices are written as a stream; only regular files can be reserved and cut.
  const bool regular = S_ISREG(st.st_mode);
  const off_t oldSize = regular ? st.st_size : 0;
  const auto newSize = static_cast<off_t>(content.size());

  if (regular && newSize > 0) {
    // Also allocates holes of a sparse file, which an overwrite would otherwise need space for.
    if (RetryEintr([&] { return ::fallocate(fd.get(), 0, 0, newSize); }) != 0) {
      const int err = errno;
      if (err != EOPNOTSUPP && err != ENOSYS) {
        // A reservation that failed part-way may have grown the file; the old bytes are intact.
        if (newSize > oldSize) RetryEintr([&] { return ::ftruncate(fd.get(), oldSize); });
        return fail("write", err);
      }
    }
  }
  if (const int err = base::WriteAll(fd.get(), content); err != 0) return fail("write", err);
  if (regular && oldSize > newSize) {
    if (RetryEintr([&] { return ::ftruncate(fd.get(), newSize); }) != 0)
      return fail("write", errno);
  }
  if (::close(fd.release()) != 0) return fail("close", errno);
  return {};
}

base::Result<void> MakeDirAll(const std::string& path) {
  struct stat st {};
  if (!HasNul(path) && RetryEintr([&] { return ::stat(path.c_str(), &st); }) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // Parents first: the path up to the "/" before its last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto parent = MakeDirAll(path.substr(0, start - 1)); !parent) return parent;
  }
  if (HasNul(path)) return SysError("mkdir", path, EINVAL);
  if (RetryEintr([&] { return ::mkdir(path.c_str(), 0755); }) != 0) {
    const int err = errno;
    // Made at the same moment by someone else, or a path such as "a/.." that names an
    // existing directory.
    if (RetryEintr([&] { return ::lstat(path.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode))
      return {};
    return SysError("mkdir", path, err);
  }
  return {};
}

base::Result<std::vector<std::string>> ReadDocumentNames(const std::string& dataDir) {
  auto opened = Open("open", dataDir, O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.error();
  const UniqueFd dir = std::move(opened).value();
  std::vector<std::string> names;
  alignas(dirent64) char buf[16384];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::getdents64(dir.get(), buf, sizeof buf); });
    if (n < 0) return SysError("readdirent", dataDir, errno);
    if (n == 0) break;
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        const std::string nameZ(name);
        if (RetryEintr([&] {
              return ::fstatat(dir.get(), nameZ.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
          if (errno == ENOENT) continue;  // removed since the listing was read
          return SysError("lstat", dataDir + "/" + nameZ, errno);
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type != DT_DIR && IsDocumentName(name)) names.emplace_back(name);
    }
  }
  // std::string compares as unsigned bytes, so "B.md" < "a.md" < "\xC3\xA9.md".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Storage::Storage(std::string dataDir) : dataDir_(std::move(dataDir)) {}

base::Result<std::vector<std::string>> Storage::ListFiles() const {
  auto names = ReadDocumentNames(dataDir_);
  if (!names) return names.error().wrap("failed to read directory");
  return names;
}

base::Result<std::string> Storage::GetFile(std::string_view filename) const {
  const std::string path = base::JoinPath(dataDir_, filename);
  const auto fail = [&](const base::Error& err) -> base::Error {
    if (err.cause() == ENOENT) return base::Error("file not found: " + std::string(filename));
    return err.wrap("failed to read file");
  };
  const NameLocks::Held lock(Locks(), path, /*exclusive=*/false);
  auto opened = Open("open", path, O_RDONLY);
  if (!opened) return fail(opened.error());
  const UniqueFd fd = std::move(opened).value();
  // The reported size is only a first guess: files can grow, and some report 0.
  struct stat st {};
  size_t guess = 0;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) guess = static_cast<size_t>(st.st_size);
  std::string data(guess + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(std::max<size_t>(data.size() * 2, 4096));
    const ssize_t n =
        RetryEintr([&] { return ::read(fd.get(), data.data() + used, data.size() - used); });
    if (n < 0) return fail(SysError("read", path, errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

base::Result<void> Storage::SaveFile(std::string_view filename, std::string_view content) const {
  const std::string path = base::JoinPath(dataDir_, filename);
  const SaveTicket ticket;
  const NameLocks::Held lock(Locks(), path, /*exclusive=*/true);
  if (auto written = WriteInPlace(path, content); !written)
    return written.error().wrap("failed to write file");
  return {};
}

base::Result<void> Storage::DeleteFile(std::string_view filename) const {
  const std::string path = base::JoinPath(dataDir_, filename);
  const NameLocks::Held lock(Locks(), path, /*exclusive=*/true);
  int err = EINVAL;
  if (!HasNul(path)) {
    if (RetryEintr([&] { return ::unlink(path.c_str()); }) == 0) return {};
    const int unlinkErr = errno;
    if (RetryEintr([&] { return ::rmdir(path.c_str()); }) == 0) return {};
    // rmdir's reason is the better one unless the name is simply not a directory.
    err = errno == ENOTDIR ? unlinkErr : errno;
  }
  if (err == ENOENT) return base::Error("file not found: " + std::string(filename));
  return SysError("remove", path, err).wrap("failed to delete file");
}

std::unique_ptr<Storage> NewStorage(std::string dataDir) {
  if (auto made = MakeDirAll(dataDir); !made)
    logger::Fatalf("Failed to create data directory: %s", made.error().message().c_str());
  return std::make_unique<Storage>(std::move(dataDir));
}

bool WaitForSaves(std::chrono::milliseconds limit) {
  SaveGate& g = Gate();
  std::unique_lock lock(g.mu);
  g.closed = true;
  return g.cv.wait_for(lock, limit, [&] { return g.running == 0; });
}

}  // namespace storage
