/*
 * Keeps, per device and inode, the tag recorded for one state of a file and, when there is room,
 * an open copy of it. find answers only while the stat still matches, and record replaces what no
 * longer does. mu_ guards the entries, their totals and the copying turns; the ledger has its own
 * mutex for the space claimed by copies. Dropped copies collect in a Closed list declared before
 * the lock, so they are released after mu_ is. A background thread drops copies left idle.
 */
#include "storage/snapshot_cache.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include "base/thread_priority.h"

namespace storage {

// cache_ is cleared as the turn is given back, so a second call does nothing.
void SnapshotCache::CopyTurn::end() {
  if (cache_ != nullptr) std::exchange(cache_, nullptr)->endCopy(st_);
}

// One caller at a time gets the turn for a given file state. The others wait until it ends or
// limit passes and get an empty turn either way, even if the state is free by then.
SnapshotCache::CopyTurn SnapshotCache::beginCopy(const struct stat& st, Clock::duration limit) {
  std::unique_lock lock(mu_);
  const auto taken = [&] {
    return std::any_of(copying_.begin(), copying_.end(),
                       [&](const struct stat& c) { return base::SameFileState(c, st); });
  };
  if (!taken()) {
    copying_.push_back(st);
    return CopyTurn(this, st);
  }
  copied_.wait_for(lock, limit, [&] { return !taken(); });
  return {};
}

void SnapshotCache::endCopy(const struct stat& st) {
  {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(copying_.begin(), copying_.end(),
                                 [&](const struct stat& c) { return base::SameFileState(c, st); });
    if (it != copying_.end()) copying_.erase(it);
  }
  copied_.notify_all();
}

class SnapshotCache::CopySpace {
 public:
  CopySpace(std::shared_ptr<Ledger> ledger, std::multiset<uint64_t>::iterator size)
      : ledger_(std::move(ledger)), size_(size) {}
  // Gives the claimed bytes back when the last holder lets go. *size_ must be read before the
  // erase, which invalidates the iterator. Sharing the ledger lets a hold outlive the cache.
  ~CopySpace() {
    {
      std::lock_guard lock(ledger_->mu);
      ledger_->held -= *size_;
      ledger_->sizes.erase(size_);
      ++ledger_->releases;
    }
    ledger_->released.notify_all();
  }
  CopySpace(const CopySpace&) = delete;
  CopySpace& operator=(const CopySpace&) = delete;

