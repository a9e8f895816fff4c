// The markdown file store: documents are files lying directly in one data directory, one file
// per document, named by the document's name. Every operation works on the file system afresh
// (what is kept between calls is checked against the file on every call: document_cache.h,
// snapshot_cache.h), so changes made by other programs are seen by the next call.
//
// What the store keeps for itself lies in the hidden folder ".inkpot/" of the data directory
// (a directory, so never listed): the save journal, the history and the unlinked copies that
// large replies are sent from (layout.h says where). The store reaches the disk through its
// layout's file system (fs.h).
//
// Saves are durable and crash-safe, and they keep the file's identity:
//  1. lock: the document is opened (created with mode 0644 if missing) and locked exclusively
//     with an open-file-description lock, which orders threads and other processes alike;
//  2. check: SaveOptions::check sees the current document (the one place to test a
//     precondition or copy the old content away, under the lock, before anything is written);
//  3. journal: the whole new content goes to the document's journal entry (locked while the
//     save runs), synced;
//  4. in place: space for the new content is reserved, then the file is overwritten and cut
//     to its new length (same inode, mode and owner), then synced; a new name also has the
//     data directory synced;
//  5. the journal entry is marked finished (see journal.h).
// A delete takes the same lock, removes the name's journal entry durably (so that no start-up
// can bring the document back), then the name, then syncs the data directory.
// A batch (ApplyBatch) changes several documents as one unit: it locks every document it
// touches in the order of their names' bytes (so that two batches, or a batch and single saves,
// never wait for each other in a circle), runs each document's check, removes the documents'
// own journal entries durably (no older save of theirs may be finished over the batch), writes
// ONE entry holding every record and the rename, synced, then renames (renameat2 without
// replacing: the file keeps its inode) and writes each document in place, syncs them and the
// directory, and removes its entry durably. A start-up finishes a whole batch entry: the rename
// when its source is still there, then every write again (writing the same bytes twice is no
// harm). So after a kill every document of a batch is all old or all new.
// A crash before step 3 completes leaves the old document (a torn entry fails its checksum
// and is dropped); after it, NewStorage finishes the save from the entry. So after a kill or
// a power cut every document is wholly old or wholly new, and a save that answered success is
// on stable storage. Reads take a shared lock, so they never see a save half-written, nor do
// other processes that lock (a reader that takes no lock can). There is no lock table of our
// own: open-file-description locks belong to the open file, so they order this process's
// threads exactly as they order other processes, and one mechanism cannot disagree with itself.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "storage/document_cache.h"
#include "storage/document_name.h"
#include "storage/history.h"
#include "storage/layout.h"
#include "storage/snapshot_cache.h"
#include "storage/writers_first.h"

namespace storage {

// The document as it is when a save or delete holds its exclusive lock.
class CurrentDocument {
 public:
  CurrentDocument(int fd, const struct stat& st, bool exists) : fd_(fd), st_(st), exists_(exists) {}
  // False when this save is creating the name.
  bool exists() const { return exists_; }
  const struct stat& status() const { return st_; }
  // The current bytes: empty for a name being created; a document that cannot be read (not a
  // regular file, or not readable) fails with kind kIo.
  base::Result<std::string> read() const;

