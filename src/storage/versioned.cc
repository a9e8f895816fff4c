#include "storage/versioned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "storage/fs.h"

namespace storage {
namespace {

// What a write replaces: nullopt when the name is missing (or a directory, which holds no
// content); empty, and not regular, for a pipe or a device, whose bytes a read would consume.
struct Replaced {
  std::optional<std::string> bytes;
  bool regular = false;
};

// Reads the file at path; with locked, only when it is still that file (device and inode).
base::Result<Replaced> ReadPath(const std::string& path, const struct stat* locked) {
  Replaced out;
  const int raw =
      base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (raw < 0) {
    if (!locked && (errno == ENOENT || errno == ENOTDIR)) return out;
    return base::SysError("open", path, errno);
  }
  const base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("read", path, errno);
  if (locked && (st.st_dev != locked->st_dev || st.st_ino != locked->st_ino))
    return base::SysError("open", path, ESTALE);
  if (S_ISDIR(st.st_mode)) return out;
  out.bytes.emplace();
  if (!S_ISREG(st.st_mode)) return out;
  out.regular = true;
  auto data = ReadAll(fd.get(), path, static_cast<size_t>(st.st_size));
  if (!data) return data.error();
  out.bytes = std::move(data).value();
  return out;
}

// The content the write replaces. doc is null for a delete of what cannot be opened for
// writing (a read-only file, say), which is removed without the lock and so read without it.
base::Result<Replaced> ReadCurrent(const CurrentDocument* doc, const std::string& path) {
  if (doc == nullptr) return ReadPath(path, nullptr);
  Replaced out;
  if (!doc->exists()) return out;
  if (!S_ISREG(doc->status().st_mode)) {
    out.bytes.emplace();
    return out;
  }
  auto bytes = doc->read();
  // A delete holds the document open for writing only: the same file is opened again.
  if (!bytes && bytes.error().cause() == EBADF) return ReadPath(path, &doc->status());
  if (!bytes) return bytes.error();
  out.bytes = std::move(*bytes);
  out.regular = true;
  return out;
}

base::Result<void> BeforeReplace(History* history, const std::string& path, const std::string& name,
                                 const CurrentDocument* doc, const std::string_view* next,
                                 const WriteOptions& options, WriteOutcome& outcome,
                                 std::string_view failure) {
  const KeptFor reason = next == nullptr          ? KeptFor::kDelete
                         : options.conflictChoice ? KeptFor::kConflictChoice
                                                  : KeptFor::kSave;
  const bool checks = !options.precondition.empty();
  const bool copy = history != nullptr;
  // Without history and without a condition the document is not read at all.
  if (!checks && !copy) return {};
  auto read = ReadCurrent(doc, path);
  if (!read) {
    if (checks) return read.error().wrap(failure);
    // Without a condition to decide, an unreadable document is still written as before.
    return {};
  }
  const std::optional<std::string>& current = read->bytes;
  const bool regular = read->regular;
  if (checks) {
    std::optional<std::string> tag;
    if (current) tag = ContentTag(*current);
    outcome.check = Evaluate(options.precondition, tag);
    if (outcome.check != Check::kPass) {
      outcome.currentTag = std::move(tag);
      return base::Error(base::ErrorKind::kConflict, outcome.check == Check::kExists
                                                         ? "document already exists"
                                                         : "document changed since it was read");
    }
  }
  if (!copy || !current || !regular) return {};
  // Nothing is replaced by the same bytes; an empty document is not worth a version unless
  // it is the last one, or the user chose over it.
  if (next != nullptr && *next == *current) return {};
  if (reason == KeptFor::kSave && current->empty()) return {};
  if (auto kept = history->keep(name, *current, reason); !kept) return kept.error().wrap(failure);
  return {};
}

}  // namespace

SaveOptions VersionedSave(const Storage& store, const DocumentName& name, std::string_view next,
                          const WriteOptions& options, WriteOutcome& outcome) {
  SaveOptions save;
  save.check = [&store, &name, next, &options, &outcome](const CurrentDocument& doc) {
    return BeforeReplace(store.history(), store.layout()->document(name.str()), name.str(), &doc,
                         &next, options, outcome, "failed to write file");
  };
  return save;
}

DeleteOptions VersionedDelete(const Storage& store, const DocumentName& name,
                              const WriteOptions& options, WriteOutcome& outcome) {
  DeleteOptions del;
  del.check = [&store, &name, &options, &outcome](const CurrentDocument* doc) {
    return BeforeReplace(store.history(), store.layout()->document(name.str()), name.str(), doc,
                         nullptr, options, outcome, "failed to delete file");
  };
  return del;
}

base::Result<void> CheckBatchDocument(const Storage& store, const DocumentName& name,
                                      const CurrentDocument& doc, const std::string_view* next,
                                      const WriteOptions& options, WriteOutcome& outcome) {
  if (next == nullptr) {
    if (options.precondition.empty()) return {};
    // A rename replaces no content: the condition alone is tested, for a save's sake.
    const std::string_view same;
    return BeforeReplace(nullptr, store.layout()->document(name.str()), name.str(), &doc, &same,
                         options, outcome, "failed to write file");
  }
  return BeforeReplace(store.history(), store.layout()->document(name.str()), name.str(), &doc,
                       next, options, outcome, "failed to write file");
}

}  // namespace storage
