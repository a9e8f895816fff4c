#include "storage/attachments.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "storage/storage.h"

namespace storage {
namespace {

using base::RetryEintr;
using base::SysError;
using base::UniqueFd;

constexpr size_t kMaxExtension = 16;
// Far more than any folder holds copies of one name; bounds the search on a hostile folder.
constexpr unsigned kMaxCandidates = 100000;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// s cut to at most max bytes without splitting a UTF-8 sequence (s is valid UTF-8).
std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && IsContinuationByte(s[end])) --end;
  return s.substr(0, end);
}

// Where the extension starts: the last "." that is not the first byte, when what follows is
// short enough to be an extension; else the end of name.
size_t ExtensionStart(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtension) {
    return name.size();
  }
  return dot;
}

// Gives the stem and the extension of name, the stem cut so that stem + extra + extension fits.
std::string Fit(std::string_view name, std::string_view extra) {
  const size_t split = ExtensionStart(name);
  const std::string_view ext = name.substr(split);
  const std::string_view stem =
      CutUtf8(name.substr(0, split), kMaxAttachmentName - ext.size() - extra.size());
  std::string out(stem);
  out += extra;
  out += ext;
  return out;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Uniqueness is checked by O_EXCL; randomness only makes collisions rare.
  for (size_t i = got; i < bytes; ++i)
    raw[i] = static_cast<char>(static_cast<size_t>(::getpid()) + i);
  std::string out;
  for (const char c : raw) {
    out.push_back(base::kLowerHexDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(base::kLowerHexDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// Links a written file into the folder under the first free candidate; link(from) makes the
// link and fails with EEXIST when the name is taken, so no name is ever replaced.
template <class LinkFn>
base::Result<std::string> LinkFirstFree(std::string_view name, const std::string& dir,
                                        LinkFn link) {
  for (unsigned n = 1; n <= kMaxCandidates; ++n) {
    std::string candidate = NumberedAttachmentName(name, n);
    if (link(candidate) == 0) return candidate;
    if (errno != EEXIST) return SysError("link", base::JoinPath(dir, candidate), errno);
  }
  return SysError("link", base::JoinPath(dir, std::string(name)), EEXIST);
}

// Where the kernel has them: an unnamed file in the folder, named only once it is complete.
// Fails with the cause EOPNOTSUPP when unnamed files cannot be used here.
base::Result<std::string> SaveUnnamed(const FileSystem& fs, const std::string& dir, int dirFd,
                                      std::string_view name, std::string_view bytes) {
  const int raw =
      RetryEintr([&] { return ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644); });
  if (raw < 0) {
    const int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)
      return SysError("open", dir, EOPNOTSUPP);
    return SysError("open", dir, err);
  }
  const UniqueFd fd(raw);
  if (auto written = fs.WriteDurably(fd.get(), bytes, dir); !written) return written.error();
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  bool first = true;
  auto linked = LinkFirstFree(name, dir, [&](const std::string& candidate) {
    const int rc = ::linkat(AT_FDCWD, self.c_str(), dirFd, candidate.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc the unnamed file cannot be linked; the caller falls back to a named one.
    if (rc != 0 && first && errno == ENOENT) errno = EOPNOTSUPP;
    first = false;
    return rc;
  });
  return linked;
}

// Elsewhere: a temporary file in the store's hidden folder, linked into place and removed.
base::Result<std::string> SaveNamed(const Layout& layout, int dirFd, std::string_view name,
                                    std::string_view bytes) {
  const FileSystem& fs = layout.fs();
  const std::string& dir = layout.attachmentsDir();
  if (auto dirMade = fs.MakeDir(layout.storeDir()); !dirMade) return dirMade.error();
  const std::string temp = layout.storeDir() + "/attachment-" + RandomHex(12) + ".tmp";
  auto opened = fs.Open("open", temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!opened) return opened.error();
  UniqueFd fd = std::move(opened).value();
  auto linked = [&]() -> base::Result<std::string> {
    if (auto written = fs.WriteDurably(fd.get(), bytes, temp); !written) return written.error();
    if (::close(fd.release()) != 0) return SysError("close", temp, errno);
    return LinkFirstFree(name, dir, [&](const std::string& candidate) {
      return ::linkat(AT_FDCWD, temp.c_str(), dirFd, candidate.c_str(), 0);
    });
  }();
  ::unlink(temp.c_str());
  return linked;
}

}  // namespace

std::string SafeAttachmentName(std::string_view requested) {
  while (!requested.empty() && requested.back() == '/') requested.remove_suffix(1);
  if (const size_t slash = requested.rfind('/'); slash != std::string_view::npos) {
    requested.remove_prefix(slash + 1);
  }
  std::string clean;
  clean.reserve(requested.size());
  for (size_t i = 0; i < requested.size();) {
    const auto c = static_cast<unsigned char>(requested[i]);
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      clean.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Names go into JSON, URLs and headers: a byte that is not UTF-8 has no faithful form there.
    const size_t n = base::Utf8SequenceLength(requested.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    clean.append(requested.substr(i, n));
    i += n;
  }
  const size_t first = clean.find_first_not_of(" .");
  if (first == std::string::npos) return {};
  const size_t last = clean.find_last_not_of(' ');
  clean = clean.substr(first, last + 1 - first);
  if (clean.size() <= kMaxAttachmentName) return clean;
  return Fit(clean, "");
}

std::string NumberedAttachmentName(std::string_view name, unsigned n) {
  if (n <= 1) return std::string(name);
  return Fit(name, "-" + std::to_string(n));
}

Attachments::Attachments(std::shared_ptr<const Layout> layout, bool unnamedFiles)
    : layout_(std::move(layout)), dir_(layout_->attachmentsDir()), unnamedFiles_(unnamedFiles) {}

base::Result<std::string> Attachments::Save(std::string_view name, std::string_view bytes) const {
  const auto fail = [](const base::Error& e) { return e.wrap("failed to write attachment"); };
  // A stop signal waits for the upload's bytes to reach the disk, as for a document's save.
  const SaveTicket ticket;
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(SysError("open", dir_, EINVAL));
  }
  const FileSystem& fs = layout_->fs();
  auto made = fs.MakeDir(dir_);
  if (!made) return fail(made.error());
  // A folder made just now must survive a crash too, or the file in it goes with it.
  if (*made) {
    if (auto synced = fs.SyncDir(layout_->dataDir()); !synced) return fail(synced.error());
  }
  auto dir = fs.Open("open", dir_, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());

  base::Result<std::string> saved = SysError("open", dir_, EOPNOTSUPP);
  if (unnamedFiles_) saved = SaveUnnamed(fs, dir_, dir->get(), name, bytes);
  if (!saved && saved.error().cause() == EOPNOTSUPP) {
    saved = SaveNamed(*layout_, dir->get(), name, bytes);
  }
  if (!saved) return fail(saved.error());
  if (auto synced = fs.SyncDir(dir_); !synced) {
    ::unlinkat(dir->get(), saved->c_str(), 0);
    return fail(synced.error());
  }
  return saved;
}

base::Result<std::vector<AttachmentInfo>> Attachments::List() const {
  std::vector<AttachmentInfo> out;
  auto entries = layout_->fs().ListDir(dir_);
  if (!entries) {
    if (entries.error().cause() == ENOENT) return out;
    return entries.error().wrap("failed to read attachments");
  }
  for (const auto& e : *entries) {
    if (SafeAttachmentName(e.name) != e.name) continue;
    struct stat st {};
    if (::lstat(base::JoinPath(dir_, e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({e.name, static_cast<uint64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(),
            [](const AttachmentInfo& a, const AttachmentInfo& b) { return a.name < b.name; });
  return out;
}

base::Result<OpenAttachment> Attachments::Open(std::string_view name) const {
  const std::string notFound = "attachment not found: " + std::string(name);
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Error(base::ErrorKind::kNotFound, notFound);
  }
  const std::string path = base::JoinPath(dir_, name);
  // O_NONBLOCK: a FIFO put there by hand must not hold the thread; it is refused below anyway.
  const int raw = RetryEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (raw < 0) {
    const int err = errno;
    if (err == ENOENT || err == ELOOP || err == ENOTDIR)
      return base::Error(base::ErrorKind::kNotFound, notFound);
    return SysError("open", path, err).wrap("failed to read attachment");
  }
  OpenAttachment out{UniqueFd(raw), {}};
  if (::fstat(out.fd.get(), &out.st) != 0) {
    return SysError("stat", path, errno).wrap("failed to read attachment");
  }
  if (!S_ISREG(out.st.st_mode)) return base::Error(base::ErrorKind::kNotFound, notFound);
  return out;
}

base::Result<void> Attachments::Delete(std::string_view name) const {
  const std::string notFound = "attachment not found: " + std::string(name);
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Error(base::ErrorKind::kNotFound, notFound);
  }
  const SaveTicket ticket;
  auto dir = layout_->fs().Open("open", dir_, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().cause() == ENOENT) return base::Error(base::ErrorKind::kNotFound, notFound);
    return dir.error().wrap("failed to delete attachment");
  }
  const std::string nameZ(name);
  if (::unlinkat(dir->get(), nameZ.c_str(), 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return base::Error(base::ErrorKind::kNotFound, notFound);
    return SysError("remove", base::JoinPath(dir_, nameZ), err).wrap("failed to delete attachment");
  }
  // The name must not come back after a power cut: the user was told it is gone.
  if (auto synced = layout_->fs().SyncDir(dir_); !synced)
    return synced.error().wrap("failed to delete attachment");
  return {};
}

}  // namespace storage