 private:
  int fd_;
  struct stat st_;
  bool exists_;
};

// The steps of a save, for SaveOptions::afterStep.
// kOpened: the document opened, or made, and its lock not yet asked for.
enum class SaveStep { kOpened, kJournalWritten, kWrittenInPlace, kSynced };

struct SaveOptions {
  // Runs under the exclusive lock before anything is written; a failure is returned by the
  // save as it stands (not reworded) and nothing is changed. A name this save created is
  // removed again.
  std::function<base::Result<void>(const CurrentDocument&)> check;
  // For tests that stop a save between its steps; gets the document's open descriptor.
  std::function<void(SaveStep, int fd)> afterStep;
};

// One document of a batch: its name (as it is once the batch's rename is done) and the content
// it gets.
struct BatchWrite {
  DocumentName name;
  std::string content;
};

struct BatchRename {
  DocumentName from;
  DocumentName to;
};

// The steps of a batch, for BatchOptions::afterStep. kWritten comes after each document's
// write in place, before its sync; kSynced once every document and the directory are synced,
// before the entry is removed.
enum class BatchStep { kLocked, kJournalWritten, kRenamed, kWritten, kSynced };

struct BatchOptions {
  // Runs under every lock, before anything is written, for each write in name order (the
  // renamed document's write sees it under its old name's lock): the place to test a
  // precondition, to keep the old version, or to derive the content from what the document
  // holds now (write.content may be changed). false leaves the document out of the batch; a
  // failure ends the batch with nothing changed.
  std::function<base::Result<bool>(BatchWrite& write, const CurrentDocument&)> check;
  // The same for the rename's source, before the checks of the writes.
  std::function<base::Result<void>(const CurrentDocument&)> checkRenamed;
  std::function<void(BatchStep)> afterStep;
};

struct DeleteOptions {
  // As SaveOptions::check; the document is absent when it cannot be opened for writing
  // (a dangling link, a directory, a pipe without reader), which a delete still removes.
  std::function<base::Result<void>(const CurrentDocument*)> check;
};

// A document's content for a reply: in memory, or (for a large document) in an unlinked
// copy taken under the shared lock, which stays consistent however the document changes. (A
// reply cannot be sent with sendfile from the document itself, even under the lock: sent
// bytes keep referring to the document's cached pages until the client has read them, and a
// save that rewrites those pages in place after the lock is gone changes them.) The copy may
// be one kept from an earlier read of the document in the same state (SnapshotCache), shared
// with other replies: read it with pread or sendfile at an explicit offset, never write it.
struct DocumentContent {
  std::string bytes;  // when file is not valid
  // The copy's space, counted against the bound of all copies until it is let go: whoever
  // takes file over takes this too, and lets go of it after closing file (declared first,
  // so that it is destroyed last).
  SnapshotCache::CopyHold hold;
  base::UniqueFd file;  // read from offset 0, size bytes
  uint64_t size = 0;
  // For a copy: the document's state while it was copied (nullopt when a writer that takes no
  // lock changed it meanwhile), and the wall clock just before that state was read.
  std::optional<struct stat> copiedState;
  struct timespec seenAt {};
  // The copy's tag when it is already known (empty: ContentTagOf hashes the copy).
  std::string tag;
  // Held while this copy is the one that other readers of the same state wait for.
  SnapshotCache::CopyTurn turn;
};

enum class Operation { kRead, kSave, kDelete };

// A document's file is dataDir and the name joined with "/" and cleaned lexically
// (base::JoinPath): "./data" and "notes.md" give "data/notes.md".
//
// System error texts inside the messages read "<step> <path>: <reason>", with the step one of
// open, read, write, close, readdirent, lstat, remove (fsync for a directory that cannot be
// synced), and the cause set to the error number. EINTR is retried for every step but close.
// Errors have kind kNotFound for a missing document, kUnavailable for a read that finds no room
// for its copy (see ReadDocument), kIo for other system failures.
//
// All operations are thread-safe, may run concurrently in any order, and block (locks, syncs):
// call them off the I/O threads (all but ReadWithoutBlocking). Documents are opened
// non-blocking, so a pipe never stalls an operation: one without writer reads as empty, and a save
// into one without reader fails with the system's error.
class Storage {
 public:
  // Takes dataDir as configured; it is never made absolute or cleaned. Does not touch the
  // file system (NewStorage makes the directory and replays the journal).
  explicit Storage(std::string dataDir);
  // The same over a layout made elsewhere, whose file system the store then uses.
  explicit Storage(std::shared_ptr<const Layout> layout);

  // The names of the documents: the directory's entries that are not directories (symbolic
  // links never are) and whose names end in ".md", sorted by unsigned bytes. Error:
  // "failed to read directory: <step> <dataDir as configured>: <reason>"; no partial list.
  base::Result<std::vector<std::string>> ListFiles() const;

