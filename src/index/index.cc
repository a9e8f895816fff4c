#include "index/index.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory_resource>

#include "base/path.h"
#include "base/unique_fd.h"
#include "index/fold.h"
#include "index/links.h"
#include "index/watcher.h"
#include "storage/storage.h"
#include "storage/version.h"

namespace docindex {
namespace {

constexpr uint32_t Bucket(uint32_t trigram) {
  return (trigram * 2654435761u) >> (32 - Index::kBucketBits);
}

// The distinct buckets of the text's trigrams, in first-seen order. seen is a zeroed bit set
// of kBuckets bits, left zeroed.
void BucketsOf(std::string_view folded, std::vector<uint32_t>& out, std::vector<uint64_t>& seen) {
  out.clear();
  if (folded.size() < 3) return;
  out.resize(folded.size());
  const auto* p = reinterpret_cast<const unsigned char*>(folded.data());
  uint32_t k = uint32_t{p[0]} << 8 | p[1];
  size_t used = 0;
  // Branch-free: a new bucket is written and kept, a seen one written and overwritten.
  for (size_t i = 2; i < folded.size(); ++i) {
    k = ((k << 8) | p[i]) & 0xFFFFFF;
    const uint32_t b = Bucket(k);
    uint64_t& word = seen[b >> 6];
    const uint64_t bit = uint64_t{1} << (b & 63);
    out[used] = b;
    used += (word & bit) == 0;
    word |= bit;
  }
  out.resize(used);
  for (const uint32_t b : out) seen[b >> 6] &= ~(uint64_t{1} << (b & 63));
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
  size_t want = std::min<size_t>(static_cast<size_t>(st.st_size), Index::kMaxDocumentBytes);
  out.resize(want);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= Index::kMaxDocumentBytes) break;
      out.resize(std::min(Index::kMaxDocumentBytes, out.size() * 2 + 4096));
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

// A build thread's list for one bucket. Its bytes live in the thread's arena: a build makes
// millions of these small lists, and one malloc and free for each would cost as much as the
// indexing itself.
struct LocalPosting {
  explicit LocalPosting(std::pmr::memory_resource* arena) : bytes(arena) {}
  std::pmr::vector<uint8_t> bytes;
  uint32_t last = 0;
  void append(uint32_t id) { AppendDelta(bytes, last, id); }
};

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

void Index::build() {
  storage::Storage store(dataDir_);
  auto listed = store.ListFiles();
  std::vector<std::string> names = listed ? std::move(*listed) : std::vector<std::string>{};
  const size_t n = names.size();
  std::vector<Doc> docs(n);
  // Each thread builds the lists of a contiguous range of ids; ranges are then joined per
  // bucket, in id order, so every list stays sorted.
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // Every range costs a bucket table of its own: small directories take few ranges.
  const size_t parts = std::clamp<size_t>(n / 512, 1, hw);
  std::vector<std::unique_ptr<std::pmr::monotonic_buffer_resource>> arenas(parts);
  std::vector<std::vector<LocalPosting>> partial(parts);
  ParallelFor(parts, 1, [&](size_t, size_t pa, size_t pb) {
    for (size_t part = pa; part < pb; ++part) {
      arenas[part] = std::make_unique<std::pmr::monotonic_buffer_resource>(size_t{1} << 20);
      auto& local = partial[part];
      local.reserve(kBuckets);
      for (uint32_t k = 0; k < kBuckets; ++k) local.emplace_back(arenas[part].get());
      std::string content, folded;
      std::vector<uint32_t> buckets;
      std::vector<uint64_t> seen(kBuckets / 64, 0);
      // Postings of a batch of documents are gathered, sorted by bucket (counting sort) and
      // then appended bucket by bucket: one visit of a list per batch instead of one cache
      // miss per posting.
      constexpr size_t kBatch = 256;
      std::vector<uint32_t> entries, entryDoc, sorted, count(kBuckets + 1);
      const size_t first = n * part / parts, last = n * (part + 1) / parts;
      for (size_t batch = first; batch < last; batch += kBatch) {
        entries.clear();
        entryDoc.clear();
        const size_t end = std::min(last, batch + kBatch);
        for (size_t id = batch; id < end; ++id) {
          if (stopping_) return;
          Doc& d = docs[id];
          d.name = names[id];
          d.foldedName = Folded(d.name);
          d.alive = true;
          ReadDocument(pathOf(d.name), content);
          d.hash = XXH3_64bits(content.data(), content.size());
          d.links = ExtractLinks(content);
          folded.clear();
          AppendFolded(folded, content);
          BucketsOf(folded, buckets, seen);
          entries.insert(entries.end(), buckets.begin(), buckets.end());
          entryDoc.insert(entryDoc.end(), buckets.size(), static_cast<uint32_t>(id));
        }
        std::fill(count.begin(), count.end(), 0);
        for (const uint32_t b : entries) ++count[b + 1];
        for (size_t k = 1; k <= kBuckets; ++k) count[k] += count[k - 1];
        sorted.resize(entries.size());
        // Entries are in id order, and the scatter keeps that order within a bucket.
        for (size_t e = 0; e < entries.size(); ++e) sorted[count[entries[e]]++] = entryDoc[e];
        size_t at = 0;
        for (uint32_t k = 0; k < kBuckets; ++k) {
          const size_t stop = count[k];
          for (; at < stop; ++at) local[k].append(sorted[at]);
        }
      }
    }
  });
  if (stopping_) return;
  std::vector<Posting> postings(kBuckets);
  ParallelFor(kBuckets, 4096, [&](size_t, size_t a, size_t b) {
    for (size_t k = a; k < b; ++k) {
      size_t total = 0;
      for (const auto& local : partial) total += local[k].bytes.size();
      Posting& out = postings[k];
      out.bytes.reserve(total);
      for (auto& local : partial) {
        LocalPosting& in = local[k];
        if (in.bytes.empty()) continue;
        // The first id of a range is encoded from zero; re-encode it from the list so far.
        size_t i = 0;
        uint32_t first = 0;
        int shift = 0;
        for (;;) {
          const uint8_t byte = in.bytes[i++];
          first |= uint32_t{byte & 0x7Fu} << shift;
          if ((byte & 0x80) == 0) break;
          shift += 7;
        }
        out.append(first - 1);
        out.bytes.insert(out.bytes.end(), in.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                         in.bytes.end());
        out.last = in.last;
      }
    }
  });
  partial.clear();
  arenas.clear();
  std::unordered_map<std::string, uint32_t> byName;
  byName.reserve(n);
  for (size_t id = 0; id < n; ++id) byName.emplace(docs[id].name, static_cast<uint32_t>(id));
  {
    std::unique_lock lock(mu_);
    docs_ = std::move(docs);
    byName_ = std::move(byName);
    postings_ = std::move(postings);
    live_ = n;
    dead_ = 0;
  }
  // The build's scratch lists are freed; hand the pages back rather than keep them as heap.
  malloc_trim(0);
  {
    std::lock_guard lock(readyMu_);
    ready_.store(true, std::memory_order_release);
  }
  readyCv_.notify_all();
}

void Index::onBatch(const std::vector<std::string>& names, bool overflow) {
  // Changes wait for the build: it may have read a file before the change.
  WaitReady();
  if (stopping_) return;
  if (overflow) {
    rescan();
    return;
  }
  for (const auto& name : names) update(name);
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
  for (const auto& name : names) update(name);
}

void Index::Refresh(std::string_view name) {
  if (!ready()) return;  // the build reads it
  update(std::string(name));
}

void Index::update(const std::string& name) {
  const std::string path = pathOf(name);
  const bool present = IsDocument(path);
  Analysed a;
  std::string content;
  std::string etag;
  if (present) {
    ReadDocument(path, content);
    etag = storage::ContentTag(content);
    a.doc.name = name;
    a.doc.foldedName = Folded(name);
    a.doc.hash = XXH3_64bits(content.data(), content.size());
    a.doc.links = ExtractLinks(content);
    a.doc.alive = true;
    std::string folded;
    AppendFolded(folded, content);
    std::vector<uint64_t> seen(kBuckets / 64, 0);
    BucketsOf(folded, a.buckets, seen);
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

}  // namespace docindex
