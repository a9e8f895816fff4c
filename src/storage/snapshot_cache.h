// Large documents as last copied for a reply: for each file, the state it was copied in, the
// tag of those bytes and, while there is room and readers keep coming, the unlinked copy
// itself. A reply of an unchanged document then needs neither a copy nor a hash pass.
//
// An entry is keyed by the file's whole state (base::SameFileState) and recorded only when
// that state had settled before the copy began (base::HasSettled): any later write stamps a
// different change time. A copy taken under the shared lock in state S (S read again after
// the copy) therefore holds the document's bytes for as long as an fstat under the lock still
// shows S. Writers that take no lock and change bytes without changing the time (a
// write through a shared mapping, whose time stamp lags) are not seen.
//
// Copies are never written once made. Each hit gets a descriptor of its own (a dup), so a
// reply in flight keeps its copy however the cache drops it; the disk space goes with the last
// descriptor. Kept copies hold at most Limits::maxBytes in all, and at most a quarter of the
// space that was free when each was kept; a copy unused for Limits::idle is dropped by a
// thread of the cache's own (started with the first copy kept), so an idle server holds none.
//
// Every copy made for a reply, kept or not, is also counted from before it is made until the
// last descriptor of it is closed (claimCopy, CopyHold): a reply that a client never reads
// holds its copy's disk for as long as the connection lasts, and without a bound a crowd of
// such clients fills the disk that saves need. All copies together stay within CopyBound.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_state.h"
#include "base/unique_fd.h"