  // The document's bytes, read to the end of the file under a shared lock. Errors: "file not
  // found: <name>" (no cause) when a step fails with ENOENT, else "failed to read file:
  // <system error>" (a directory fails at "read" with EISDIR; a pipe or device that gives more
  // than kMaxStreamBytes at "read" with EFBIG, "file too large").
  base::Result<std::string> GetFile(const DocumentName& filename) const;

  // As GetFile, but a regular file above inMemoryLimit bytes comes as an unlinked copy, so a
  // reply need not hold it in memory: the copy kept of the document in the same state when
  // there is one, else a new one. Where no copy can be made it is read into memory, except
  // for want of space, which fails the read with kind kUnavailable (try again later):
  //  - all copies in use, this one included, would hold more than SnapshotCache::CopyBound
  //    allows, still after waiting briefly for other replies to let go of theirs: "failed to
  //    read file: copy <path>: too many large replies in progress" (cause EAGAIN); with no
  //    other copy held, "failed to read file: read <path>: no space left on device" (ENOSPC);
  //  - the copy finds no space (ENOSPC, EDQUOT) even after the kept copies are dropped: "failed
  //    to read file: read <path>: <reason>".
  // Readers of the same state that come meanwhile may wait (briefly) for a new copy to be
  // kept: call ContentTagOf at once and drop the content when its reply no longer needs it.
  base::Result<DocumentContent> ReadDocument(const DocumentName& filename,
                                             uint64_t inMemoryLimit) const;

  // The strong tag of exactly content's bytes (ContentTag). A copy's tag is the one last
  // hashed for the document in the same state (SnapshotCache), else hashed from the copy,
  // which is then kept for later reads of that state. Error: "failed to read file: <reason>".
  base::Result<std::string> ContentTagOf(const DocumentContent& content) const;

  // The document's bytes and tag when they can be had without waiting for anything: from
  // cache while it shows the file unchanged (see document_cache.h), else read from a regular
  // file of at most limit bytes, every directory entry on the way and every page of it in
  // memory, and no save holding it (the shared lock is tried, never waited for), and offered
  // to cache (when not null). nullptr whenever none of that holds, failures included:
  // ReadDocument, off the I/O threads, then answers. Never blocks, so it may run on an I/O
  // thread.
  std::shared_ptr<const SmallDocument> ReadWithoutBlocking(const DocumentName& filename,
                                                           size_t limit,
                                                           DocumentCache* cache = nullptr) const;

  // Creates the document (mode 0644 less the umask) or rewrites it in place (it keeps its
  // inode, mode and owner; a symbolic link's target is written), by the steps above; returns
  // once the content is on stable storage. Error: "failed to write file: <system error>".
  // When the space for the new content cannot be reserved (ENOSPC, EDQUOT: "write <path>: no
  // space left on device"), an existing document keeps its old content byte for byte; a
  // document that this call created is removed again on any failure. When the journal entry
  // cannot get space, or the store's folder may not be written, the content is still written
  // in place, without the journal's protection. Pipes and devices are written as a stream,
  // without journal.
  // Once WaitForSaves has been called, a save that has not started yet never starts: the call
  // blocks until the process ends.
  base::Result<void> SaveFile(const DocumentName& filename, std::string_view content,
                              const SaveOptions& options = {}) const;

  // Applies the writes and the rename as one unit, by the steps above; returns the names
  // written (in name order) once everything is on stable storage. The rename's source must be a
  // regular file ("file not found: <name>", kind kNotFound), its target missing ("file already
  // exists: <name>", kind kConflict, also when it appears while the batch runs); a write may not
  // name the source, nor two writes one name or one file (kind kInvalid). Where the journal
  // cannot be written the batch fails with nothing changed: unlike a save it never goes
  // without. When the history keeps versions, the rename moves the source's versions to the
  // target. Other errors: "failed to write file: <system error>"; one after the first document
  // was touched leaves the entry, which the next start finishes.
  base::Result<std::vector<std::string>> ApplyBatch(std::vector<BatchWrite> writes,
                                                    std::optional<BatchRename> rename,
                                                    const BatchOptions& options = {}) const;

