// The search index and the link graph of the documents in one data directory.
//
// Design: an in-memory trigram index. Every document's content is case folded (fold.h) and
// its byte trigrams hashed into kBuckets buckets; the postings (postings.h) say which
// documents have which buckets. A query word of three bytes or more selects the documents
// that have all of its trigrams' buckets; shorter words select every document. Candidates are then
// read from disk and verified (query.h), so hash collisions cost time, never a wrong answer, and
// the index holds no copy of the text. Names are kept folded in memory and matched directly.
//
// Ids only grow: a changed document gets a new id appended to the postings and the old id is
// marked dead, so they stay sorted without rewriting; when dead ids outnumber live ones the
// postings are rewritten without them.
//
// Start() opens an inotify watch on the directory first and then builds the index from the
// watch's own thread, on one thread per usable CPU at the lowest priority: the first lists the
// directory in batches (storage/document_lister.h), and each thread reads whole batches as they
// come, the documents in bounded blocks (scan.h), appending their records to the batch's run
// per part of the buckets; those runs are the postings. Until the build is in,
// Search and LinksOf answer from a scan of the files. The watch keeps the index current for every
// writer, this server's saves included: events are coalesced per name (a burst of writes is one
// change), and a change whose content hash equals the indexed one is no change. Each change is
// indexed before the listener hears of it, so a client told of a change finds it searchable.
// A changed document is read under the shared lock that saves and deletes exclude, as the
// store's reads are: one that a save holds is left for the watch to offer again, so a change
// never carries a save half made. A writer that takes no lock may be reported part-way when it
// pauses, but its last write is reported after it is done: the last change of a name carries
// the state it was left in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "index/postings.h"
#include "index/query.h"
#include "index/scan.h"
#include "index/tag_table.h"
#include "storage/layout.h"

namespace docindex {

class DirWatcher;

struct Change {
  enum class Kind { kSaved, kDeleted, kRenamed };
  std::string name;
  Kind kind;
  std::string etag;  // kSaved, kRenamed: the entity tag of the bytes indexed (storage::ContentTag)
  std::string from;  // kRenamed: the name it had
};

struct Links {
  std::vector<std::string> outgoing;  // targets named by the document, whether they exist or not
  std::vector<std::string> incoming;  // documents that link to it
};

struct IndexStats {
  bool ready = false;
  size_t documents = 0;     // live documents
  size_t postingBytes = 0;  // encoded postings, capacity included
  size_t memoryBytes = 0;   // everything the index holds, approximately
  size_t tagBytes = 0;      // of that, the documents' tags and their counts
};

class Index {
 public:
  using Listener = std::function<void(const Change&)>;

  // The store's layout (its data directory and the file system it lies on); nothing happens
  // before Start.
  explicit Index(std::shared_ptr<const storage::Layout> layout);
  explicit Index(std::string dataDir) : Index(storage::Layout::Make(std::move(dataDir))) {}
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  // Stops the watch and the build and joins their threads.
  ~Index();

  // Called on the watcher thread for each change, after the index has it. Set before Start.
  void setListener(Listener listener) { listener_ = std::move(listener); }
  // Threads of the start-up build; 0 (the default): one per CPU this process may use.
  void setBuildThreads(size_t threads) { buildThreads_ = threads; }

  // Opens the watch (without it the index follows only Refresh) and starts the build in the
  // background.
  void Start();
  // Blocks until the first build is in (tests and benchmarks).
  void WaitReady() const;
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Whether the inotify watch is running.
  bool watching() const { return watcher_ != nullptr; }

  // The documents that match the folded words (ParseQuery), best first, at most limit.
  std::vector<Hit> Search(const std::vector<std::string>& words, size_t limit) const;
  // The same with the query's tag filters; a query of tags alone gives the tagged documents
  // by name, without matches.
  std::vector<Hit> Search(const Query& query, size_t limit) const;
  // Every tag of the live documents with its count (a sub-tag counts for its parents), by
  // TagKey. The build counts the documents by name, so a tag is spelled as the first of
  // them by name writes it.
  std::vector<TagCount> Tags() const;
  // The tags of one document, in its order, spelled as Tags() spells them; empty when unknown.
  std::vector<std::string> TagsOf(std::string_view name) const;
  Links LinksOf(std::string_view name) const;

