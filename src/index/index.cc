#include "index/index.h"

// The hash states live on the stack.
#define XXH_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "base/unique_fd.h"
#include "index/fold.h"
#include "index/links.h"
#include "index/scan.h"
#include "index/watcher.h"
#include "storage/storage.h"
#include "storage/version.h"

namespace docindex {
namespace {

// The distinct buckets of the trigrams of a folded word, in first-seen order.
void BucketsOf(std::string_view folded, std::vector<uint32_t>& out, std::vector<uint64_t>& seen) {
  out.assign(2 * folded.size() + 4, 0);  // folding may lengthen a character by half
  std::string scratch;
  TrigramMarker marker(seen.data(), out.data(), scratch);
  marker.Feed(folded, true);
  out.resize(marker.Finish());
}

// The document's content when it is a regular file (capped); empty for anything else, so
// that a FIFO or a device named like a document never blocks the reader. False when the name
// is not there.
bool ReadDocument(const std::string& path, std::string& out) {
  out.clear();
  base::UniqueFd fd(
      base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return errno != ENOENT && errno != ENOTDIR;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  size_t want = std::min<size_t>(static_cast<size_t>(st.st_size), kMaxDocumentBytes);
  out.resize(want);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= kMaxDocumentBytes) break;
      out.resize(std::min(kMaxDocumentBytes, out.size() * 2 + 4096));
    }
    const ssize_t n =
        base::RetryEintr([&] { return ::read(fd.get(), out.data() + got, out.size() - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Whether name is a document now: there, and not a directory (symbolic links never are).
bool IsDocument(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

void AndInto(std::vector<uint64_t>& into, const std::vector<uint64_t>& other) {
  for (size_t i = 0; i < into.size(); ++i) into[i] &= i < other.size() ? other[i] : 0;
}

template <class F>
void ParallelFor(size_t n, size_t minPerThread, F&& f) {
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::clamp<size_t>(n / std::max<size_t>(minPerThread, 1), 1, hw);
  if (threads <= 1) {
    f(0, size_t{0}, n);
    return;
  }
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    const size_t a = n * t / threads, b = n * (t + 1) / threads;
    pool.emplace_back([&f, t, a, b] { f(t, a, b); });
  }
  for (auto& th : pool) th.join();
}

}  // namespace

namespace {

template <class Bytes>
void AppendDelta(Bytes& bytes, uint32_t& last, uint32_t id) {
  uint32_t v = id + 1 - last;
  last = id + 1;
  while (v >= 0x80) {
    bytes.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  bytes.push_back(static_cast<uint8_t>(v));
}

}  // namespace

void Index::Posting::append(uint32_t id) { AppendDelta(bytes, last, id); }

namespace {

// Calls f(id) for every id of an encoded list.
template <class F>
void Decode(const std::vector<uint8_t>& bytes, F&& f) {
  uint32_t id1 = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t v = 0;
    int shift = 0;
    for (;;) {
      const uint8_t b = bytes[i++];
      v |= uint32_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
      shift += 7;
    }
    id1 += v;
    f(id1 - 1);
  }
}

}  // namespace

Index::Index(std::string dataDir) : dataDir_(std::move(dataDir)) {}

Index::~Index() {
  stopping_ = true;
  // Unblocks whoever waits for the build, then ends the threads.
  {
    std::lock_guard lock(readyMu_);
    readyCv_.notify_all();
  }
  watcher_.reset();
  if (builder_.joinable()) builder_.join();
}

std::string Index::pathOf(std::string_view name) const { return base::JoinPath(dataDir_, name); }

void Index::Start() {
  auto watcher = DirWatcher::Open(dataDir_);
  if (!watcher) {
    builder_ = std::thread([this] { build(); });
    return;
  }
  // The build runs on the watch's own thread, before it reads any event: changes made during
  // the build wait in the kernel's queue and are applied after it, and no thread is left
  // over once it is done.
  watcher_ = std::move(*watcher);
  watcher_->Start([this] { build(); }, [this](const std::vector<std::string>& names,
                                              bool overflow) { onBatch(names, overflow); });
}

void Index::WaitReady() const {
  std::unique_lock lock(readyMu_);
  readyCv_.wait(lock, [&] { return ready() || stopping_.load(); });
}

namespace {

// The build groups postings by the top bits of their bucket (a part) while it reads, and
// turns each part's records into its buckets' lists afterwards: the reading threads only
// append to kParts streams each, which stay in cache, where appending to kBuckets lists
// would miss the cache at nearly every posting.
constexpr uint32_t kPartBits = 9;
constexpr uint32_t kParts = 1u << kPartBits;
constexpr uint32_t kSubBits = kBucketBits - kPartBits;
static_assert(kSubBits == 8, "a bucket within its part is one byte");

// A growable byte stream written through a raw pointer: a vector's per-byte size checks and
// zeroing cost more than the writes here.
struct Stream {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t cap = 0;
  uint32_t prev = 0;  // the id of the last record
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { std::free(data); }
  uint8_t* room(size_t n) {
    if (size + n > cap) {
      const size_t want = std::max({size + n, cap * 2, size_t{256}});
      auto* grown = static_cast<uint8_t*>(std::realloc(data, want));
      if (grown == nullptr) throw std::bad_alloc();
      data = grown;
      cap = want;
    }
    return data + size;
  }
  void release() {
    std::free(data);
    data = nullptr;
    size = cap = 0;
  }
};

// The postings of one range of ids: per part, one record per document that has buckets in
// it: the id as a varint delta from the previous record's, the number of buckets less one,
// and each bucket's low byte, increasing.
struct Chunk {
  size_t first = 0;
  size_t last = 0;
  std::unique_ptr<Stream[]> parts = std::make_unique<Stream[]>(kParts);
};

uint8_t* PutVarint(uint8_t* at, uint32_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<uint8_t>(v);
  return at;
}

uint32_t GetVarint(const uint8_t*& at) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *at++;
    v |= uint32_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// Appends one document's records to the chunk's streams. sorted: scratch of kBuckets + 16
// bytes.
void TakeInto(Chunk& chunk, uint32_t id, const uint32_t* buckets, size_t n, uint8_t* sorted) {
  // Grouped by part with a counting sort: no branch depends on the data but the one per part.
  std::array<uint32_t, kParts + 1> start{};
  for (size_t i = 0; i < n; ++i) ++start[(buckets[i] >> kSubBits) + 1];
  for (uint32_t part = 0; part < kParts; ++part) start[part + 1] += start[part];
  std::array<uint32_t, kParts> at = {};
  std::copy(start.begin(), start.end() - 1, at.begin());
  for (size_t i = 0; i < n; ++i)
    sorted[at[buckets[i] >> kSubBits]++] = static_cast<uint8_t>(buckets[i]);
  for (uint32_t part = 0; part < kParts; ++part) {
    const uint32_t count = start[part + 1] - start[part];
    if (count == 0) continue;
    Stream& s = chunk.parts[part];
    // Room for the header and the bytes in whole 16-byte copies.
    uint8_t* w = s.room(5 + 1 + count + 16);
    w = PutVarint(w, id - s.prev);
    s.prev = id;
    *w++ = static_cast<uint8_t>(count - 1);
    const uint8_t* from = sorted + start[part];
    for (uint32_t copied = 0; copied < count; copied += 16)
      std::memcpy(w + copied, from + copied, 16);
    s.size = static_cast<size_t>(w + count - s.data);
  }
}

// Calls f(id, sub) for every record of a part, chunk by chunk, so ids increase.
template <class F>
void ForEachPosting(const std::vector<Chunk>& chunks, uint32_t part, F&& f) {
  for (const Chunk& chunk : chunks) {
    const Stream& s = chunk.parts[part];
    const uint8_t* at = s.data;
    const uint8_t* const end = s.data + s.size;
    uint32_t id = 0;
    while (at < end) {
      id += GetVarint(at);
      const size_t count = size_t{*at++} + 1;
      for (size_t i = 0; i < count; ++i) f(id, *at++);
    }
  }
}

// The CPUs this process may run on: ripgrep-like tools use them all, and a taskset counts.
size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs f on threads of their own at the lowest priority, so that a build at start-up leaves
// the CPUs to the threads that answer requests whenever they want them.
template <class F>
void RunLowPriority(size_t threads, F&& f) {
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&f] {
      // Lowering one's own priority needs no privilege; failing to is harmless.
      [[maybe_unused]] const int r = setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      f();
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace

void Index::build() {
  storage::Storage store(dataDir_);
  auto listed = store.ListFiles();
  std::vector<std::string> names = listed ? std::move(*listed) : std::vector<std::string>{};
  const size_t n = names.size();
  std::vector<Doc> docs(n);
  // Few documents per thread are not worth a thread.
  const size_t threads =
      std::clamp<size_t>(n / 32, 1, buildThreads_ != 0 ? buildThreads_ : UsableCpus());
  // Several chunks per thread, taken in turn, so a thread slowed down by other work on its
  // CPU does not hold up the rest.
  const size_t chunkCount = std::clamp<size_t>(n / 64, 1, threads * 8);
  std::vector<Chunk> chunks(chunkCount);
  for (size_t c = 0; c < chunkCount; ++c) {
    chunks[c].first = n * c / chunkCount;
    chunks[c].last = n * (c + 1) / chunkCount;
  }
  std::atomic<size_t> nextChunk{0};
  const base::UniqueFd dir(::open(dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RunLowPriority(threads, [&] {
    ScanScratch scratch;
    const auto sorted = std::make_unique_for_overwrite<uint8_t[]>(kBuckets + 16);
    for (size_t c; (c = nextChunk.fetch_add(1)) < chunkCount;) {
      Chunk& chunk = chunks[c];
      for (size_t id = chunk.first; id < chunk.last; ++id) {
        if (stopping_) return;
        Doc& d = docs[id];
        d.name = std::move(names[id]);
        d.foldedName = Folded(d.name);
        d.alive = true;
        Scanned scanned = dir.valid() ? ScanDocumentAt(dir.get(), d.name, scratch)
                                      : ScanDocument(pathOf(d.name), scratch);
        d.hash = scanned.hashLow;
        d.links = std::move(scanned.links);
        TakeInto(chunk, static_cast<uint32_t>(id), scratch.buckets.get(), scanned.buckets,
                 sorted.get());
      }
    }
  });
  if (stopping_) return;
  std::vector<Posting> postings(kBuckets);
  std::atomic<uint32_t> nextPart{0};
  std::unordered_map<std::string, uint32_t> byName;
  std::atomic<bool> naming{false};
  RunLowPriority(threads, [&] {
    // One thread makes the name table first; it would be a serial step after the lists.
    if (!naming.exchange(true)) {
      byName.reserve(n);
      for (size_t id = 0; id < n; ++id) byName.emplace(docs[id].name, static_cast<uint32_t>(id));
    }
    // A bucket's list is written here first, kept from part to part so that it soon stops
    // growing, and then copied out at its size.
    struct List {
      std::vector<uint8_t> bytes;
      uint8_t* at = nullptr;
      uint8_t* end = nullptr;  // less room for a varint
      uint32_t last = 0;
    };
    std::array<List, 1u << kSubBits> lists;
    for (List& l : lists) {
      l.bytes.resize(256);
      l.at = l.bytes.data();
      l.end = l.at + l.bytes.size() - 5;
    }
    for (uint32_t part; (part = nextPart.fetch_add(1)) < kParts;) {
      ForEachPosting(chunks, part, [&](uint32_t id, uint8_t sub) {
        List& l = lists[sub];
        if (l.at > l.end) {
          const size_t used = static_cast<size_t>(l.at - l.bytes.data());
          l.bytes.resize(l.bytes.size() * 2);
          l.at = l.bytes.data() + used;
          l.end = l.bytes.data() + l.bytes.size() - 5;
        }
        l.at = PutVarint(l.at, id + 1 - l.last);
        l.last = id + 1;
      });
      Posting* out = &postings[size_t{part} << kSubBits];
      for (size_t sub = 0; sub < lists.size(); ++sub) {
        List& l = lists[sub];
        out[sub].bytes.assign(l.bytes.data(), l.at);
        out[sub].last = l.last;
        l.at = l.bytes.data();
        l.last = 0;
      }
      for (Chunk& chunk : chunks) chunk.parts[part].release();
    }
  });
  chunks.clear();
  {
    std::unique_lock lock(mu_);
    docs_ = std::move(docs);
    byName_ = std::move(byName);
    postings_ = std::move(postings);
    live_ = n;
    dead_ = 0;
  }
  {
    std::lock_guard lock(readyMu_);
    ready_.store(true, std::memory_order_release);
  }
  readyCv_.notify_all();
  // The build's scratch is freed; hand the pages back rather than keep them as heap. Once the
  // index is in: this takes a while over a large heap and nobody needs to wait for it.
  malloc_trim(0);
}

void Index::onBatch(const std::vector<std::string>& names, bool overflow) {
  // Changes wait for the build: it may have read a file before the change.
  WaitReady();
  if (stopping_) return;
  if (overflow) {
    rescan();
    return;
  }
  ScanScratch scratch;
  for (const auto& name : names) update(name, scratch);
}

void Index::rescan() {
  storage::Storage store(dataDir_);
  auto listed = store.ListFiles();
  if (!listed) return;
  std::vector<std::string> names = std::move(*listed);
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, id] : byName_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ScanScratch scratch;
  for (const auto& name : names) update(name, scratch);
}

void Index::Refresh(std::string_view name) {
  if (!ready()) return;  // the build reads it
  ScanScratch scratch;
  update(std::string(name), scratch);
}

void Index::update(const std::string& name, ScanScratch& scratch) {
  const std::string path = pathOf(name);
  Analysed a;
  std::string etag;
  Scanned scanned;
  // Removed between the two: its deletion is what there is to report.
  const bool present = IsDocument(path) && (scanned = ScanDocument(path, scratch)).present;
  if (present) {
    etag = storage::ContentTagOfHash(scanned.hashHigh, scanned.hashLow);
    a.doc.name = name;
    a.doc.foldedName = Folded(name);
    a.doc.hash = scanned.hashLow;
    a.doc.links = std::move(scanned.links);
    a.doc.alive = true;
    a.buckets.assign(scratch.buckets.get(), scratch.buckets.get() + scanned.buckets);
  }
  std::optional<Change> change;
  {
    std::unique_lock lock(mu_);
    const auto it = byName_.find(name);
    if (it != byName_.end() && present && docs_[it->second].hash == a.doc.hash) return;
    if (it == byName_.end() && !present) return;
    if (it != byName_.end()) {
      Doc& old = docs_[it->second];
      old.alive = false;
      old.links.clear();
      old.links.shrink_to_fit();
      byName_.erase(it);
      --live_;
      ++dead_;
    }
    if (present) {
      const auto id = static_cast<uint32_t>(docs_.size());
      for (const uint32_t b : a.buckets) postings_[b].append(id);
      docs_.push_back(std::move(a.doc));
      byName_.emplace(name, id);
      ++live_;
    }
    if (dead_ > 1024 && dead_ > live_) compactLocked();
    change = Change{name, present ? Change::Kind::kSaved : Change::Kind::kDeleted, std::move(etag)};
  }
  if (listener_) listener_(*change);
}

void Index::compactLocked() {
  std::vector<uint32_t> remap(docs_.size(), UINT32_MAX);
  std::vector<Doc> docs;
  docs.reserve(live_);
  for (size_t id = 0; id < docs_.size(); ++id) {
    if (!docs_[id].alive) continue;
    remap[id] = static_cast<uint32_t>(docs.size());
    docs.push_back(std::move(docs_[id]));
  }
  for (Posting& p : postings_) {
    Posting fresh;
    Decode(p.bytes, [&](uint32_t id) {
      if (remap[id] != UINT32_MAX) fresh.append(remap[id]);
    });
    fresh.bytes.shrink_to_fit();
    p = std::move(fresh);
  }
  docs_ = std::move(docs);
  byName_.clear();
  for (size_t id = 0; id < docs_.size(); ++id)
    byName_.emplace(docs_[id].name, static_cast<uint32_t>(id));
  dead_ = 0;
}

std::vector<Hit> Index::Search(const std::vector<std::string>& words, size_t limit) const {
  if (words.empty() || limit == 0) return {};
  std::vector<std::pair<std::string, std::string>> candidates;
  if (!ready()) {
    storage::Storage store(dataDir_);
    auto listed = store.ListFiles();
    if (listed) {
      for (auto& name : *listed) {
        std::string folded = Folded(name);
        candidates.emplace_back(std::move(name), std::move(folded));
      }
    }
  } else {
    std::shared_lock lock(mu_);
    const size_t n = docs_.size();
    const size_t words64 = (n + 63) / 64;
    std::vector<uint64_t> result(words64, 0);
    for (size_t id = 0; id < n; ++id)
      if (docs_[id].alive) result[id >> 6] |= uint64_t{1} << (id & 63);
    std::vector<uint32_t> buckets;
    std::vector<uint64_t> seen(kBuckets / 64, 0);
    std::vector<uint64_t> wordSet(words64), tmp(words64);
    for (const auto& word : words) {
      BucketsOf(word, buckets, seen);
      if (buckets.empty()) continue;  // too short to filter: the verification decides
      // The shortest list first: the others only narrow it down.
      std::sort(buckets.begin(), buckets.end(), [&](uint32_t x, uint32_t y) {
        return postings_[x].bytes.size() < postings_[y].bytes.size();
      });
      std::fill(wordSet.begin(), wordSet.end(), 0);
      Decode(postings_[buckets[0]].bytes,
             [&](uint32_t id) { wordSet[id >> 6] |= uint64_t{1} << (id & 63); });
      for (size_t i = 1; i < buckets.size(); ++i) {
        std::fill(tmp.begin(), tmp.end(), 0);
        Decode(postings_[buckets[i]].bytes,
               [&](uint32_t id) { tmp[id >> 6] |= uint64_t{1} << (id & 63); });
        AndInto(wordSet, tmp);
      }
      for (size_t id = 0; id < n; ++id) {
        if (docs_[id].alive && docs_[id].foldedName.find(word) != std::string::npos)
          wordSet[id >> 6] |= uint64_t{1} << (id & 63);
      }
      AndInto(result, wordSet);
    }
    for (size_t w = 0; w < words64; ++w) {
      for (uint64_t bits = result[w]; bits != 0; bits &= bits - 1) {
        const size_t id = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        candidates.emplace_back(docs_[id].name, docs_[id].foldedName);
      }
    }
  }
  std::vector<Hit> hits = verify(candidates, words);
  const size_t keep = std::min(limit, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end());
  hits.resize(keep);
  return hits;
}

std::vector<Hit> Index::verify(const std::vector<std::pair<std::string, std::string>>& candidates,
                               const std::vector<std::string>& words) const {
  std::vector<std::optional<Hit>> found(candidates.size());
  ParallelFor(candidates.size(), 128, [&](size_t, size_t a, size_t b) {
    std::string content;
    for (size_t i = a; i < b; ++i) {
      if (!ReadDocument(pathOf(candidates[i].first), content)) continue;
      found[i] = MatchDocument(candidates[i].first, candidates[i].second, content, words);
    }
  });
  std::vector<Hit> hits;
  for (auto& h : found)
    if (h) hits.push_back(std::move(*h));
  return hits;
}

Links Index::LinksOf(std::string_view name) const {
  if (!ready()) return scanLinks(name);
  Links out;
  std::shared_lock lock(mu_);
  if (const auto it = byName_.find(std::string(name)); it != byName_.end()) {
    for (const auto& target : docs_[it->second].links)
      if (target != name) out.outgoing.push_back(target);
  }
  for (const auto& d : docs_) {
    if (!d.alive || d.name == name) continue;
    if (std::binary_search(d.links.begin(), d.links.end(), name)) out.incoming.push_back(d.name);
  }
  std::sort(out.incoming.begin(), out.incoming.end());
  return out;
}

Links Index::scanLinks(std::string_view name) const {
  Links out;
  storage::Storage store(dataDir_);
  auto listed = store.ListFiles();
  if (!listed) return out;
  std::string content;
  for (const auto& other : *listed) {
    if (!ReadDocument(pathOf(other), content)) continue;
    auto links = ExtractLinks(content);
    if (other == name) {
      for (auto& t : links)
        if (t != name) out.outgoing.push_back(std::move(t));
    } else if (std::binary_search(links.begin(), links.end(), name)) {
      out.incoming.push_back(other);
    }
  }
  return out;
}

IndexStats Index::stats() const {
  IndexStats s;
  s.ready = ready();
  std::shared_lock lock(mu_);
  s.documents = live_;
  for (const auto& p : postings_) s.postingBytes += p.bytes.capacity();
  s.memoryBytes = s.postingBytes + postings_.capacity() * sizeof(Posting) +
                  docs_.capacity() * sizeof(Doc) + byName_.size() * (sizeof(std::string) + 32);
  for (const auto& d : docs_) {
    s.memoryBytes += d.name.capacity() + d.foldedName.capacity();
    for (const auto& l : d.links) s.memoryBytes += sizeof(std::string) + l.capacity();
  }
  return s;
}

uint64_t Index::Fingerprint() const {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  const auto add = [&](const void* p, size_t n) { XXH3_64bits_update(&state, p, n); };
  // Lengths go in too, so that no two different contents run together alike.
  const auto addString = [&](std::string_view t) {
    const uint64_t size = t.size();
    add(&size, sizeof size);
    add(t.data(), t.size());
  };
  std::shared_lock lock(mu_);
  for (const Doc& d : docs_) {
    addString(d.name);
    addString(d.foldedName);
    add(&d.hash, sizeof d.hash);
    const uint8_t alive = d.alive ? 1 : 0;
    add(&alive, 1);
    for (const auto& l : d.links) addString(l);
  }
  for (const Posting& p : postings_) {
    addString(std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()));
    add(&p.last, sizeof p.last);
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace docindex