namespace storage {

class SnapshotCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Entries kept at most; the whole table is dropped when full (documents large enough to be
  // worth an entry are few).
  static constexpr size_t kCapacity = 4096;

  struct Limits {
    uint64_t maxBytes = uint64_t{256} << 20;
    Clock::duration idle = std::chrono::seconds(10);
    // What all copies for replies may hold at least, where a quarter of the free space allows.
    uint64_t copiesFloor = uint64_t{256} << 20;
  };

  // The disk a copy for a reply takes, counted against the bound of all copies from the
  // moment it is claimed until the last holder lets go. Whoever holds a descriptor of the
  // copy holds this too, and lets go of it only after closing that descriptor, so that the
  // space counted free again is free on disk.
  class CopySpace;
  using CopyHold = std::shared_ptr<const CopySpace>;

  // The bytes that all copies for replies may hold together: the larger of floor and twice
  // the largest copy (so that a document's next copy can be made while its last one is still
  // being sent), and never more than a quarter of freeBytes, the space free where copies go.
  static uint64_t CopyBound(uint64_t floor, uint64_t largest, uint64_t freeBytes);

  struct Claim {
    CopyHold hold;  // null when refused
    // Refused while other copies were held: their readers end, so a later try may pass.
    // False for a refusal with none held, where the disk itself is short of space.
    bool othersHeld = false;
  };
  // Room for a new copy of bytes within CopyBound, the copies already held counted.
  // freeBytes measures the space free where copies go (measured again after each wait).
  // Kept copies that no reply uses are dropped first when there is no room; then, while other
  // copies are held, it waits up to wait for them to be let go. Thread-safe.
  Claim claimCopy(uint64_t bytes, const std::function<uint64_t()>& freeBytes, Clock::duration wait);
  // The bytes of all copies claimed and not let go yet, kept ones included.
  uint64_t heldBytes() const;

  explicit SnapshotCache(Limits limits);
  SnapshotCache() : SnapshotCache(Limits{}) {}
  // Stops the thread; kept copies are closed.
  ~SnapshotCache();
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // Whether a copy of a file in state st, begun after the wall clock read seenAt, may be kept.
  static bool Settled(const struct stat& st, const struct timespec& seenAt) {
    return base::HasSettled(st, seenAt);
  }

  // The turn of the one reader copying a file in some state (see beginCopy); ends when
  // destroyed.
  class CopyTurn {
   public:
    CopyTurn() = default;
    CopyTurn(CopyTurn&& other) noexcept
        : cache_(std::exchange(other.cache_, nullptr)), st_(other.st_) {}
    CopyTurn& operator=(CopyTurn&& other) noexcept {
      if (this != &other) {
        end();
        cache_ = std::exchange(other.cache_, nullptr);
        st_ = other.st_;
      }
      return *this;
    }
    ~CopyTurn() { end(); }
    explicit operator bool() const { return cache_ != nullptr; }

   private:
    friend class SnapshotCache;
    CopyTurn(SnapshotCache* cache, const struct stat& st) : cache_(cache), st_(st) {}
    void end();
    SnapshotCache* cache_ = nullptr;
    struct stat st_ {};
  };

  // For readers that miss one state at once: the first gets the turn to copy the file (hold
  // it until its copy is recorded or given up); the others wait, up to limit, for that turn
  // to end and get an empty turn: they look again (find), and copy for themselves when there
  // is still no copy. So a burst of readers makes one copy, not one each. Thread-safe.
  CopyTurn beginCopy(const struct stat& st, Clock::duration limit);

  struct Found {
    std::string tag;
    CopyHold hold;        // the kept copy's space, to be let go after copy is closed
    base::UniqueFd copy;  // the caller's own descriptor of the kept copy; invalid if none is kept
    uint64_t size = 0;
  };

  // What is kept for the file in exactly state st, or nullopt. An entry of the same file in
  // another state is dropped: the file has changed since. Thread-safe.
  std::optional<Found> find(const struct stat& st);

  // Records tag for the file in state st (taken before its bytes were copied, and still its
  // state after), unless st's state had not settled at seenAt (the wall clock
  // before the copy began). copy, when not -1, is a file holding exactly those st.st_size
  // bytes that nobody writes any more, and hold its claimed space (null for a copy not
  // counted); the cache keeps a descriptor of its own of it, and the hold, while the limits
  // allow, given freeBytes left on its file system. An entry already there for st stays as it
  // is. Thread-safe.
  void record(const struct stat& st, const std::string& tag, int copy, const CopyHold& hold,
              const struct timespec& seenAt, uint64_t freeBytes);

  // Drops what is kept for the file (its device and inode): it has just been rewritten.
  void forget(const struct stat& st);
  // Drops every kept copy (the tags stay), for a copy or save that found no space. Returns the
  // bytes they held (freed on disk once no reply uses them any more).
  uint64_t dropCopies();
  // Drops the copies not asked for since before now - Limits::idle (the thread's work).
  void dropIdle(Clock::time_point now);
  // The bytes of the copies kept.
  uint64_t keptBytes() const;

  // The wall clock that settles states; tests move it.
  struct timespec now() const;
  void setClockForTest(std::function<struct timespec()> clock) { clock_ = std::move(clock); }

 private:
  struct Entry {
    struct stat state;  // as recorded
    std::string tag;
    CopyHold hold;
    base::UniqueFd copy;
    Clock::time_point lastUsed;
  };
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };
  struct FileIdHash {
    size_t operator()(const FileId& id) const {
      return std::hash<ino_t>()(id.ino) * 31 + std::hash<dev_t>()(id.dev);
    }
  };
  // A copy let go of; members go in reverse order, so the descriptor is closed before its
  // space counts as free.
  struct Dropped {
    CopyHold hold;
    base::UniqueFd copy;
  };
  using Closed = std::vector<Dropped>;
  // What claims count, shared with the holds, which may outlive the cache.
  struct Ledger {
    std::mutex mu;
    std::condition_variable released;
    uint64_t releases = 0;  // holds let go so far: a waiter sees whether any went meanwhile
    uint64_t held = 0;
    std::multiset<uint64_t> sizes;  // of the copies held, for the largest
  };

  // With mu_ held: moves the entry's copy to closed (closed after mu_ is released: the last
  // close of a large unlinked file frees its blocks, which readers should not wait for).
  void dropCopy(Entry& e, Closed& closed);
  // With mu_ held: room for bytes more within the limits, dropping the least recently used
  // copies; false when there cannot be.
  bool makeRoom(uint64_t bytes, uint64_t freeBytes, Closed& closed);
  // Drops the kept copies that only the cache holds (no reply sends them); whether any went.
  bool dropUnusedCopies();
  void expireLoop();

  void endCopy(const struct stat& st);

  const Limits limits_;
  const std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  std::function<struct timespec()> clock_;
  mutable std::mutex mu_;
  std::unordered_map<FileId, Entry, FileIdHash> entries_;
  uint64_t keptBytes_ = 0;
  size_t keptCopies_ = 0;
  std::condition_variable wake_;
  std::vector<struct stat> copying_;  // the states that a reader has the turn to copy
  std::condition_variable copied_;
  bool stopping_ = false;
  std::thread expiry_;
};

}  // namespace storage