  // Reads one document again now and reports the change as the watch would (after a save
  // that holds it).
  void Refresh(std::string_view name);

  // A rename of from to to is about to be made: the deletion of from and the save of to that
  // the watch then sees are reported as one kRenamed change of to, once both are in. Cancel
  // when the rename was not made (what was held back is then reported as it came).
  void ExpectRename(std::string from, std::string to);
  void CancelRename(const std::string& from, const std::string& to);

  IndexStats stats() const;
  // A hash of the documents and of every posting list: two indexes of the same files agree
  // exactly when their fingerprints do.
  uint64_t Fingerprint() const;

 private:
  struct Doc {
    std::string name;
    std::string foldedName;
    uint64_t hash = 0;
    std::vector<std::string> links;
    TagTable::DocTags tags;
    bool alive = false;
  };
  // A query's tag filters as numbers of one table.
  struct TagFilter {
    std::vector<uint32_t> all;
    std::vector<uint32_t> none;
    bool impossible = false;  // a tag asked for that no document has
    TagFilter(const TagTable& table, const Query& query);
    bool Pass(const TagTable::DocTags& tags) const;
  };
  struct Chunk;  // of the build
  // What one document contributes, computed without the lock.
  struct Analysed {
    Doc doc;
    std::vector<uint32_t> buckets;  // increasing
  };

  // Hands a change to the listener, or holds it back for an expected rename.
  void deliver(Change change);

  void build();
  // These return the names a save or delete held: the watch offers them again.
  std::vector<std::string> onBatch(const std::vector<std::string>& names, bool overflow);
  std::vector<std::string> rescan();
  std::vector<std::string> updateAll(const std::vector<std::string>& names);
  // Re-reads name under the lock saves exclude, so that a save is seen whole, never half
  // made, and applies the result; the change, if there is one, goes to the listener. False:
  // held (SaveLock::kUnlessHeld), nothing read. scratch: reused across the names of one batch
  // (it is large).
  bool update(const std::string& name, ScanScratch& scratch, SaveLock saveLock);
  void compactLocked();
  // The tags of a document read from its file (before the build is in); empty when absent.
  std::vector<std::string> readTags(const std::string& name, ScanScratch& scratch) const;
  std::string pathOf(std::string_view name) const;
  std::vector<Hit> search(const std::vector<std::string>& words, const Query* filter,
                          size_t limit) const;
  std::vector<Hit> verify(const std::vector<std::pair<std::string, std::string>>& candidates,
                          const std::vector<std::string>& words) const;
  Links scanLinks(std::string_view name) const;

  const std::shared_ptr<const storage::Layout> layout_;
  const std::string& dataDir_;  // layout_->dataDir()
  Listener listener_;
  size_t buildThreads_ = 0;

  mutable std::shared_mutex mu_;
  std::vector<Doc> docs_;  // by id
  std::unordered_map<std::string, uint32_t> byName_;
  std::vector<PartPostings> parts_;  // kParts once built
  size_t live_ = 0;
  size_t dead_ = 0;
  TagTable tagTable_;  // of the live documents

  struct ExpectedRename {
    std::string from;
    std::string to;
    bool fromGone = false;
    std::optional<Change> saved;
  };
  std::mutex renamesMu_;
  std::vector<ExpectedRename> renames_;

  std::atomic<bool> ready_{false};
  mutable std::mutex readyMu_;
  mutable std::condition_variable readyCv_;
  std::atomic<bool> stopping_{false};
  std::thread builder_;  // only when the watch could not be opened
  std::unique_ptr<DirWatcher> watcher_;
};

}  // namespace docindex