 private:
  const std::shared_ptr<Ledger> ledger_;
  const std::multiset<uint64_t>::iterator size_;
};

// With floor 100 and largest 300 the bound is 600 if 4000 bytes are free, but 500 if only 2000
// are: a quarter of the free space wins over both. Doubling saturates instead of wrapping.
uint64_t SnapshotCache::CopyBound(uint64_t floor, uint64_t largest, uint64_t freeBytes) {
  const uint64_t twice = largest > UINT64_MAX / 2 ? UINT64_MAX : 2 * largest;
  return std::min(std::max(twice, floor), freeBytes / 4);
}

// Returns a hold on success, an empty claim when the bytes cannot fit even with nothing else held,
// and true in the second field when the wait ran out. The deadline is set once, so retries do not
// extend it.
SnapshotCache::Claim SnapshotCache::claimCopy(uint64_t bytes,
                                              const std::function<uint64_t()>& freeBytes,
                                              Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  bool dropped = false;
  Ledger& l = *ledger_;
  for (;;) {
    uint64_t releases;
    {
      std::lock_guard lock(l.mu);
      releases = l.releases;
    }
    // Measured outside the lock (a system call); a hold let go meanwhile shows in releases.
    const uint64_t free = freeBytes();
    std::unique_lock lock(l.mu);
    const uint64_t largest = std::max(bytes, l.sizes.empty() ? 0 : *l.sizes.rbegin());
    const uint64_t bound = CopyBound(limits_.copiesFloor, largest, free);
    // Subtracting after the first test cannot wrap, where held + bytes could.
    if (bytes <= bound && l.held <= bound - bytes) {
      l.held += bytes;
      return {std::make_shared<const CopySpace>(ledger_, l.sizes.insert(bytes)), false};
    }
    if (l.held == 0) return {};
    if (!dropped) {
      // Released because the holds that dropUnusedCopies lets go lock this same mutex in their
      // destructor. It is tried once per claim, and a success measures the free space again.
      lock.unlock();
      dropped = true;
      if (dropUnusedCopies()) continue;
      lock.lock();
    }
    // Compared with the count taken before the measurement, so a release in between ends the wait
    // at once instead of being missed.
    if (!l.released.wait_until(lock, deadline, [&] { return l.releases != releases; }))
      return {nullptr, true};
  }
}

uint64_t SnapshotCache::heldBytes() const {
  std::lock_guard lock(ledger_->mu);
  return ledger_->held;
}

SnapshotCache::SnapshotCache(Limits limits) : limits_(limits) {}

SnapshotCache::~SnapshotCache() {
  {
    // Set under mu_ so that expireLoop cannot check the flag, miss the wake-up and then sleep on.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

struct timespec SnapshotCache::now() const {
  return clock_ ? clock_() : base::WallClockNow();
}

std::optional<SnapshotCache::Found> SnapshotCache::find(const struct stat& st) {
  Closed closed;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(FileId{st.st_dev, st.st_ino});
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  if (!base::SameFileState(e.state, st)) {
    dropCopy(e, closed);
    entries_.erase(it);
    return std::nullopt;
  }
  Found found{e.tag, {}, {}, static_cast<uint64_t>(e.state.st_size)};
  if (e.copy.valid()) {
    // Without a descriptor of its own the reply goes with a copy of its own.
    found.copy = base::UniqueFd(::fcntl(e.copy.get(), F_DUPFD_CLOEXEC, 0));
    // The hold travels with the duplicate, so the space stays claimed while a reply uses the copy,
    // even after the cache drops its own.
    if (found.copy.valid()) found.hold = e.hold;
    e.lastUsed = Clock::now();
  }
  return found;
}

void SnapshotCache::record(const struct stat& st, const std::string& tag, int copy,
                           const CopyHold& hold, const struct timespec& seenAt,
                           uint64_t freeBytes) {
  if (!Settled(st, seenAt)) return;
  const FileId id{st.st_dev, st.st_ino};
  const auto size = static_cast<uint64_t>(st.st_size);
  Closed closed;
  bool kept = false, started = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !base::SameFileState(it->second.state, st)) {
      dropCopy(it->second, closed);
      entries_.erase(it);
      it = entries_.end();
    }
    if (it == entries_.end()) {
      // A full map is emptied whole rather than by age; the copies go through dropCopy first to
      // keep the totals right.
      if (entries_.size() >= kCapacity) {
        for (auto& [unused, e] : entries_) dropCopy(e, closed);
        entries_.clear();
      }
      it = entries_.emplace(id, Entry{st, tag, {}, {}, {}}).first;
    }
    Entry& e = it->second;
    // An entry that already has a copy keeps it. makeRoom may drop other entries' copies, but
    // never their tags.
    if (copy >= 0 && !e.copy.valid() && makeRoom(size, freeBytes, closed)) {
      e.copy = base::UniqueFd(::fcntl(copy, F_DUPFD_CLOEXEC, 0));
      if (e.copy.valid()) {
        e.hold = hold;
        e.lastUsed = Clock::now();
        keptBytes_ += size;
        ++keptCopies_;
        kept = true;
        if (!expiry_.joinable()) {
          try {
            expiry_ = std::thread([this] { expireLoop(); });
            started = true;
          } catch (const std::system_error&) {
            // Nothing would ever drop it: the copy goes with its reply.
            dropCopy(e, closed);
            kept = false;
          }
        }
      }
    }
  }
  // A running thread learns of the new copy's deadline only if it was waiting for none.
  if (kept && !started) wake_.notify_all();
}

void SnapshotCache::forget(const struct stat& st) {
  Closed closed;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(FileId{st.st_dev, st.st_ino});
  if (it == entries_.end()) return;
  dropCopy(it->second, closed);
  entries_.erase(it);
}

uint64_t SnapshotCache::dropCopies() {
  Closed closed;
  std::lock_guard lock(mu_);
  const uint64_t bytes = keptBytes_;
  for (auto& [unused, e] : entries_) dropCopy(e, closed);
  return bytes;
}

// closed is destroyed before the caller goes on, so claimCopy finds the returned bytes already in
// the ledger.
bool SnapshotCache::dropUnusedCopies() {
  Closed closed;
  std::lock_guard lock(mu_);
  // Under mu_ a hold that only the cache has cannot gain another holder.
  for (auto& [unused, e] : entries_) {
    if (e.copy.valid() && e.hold && e.hold.use_count() == 1) dropCopy(e, closed);
  }
  return !closed.empty();
}

void SnapshotCache::dropIdle(Clock::time_point now) {
  Closed closed;
  std::lock_guard lock(mu_);
  for (auto& [unused, e] : entries_) {
    // Inclusive, to match the due time in expireLoop: a copy due exactly now must go, or the loop
    // would wake for it again.
    if (e.copy.valid() && now - e.lastUsed >= limits_.idle) dropCopy(e, closed);
  }
}

uint64_t SnapshotCache::keptBytes() const {
  std::lock_guard lock(mu_);
  return keptBytes_;
}

// Called with mu_ held. The entry and its tag stay; only the copy and its hold move to closed.
void SnapshotCache::dropCopy(Entry& e, Closed& closed) {
  if (!e.copy.valid()) return;
  keptBytes_ -= static_cast<uint64_t>(e.state.st_size);
  --keptCopies_;
  closed.push_back(Dropped{std::move(e.hold), std::move(e.copy)});
}

// Drops the least recently used copies until the new one fits. With room for 100, 70 kept and 50
// wanted, dropping an oldest copy of 30 leaves 40 + 50 = 90. One larger than the room is refused
// before anything is dropped.
bool SnapshotCache::makeRoom(uint64_t bytes, uint64_t freeBytes, Closed& closed) {
  // The space a copy holds is taken from what saves may need: never more than a share of it.
  const uint64_t room = std::min(limits_.maxBytes, freeBytes / 4);
  if (bytes > room) return false;
  while (keptBytes_ + bytes > room) {
    Entry* oldest = nullptr;
    for (auto& [unused, e] : entries_) {
      if (e.copy.valid() && (oldest == nullptr || e.lastUsed < oldest->lastUsed)) oldest = &e;
    }
    if (oldest == nullptr) return false;
    dropCopy(*oldest, closed);
  }
  return true;
}

void SnapshotCache::expireLoop() {
  // Closing a large copy frees its blocks: work that can wait for the serving threads.
  base::RunThreadInBackground();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (keptCopies_ == 0) {
      wake_.wait(lock);
      continue;
    }
    Clock::time_point due = Clock::time_point::max();
    for (const auto& [unused, e] : entries_) {
      if (e.copy.valid()) due = std::min(due, e.lastUsed + limits_.idle);
    }
    // An early or spurious wake-up does no harm: dropIdle checks each copy's age, and the next
    // round works out the due time afresh.
    wake_.wait_until(lock, due);
    if (stopping_) break;
    lock.unlock();
    dropIdle(Clock::now());
    lock.lock();
  }
}

}  // namespace storage