  // Unlinks the name, or else removes an empty directory of that name (a symbolic link is
  // removed itself), under the exclusive lock, then syncs the directory. Errors: "file not
  // found: <name>" (no cause) for ENOENT, else "failed to delete file: remove <path>:
  // <reason>".
  base::Result<void> DeleteFile(const DocumentName& filename,
                                const DeleteOptions& options = {}) const;

  // The failure op reports for a name that DocumentName::Make refused (why), worded as op's
  // other failures ("failed to read file: read .: is a directory"), with kind kInvalid.
  base::Error NameRefused(Operation op, std::string_view name, const base::Error& why) const;

  // Finishes every save that the journal holds (see above), logging "Recovered document: %s"
  // for each, and drops torn entries. NewStorage calls it; entries that another process is
  // using are left to it.
  // Batch entries are finished after the single saves; the renames they finished are
  // returned, for the history (which opens later) to follow.
  std::vector<std::pair<std::string, std::string>> ReplayJournal() const;

  const std::string& dataDir() const { return layout_->dataDir(); }
  // Where everything lies, shared with the history, the attachments and the index.
  const std::shared_ptr<const Layout>& layout() const { return layout_; }

  // The copies and tags of large documents that reads keep (for tests).
  SnapshotCache& snapshots() const { return snapshots_; }

  // Whether the name is a document that is there now (any kind of file but a directory).
  bool DocumentExists(const DocumentName& filename) const;

  // The earlier versions; null when the store keeps none (see NewStorage).
  History* history() const { return history_.get(); }
  void setHistory(std::unique_ptr<History> history) { history_ = std::move(history); }
  // Why history() is null, as users are told: "history is off: <reason>".
  const std::string& historyOff() const { return historyOff_; }
  void setHistoryOff(std::string why) { historyOff_ = std::move(why); }

 private:
  std::string path(const DocumentName& name) const;
  std::vector<std::pair<std::string, std::string>> ReplayBatches() const;

  std::shared_ptr<const Layout> layout_;
  // What path() puts before a name; empty when dataDir holds a NUL, which no path may carry.
  std::string namePrefix_;
  bool prefixUsable_ = true;
  std::unique_ptr<History> history_;
  std::string historyOff_ = "history is off";
  mutable SnapshotCache snapshots_;  // a cache: reads fill it
  mutable WritersFirst writers_;
};

// Makes dataDir with every missing parent (mode 0755 less the umask; an existing directory,
// also through a symbolic link, is accepted), makes the store's hidden folder, replays the
// journal and returns the store, owned by the caller. When the directory cannot be made, ends
// the process through logger::Fatalf("Failed to create data directory: %v"), for example
// "mkdir ./data: not a directory". Opens the history of earlier versions; when that fails the
// store keeps none (saves go on without) and logs the error line "History disabled: <error>";
// historyOff() then gives the reason. Call once at start-up, after
// logger::Init.
std::unique_ptr<Storage> NewStorage(std::string dataDir);

// Held for the length of one write to the data directory that a stop signal must wait for
// (saves and deletes of documents and attachments). Once WaitForSaves has been called, making
// one blocks until the process ends.
class SaveTicket {
 public:
  SaveTicket();
  ~SaveTicket();
  SaveTicket(const SaveTicket&) = delete;
  SaveTicket& operator=(const SaveTicket&) = delete;
};

// For a stop signal: lets no further save or delete start (see SaveFile), then waits up to
// limit for those already running, of every Storage in the process, to finish. Returns true
// when none is running any more, false when the limit ran out first. Call it only when the
// process is about to end. Thread-safe; meant for the main thread while other threads save.
bool WaitForSaves(std::chrono::milliseconds limit);

}  // namespace storage
