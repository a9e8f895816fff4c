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
#include <deque>

#include "base/path.h"
#include "base/unique_fd.h"
#include "index/fold.h"
#include "index/links.h"
#include "index/scan.h"
#include "index/tags.h"
#include "index/watcher.h"
#include "storage/document_lister.h"
#include "storage/version.h"

namespace docindex {
namespace {

// The distinct buckets of the trigrams of a folded word.
void BucketsOf(std::string_view folded, std::vector<uint32_t>& out, std::vector<uint64_t>& seen) {
  out.resize(kBuckets);
  std::string scratch;
  TrigramMarker marker(seen.data(), scratch);
  marker.Feed(folded, true);
  out.resize(TakeBuckets(seen.data(), out.data()));
}

// The bytes of the regular file open at fd (of the given size), up to kMaxDocumentBytes.
void ReadRegular(int fd, off_t size, std::string& out) {
  out.resize(std::min<size_t>(static_cast<size_t>(size), kMaxDocumentBytes));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= kMaxDocumentBytes) break;
      out.resize(std::min(kMaxDocumentBytes, out.size() * 2 + 4096));
    }
    const ssize_t n =
        base::RetryEintr([&] { return ::read(fd, out.data() + got, out.size() - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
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
  ReadRegular(fd.get(), st.st_size, out);
  return true;
}

// Documents larger than this are tested against a query in pieces of about this size.
constexpr size_t kMatchPiece = 1u << 20;

// MatchDocument of the document's content as ReadDocument reads it (nullopt as well when the
// name is not there), a large document in pieces of whole lines: its memory is a piece (or its
// longest line), not its size. buf is scratch, kept by the caller.
std::optional<Hit> MatchFile(const std::string& path, std::string_view name,
                             std::string_view foldedName, const std::vector<std::string>& words,
                             std::string& buf) {
  buf.clear();
  base::UniqueFd fd(
      base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return MatchDocument(name, foldedName, "", words);
  if (static_cast<uint64_t>(st.st_size) <= kMatchPiece) {
    ReadRegular(fd.get(), st.st_size, buf);
    return MatchDocument(name, foldedName, buf, words);
  }
  DocumentMatcher matcher(words);
  size_t used = 0, total = 0;
  for (;;) {
    if (buf.size() < used + kMatchPiece) buf.resize(used + kMatchPiece);
    const size_t want = std::min(buf.size() - used, kMaxDocumentBytes - total);
    const ssize_t n =
        want == 0 ? 0 : base::RetryEintr([&] { return ::read(fd.get(), buf.data() + used, want); });
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    total += static_cast<size_t>(n);
    const size_t cut = std::string_view(buf.data(), used).rfind('\n');
    if (cut == std::string_view::npos) continue;  // a line longer than a piece: read on
    matcher.feed(std::string_view(buf.data(), cut + 1), false);
    std::memmove(buf.data(), buf.data() + cut + 1, used - cut - 1);
    used -= cut + 1;
  }
  matcher.feed(std::string_view(buf.data(), used), true);
  return matcher.finish(name, foldedName);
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

// The CPUs this process may run on: ripgrep-like tools use them all, and a taskset counts.
size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

template <class F>
void ParallelFor(size_t n, size_t minPerThread, F&& f) {
  const size_t threads = std::clamp<size_t>(n / std::max<size_t>(minPerThread, 1), 1, UsableCpus());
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

Index::Index(std::shared_ptr<const storage::Layout> layout)
    : layout_(std::move(layout)), dataDir_(layout_->dataDir()) {}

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

std::string Index::pathOf(std::string_view name) const { return layout_->document(name); }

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
                                              bool overflow) { return onBatch(names, overflow); });
}

void Index::WaitReady() const {
  std::unique_lock lock(readyMu_);
  readyCv_.wait(lock, [&] { return ready() || stopping_.load(); });
}

namespace {

// Runs f on threads of their own at the lowest priority, so that a build at start-up leaves
// the CPUs to the threads that answer requests whenever they want them.
// f(t) for t from 0 to threads - 1.
template <class F>
void RunLowPriority(size_t threads, F&& f) {
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&f, t] {
      // Lowering one's own priority needs no privilege; failing to is harmless.
      [[maybe_unused]] const int r = setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      f(t);
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace

// A batch of documents as listed, with ids from first on: their names, what is known of them
// once read, and their records, a run per part.
struct Index::Chunk {
  size_t first = 0;
  std::vector<std::string> names;
  std::vector<bool> regular;  // as listed
  std::vector<Doc> docs;
  std::vector<std::vector<std::string>> tags;  // of docs, until counted
  std::unique_ptr<RecordRun[]> parts = std::make_unique<RecordRun[]>(kParts);
};

void Index::build() {
  const size_t threads = buildThreads_ != 0 ? buildThreads_ : UsableCpus();
  // The first thread lists the directory and makes the name table, in batches that the
  // others read as soon as each is listed; then it reads too. Batches start small, so that a
  // few documents still spread over the threads, and grow, so that each batch's run per part
  // stays worth its keep.
  auto opened = layout_->fs().Open("open", dataDir_, O_RDONLY | O_DIRECTORY);
  const base::UniqueFd dir = opened ? std::move(opened).value() : base::UniqueFd();
  std::deque<Chunk> chunks;  // a deque: the listing adds to it while earlier ones are read
  std::mutex chunksMu;
  std::condition_variable chunksCv;
  size_t listedChunks = 0;
  size_t nextChunk = 0;
  bool listed = false;
  size_t n = 0;
  std::unordered_map<std::string, uint32_t> byName;
  const auto list = [&] {
    if (dir.valid()) {
      storage::DocumentLister lister(dir.get());
      for (;;) {
        Chunk chunk;
        chunk.first = n;
        if (stopping_ ||
            !lister.Next(chunk.names, std::clamp<size_t>(n / 8, 64, 1024), &chunk.regular))
          break;
        // A name renamed while the directory is read may be listed twice: it is one document.
        size_t kept = 0;
        for (size_t i = 0; i < chunk.names.size(); ++i) {
          if (!byName.emplace(chunk.names[i], static_cast<uint32_t>(n + kept)).second) continue;
          if (kept != i) {
            chunk.names[kept] = std::move(chunk.names[i]);
            chunk.regular[kept] = chunk.regular[i];
          }
          ++kept;
        }
        chunk.names.resize(kept);
        chunk.regular.resize(kept);
        if (kept == 0) continue;
        n += kept;
        {
          std::lock_guard lock(chunksMu);
          chunks.push_back(std::move(chunk));
          ++listedChunks;
        }
        chunksCv.notify_one();
      }
    }
    {
      std::lock_guard lock(chunksMu);
      listed = true;
    }
    chunksCv.notify_all();
  };
  // The next batch to read; nullptr once all are taken.
  const auto take = [&]() -> Chunk* {
    std::unique_lock lock(chunksMu);
    chunksCv.wait(lock, [&] { return nextChunk < listedChunks || listed; });
    return nextChunk < listedChunks ? &chunks[nextChunk++] : nullptr;
  };
  RunLowPriority(threads, [&](size_t t) {
    if (t == 0) list();
    ScanScratch scratch;
    // A run grown by doubling is copied about once over and its pages touched twice: each
    // is given the room that the documents read so far say it will take.
    constexpr size_t kSample = 16;
    std::vector<size_t> written(kParts, 0);  // by the batches done
    size_t docsDone = 0;
    // Room for docsLeft more documents at the rate of the docs read so far.
    const auto presize = [&](Chunk& chunk, size_t docsLeft, size_t docsRead) {
      for (uint32_t part = 0; part < kParts; ++part) {
        RecordRun& run = chunk.parts[part];
        run.reserve((written[part] + run.size()) * docsLeft / docsRead / 8 * 9 + 64);
      }
    };
    for (Chunk* chunk; (chunk = take()) != nullptr;) {
      const size_t count = chunk->names.size();
      chunk->docs.resize(count);
      chunk->tags.resize(count);
      if (docsDone >= kSample) presize(*chunk, count, docsDone);
      for (size_t i = 0; i < count; ++i) {
        if (stopping_) return;
        if (docsDone < kSample && i == kSample) presize(*chunk, count - i, docsDone + kSample);
        Doc& d = chunk->docs[i];
        d.name = std::move(chunk->names[i]);
        d.foldedName = Folded(d.name);
        d.alive = true;
        Scanned scanned = ScanDocumentAt(dir.get(), d.name, scratch, kReadBlock, chunk->regular[i]);
        d.hash = scanned.hashLow;
        d.links = std::move(scanned.links);
        chunk->tags[i] = std::move(scanned.tags);
        AppendDocument(static_cast<uint32_t>(chunk->first + i), scratch.seen.data(),
                       [&](uint32_t part) -> RecordRun& { return chunk->parts[part]; });
      }
      // The room left over goes back now, from the thread (and heap) that took it.
      for (uint32_t part = 0; part < kParts; ++part) {
        written[part] += chunk->parts[part].size();
        chunk->parts[part].shrink();
      }
      docsDone += count;
    }
  });
  if (stopping_) return;
  // The batches become the index: their documents the table, their runs the parts' postings.
  std::vector<Doc> docs(n);
  std::vector<std::vector<std::string>> tags(n);
  std::vector<PartPostings> parts(kParts);
  std::atomic<size_t> nextDocs{0};
  std::atomic<uint32_t> nextPart{0};
  RunLowPriority(threads, [&](size_t) {
    for (size_t c; (c = nextDocs.fetch_add(1)) < chunks.size();) {
      std::move(chunks[c].docs.begin(), chunks[c].docs.end(),
                docs.begin() + static_cast<std::ptrdiff_t>(chunks[c].first));
      std::move(chunks[c].tags.begin(), chunks[c].tags.end(),
                tags.begin() + static_cast<std::ptrdiff_t>(chunks[c].first));
    }
    for (uint32_t part; (part = nextPart.fetch_add(1)) < kParts;) {
      for (Chunk& chunk : chunks) parts[part].take(std::move(chunk.parts[part]));
    }
  });
  chunks.clear();
  {
    std::unique_lock lock(mu_);
    docs_ = std::move(docs);
    byName_ = std::move(byName);
    parts_ = std::move(parts);
    live_ = n;
    dead_ = 0;
    // By name, as before the build: which spelling of a tag comes first is then the same.
    std::vector<uint32_t> named(docs_.size());
    for (uint32_t id = 0; id < named.size(); ++id) named[id] = id;
    std::sort(named.begin(), named.end(),
              [&](uint32_t a, uint32_t b) { return docs_[a].name < docs_[b].name; });
    tagTable_ = TagTable();
    for (const uint32_t id : named) docs_[id].tags = tagTable_.Add(tags[id]);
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

std::vector<std::string> Index::onBatch(const std::vector<std::string>& names, bool overflow) {
  // Changes wait for the build: it may have read a file before the change.
  WaitReady();
  if (stopping_) return {};
  return overflow ? rescan() : updateAll(names);
}

std::vector<std::string> Index::updateAll(const std::vector<std::string>& names) {
  ScanScratch scratch;
  std::vector<std::string> held;
  for (const auto& name : names)
    if (!update(name, scratch, SaveLock::kUnlessHeld)) held.push_back(name);
  return held;
}

std::vector<std::string> Index::rescan() {
  auto listed = storage::ListDocumentNames(*layout_);
  if (!listed) return {};
  std::vector<std::string> names = std::move(*listed);
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, id] : byName_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return updateAll(names);
}

void Index::Refresh(std::string_view name) {
  if (!ready()) return;  // the build reads it
  ScanScratch scratch;
  update(std::string(name), scratch, SaveLock::kWait);
}

bool Index::update(const std::string& name, ScanScratch& scratch, SaveLock saveLock) {
  const std::string path = pathOf(name);
  Analysed a;
  std::string etag;
  Scanned scanned;
  // Removed between the two: its deletion is what there is to report.
  const bool present =
      IsDocument(path) && (scanned = ScanDocument(path, scratch, kReadBlock, saveLock)).present;
  if (scanned.held) return false;
  if (present) {
    etag = storage::ContentTagOfHash(scanned.hashHigh, scanned.hashLow);
    a.doc.name = name;
    a.doc.foldedName = Folded(name);
    a.doc.hash = scanned.hashLow;
    a.doc.links = std::move(scanned.links);
    a.doc.alive = true;
    a.buckets.assign(
        scratch.buckets.get(),
        scratch.buckets.get() + TakeBuckets(scratch.seen.data(), scratch.buckets.get()));
  }
  std::optional<Change> change;
  {
    std::unique_lock lock(mu_);
    const auto it = byName_.find(name);
    if (it != byName_.end() && present && docs_[it->second].hash == a.doc.hash) return true;
    if (it == byName_.end() && !present) return true;
    if (it != byName_.end()) {
      Doc& old = docs_[it->second];
      tagTable_.Remove(old.tags);
      old.tags = {};
      old.alive = false;
      old.links.clear();
      old.links.shrink_to_fit();
      byName_.erase(it);
      --live_;
      ++dead_;
    }
    if (present) {
      const auto id = static_cast<uint32_t>(docs_.size());
      ForEachPartOf(a.buckets, [&](uint32_t part, const uint8_t* subs, size_t count) {
        parts_[part].tail().append(id, subs, count);
      });
      a.doc.tags = tagTable_.Add(scanned.tags);
      docs_.push_back(std::move(a.doc));
      byName_.emplace(name, id);
      ++live_;
    }
    if (dead_ > 1024 && dead_ > live_) compactLocked();
    change =
        Change{name, present ? Change::Kind::kSaved : Change::Kind::kDeleted, std::move(etag), {}};
  }
  deliver(std::move(*change));
  return true;
}

void Index::deliver(Change change) {
  std::optional<Change> out;
  {
    std::lock_guard lock(renamesMu_);
    auto it = std::find_if(renames_.begin(), renames_.end(), [&](const ExpectedRename& r) {
      return (change.kind == Change::Kind::kDeleted && change.name == r.from && !r.fromGone) ||
             (change.kind == Change::Kind::kSaved && change.name == r.to && !r.saved);
    });
    if (it == renames_.end()) {
      out = std::move(change);
    } else {
      if (change.kind == Change::Kind::kDeleted) {
        it->fromGone = true;
      } else {
        it->saved = std::move(change);
      }
      if (it->fromGone && it->saved) {
        out = Change{it->to, Change::Kind::kRenamed, std::move(it->saved->etag), it->from};
        renames_.erase(it);
      }
    }
  }
  if (out && listener_) listener_(*out);
}

void Index::ExpectRename(std::string from, std::string to) {
  std::lock_guard lock(renamesMu_);
  renames_.push_back({std::move(from), std::move(to), false, std::nullopt});
}

void Index::CancelRename(const std::string& from, const std::string& to) {
  std::vector<Change> held;
  {
    std::lock_guard lock(renamesMu_);
    auto it = std::find_if(renames_.begin(), renames_.end(),
                           [&](const ExpectedRename& r) { return r.from == from && r.to == to; });
    if (it == renames_.end()) return;
    if (it->fromGone) held.push_back(Change{from, Change::Kind::kDeleted, {}, {}});
    if (it->saved) held.push_back(std::move(*it->saved));
    renames_.erase(it);
  }
  if (listener_)
    for (const auto& c : held) listener_(c);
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
  for (PartPostings& part : parts_) {
    RecordRun fresh;
    part.forEach([&](uint32_t id, const uint8_t* subs, size_t count) {
      if (remap[id] != UINT32_MAX) fresh.append(remap[id], subs, count);
    });
    fresh.shrink();
    part.clear();
    part.take(std::move(fresh));
  }
  docs_ = std::move(docs);
  byName_.clear();
  for (size_t id = 0; id < docs_.size(); ++id)
    byName_.emplace(docs_[id].name, static_cast<uint32_t>(id));
  dead_ = 0;
}

Index::TagFilter::TagFilter(const TagTable& table, const Query& query) {
  for (const auto& key : query.tags) {
    const auto id = table.Find(key);
    if (!id) impossible = true;
    if (id) all.push_back(*id);
  }
  for (const auto& key : query.notTags)
    if (const auto id = table.Find(key)) none.push_back(*id);
}

bool Index::TagFilter::Pass(const TagTable::DocTags& tags) const {
  const auto has = [&](uint32_t id) {
    return std::binary_search(tags.withParents.begin(), tags.withParents.end(), id);
  };
  return !impossible && std::all_of(all.begin(), all.end(), has) &&
         std::none_of(none.begin(), none.end(), has);
}

std::vector<TagCount> Index::Tags() const {
  if (ready()) {
    std::shared_lock lock(mu_);
    return tagTable_.Counts();
  }
  // Before the build, from the documents themselves.
  TagTable table;
  auto listed = storage::ListDocumentNames(*layout_);
  if (!listed) return {};
  ScanScratch scratch;
  for (const auto& name : *listed) table.Add(readTags(name, scratch));
  return table.Counts();
}

std::vector<std::string> Index::readTags(const std::string& name, ScanScratch& scratch) const {
  Scanned scanned = ScanDocument(pathOf(name), scratch);
  TakeBuckets(scratch.seen.data(), scratch.buckets.get());
  return std::move(scanned.tags);
}

std::vector<std::string> Index::TagsOf(std::string_view name) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  const auto it = byName_.find(std::string(name));
  if (it == byName_.end()) return out;
  for (const uint32_t id : docs_[it->second].tags.own) out.push_back(tagTable_.Spelling(id));
  return out;
}

std::vector<Hit> Index::Search(const std::vector<std::string>& words, size_t limit) const {
  return search(words, nullptr, limit);
}

std::vector<Hit> Index::Search(const Query& query, size_t limit) const {
  const bool filtered = !query.tags.empty() || !query.notTags.empty();
  return search(query.words, filtered ? &query : nullptr, limit);
}

std::vector<Hit> Index::search(const std::vector<std::string>& words, const Query* filter,
                               size_t limit) const {
  if ((words.empty() && filter == nullptr) || limit == 0) return {};
  std::vector<std::pair<std::string, std::string>> candidates;
  if (!ready()) {
    auto listed = storage::ListDocumentNames(*layout_);
    if (listed) {
      // Before the build, the documents' tags are read from them.
      TagTable table;
      std::vector<TagTable::DocTags> tags;
      ScanScratch scratch;
      if (filter != nullptr)
        for (const auto& name : *listed) tags.push_back(table.Add(readTags(name, scratch)));
      const std::optional<TagFilter> pass =
          filter == nullptr ? std::nullopt
                            : std::optional<TagFilter>(std::in_place, table, *filter);
      for (size_t i = 0; i < listed->size(); ++i) {
        if (pass && !pass->Pass(tags[i])) continue;
        std::string& name = (*listed)[i];
        std::string folded = Folded(name);
        candidates.emplace_back(std::move(name), std::move(folded));
      }
    }
  } else {
    std::shared_lock lock(mu_);
    const size_t n = docs_.size();
    const size_t words64 = (n + 63) / 64;
    std::vector<uint64_t> result(words64, 0);
    const std::optional<TagFilter> pass =
        filter == nullptr ? std::nullopt
                          : std::optional<TagFilter>(std::in_place, tagTable_, *filter);
    for (size_t id = 0; id < n; ++id)
      if (docs_[id].alive && (!pass || pass->Pass(docs_[id].tags)))
        result[id >> 6] |= uint64_t{1} << (id & 63);
    // A word's buckets increase, so each part's come together and its records are read once;
    // the parts of all the words are read on threads of their own.
    struct Group {
      size_t word = 0;
      uint32_t part = 0;
      size_t count = 0;
      uint8_t subs[1u << kSubBits];
    };
    std::vector<Group> groups;
    {
      std::vector<uint32_t> buckets;
      std::vector<uint64_t> seen(kBuckets / 64, 0);
      for (size_t w = 0; w < words.size(); ++w) {
        BucketsOf(words[w], buckets, seen);
        ForEachPartOf(buckets, [&](uint32_t part, const uint8_t* subs, size_t count) {
          Group& g = groups.emplace_back();
          g.word = w;
          g.part = part;
          g.count = count;
          std::memcpy(g.subs, subs, count);
        });
      }
    }
    std::vector<uint64_t> sets(groups.size() * words64, 0);
    ParallelFor(groups.size(), 1, [&](size_t, size_t a, size_t b) {
      for (size_t g = a; g < b; ++g)
        parts_[groups[g].part].markDocuments(groups[g].subs, groups[g].count,
                                             sets.data() + g * words64);
    });
    std::vector<uint64_t> wordSet(words64);
    for (size_t w = 0, g = 0; w < words.size(); ++w) {
      if (g == groups.size() || groups[g].word != w) continue;  // too short to filter
      std::copy_n(sets.begin() + static_cast<std::ptrdiff_t>(g * words64), words64,
                  wordSet.begin());
      for (++g; g < groups.size() && groups[g].word == w; ++g) {
        const uint64_t* other = sets.data() + g * words64;
        for (size_t i = 0; i < words64; ++i) wordSet[i] &= other[i];
      }
      const std::string& word = words[w];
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
  std::vector<Hit> hits;
  if (words.empty()) {
    hits.reserve(candidates.size());
    for (auto& c : candidates) hits.push_back(Hit{std::move(c.first), 0, 0, 0, {}});
  } else {
    hits = verify(candidates, words);
  }
  const size_t keep = std::min(limit, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end());
  hits.resize(keep);
  return hits;
}

std::vector<Hit> Index::verify(const std::vector<std::pair<std::string, std::string>>& candidates,
                               const std::vector<std::string>& words) const {
  std::vector<std::optional<Hit>> found(candidates.size());
  ParallelFor(candidates.size(), 128, [&](size_t, size_t a, size_t b) {
    std::string buf;
    for (size_t i = a; i < b; ++i)
      found[i] = MatchFile(pathOf(candidates[i].first), candidates[i].first, candidates[i].second,
                           words, buf);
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
  auto listed = storage::ListDocumentNames(*layout_);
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
  for (const auto& p : parts_) s.postingBytes += p.capacity();
  s.memoryBytes = s.postingBytes + parts_.capacity() * sizeof(PartPostings) +
                  docs_.capacity() * sizeof(Doc) + byName_.size() * (sizeof(std::string) + 32);
  for (const auto& d : docs_) {
    s.memoryBytes += d.name.capacity() + d.foldedName.capacity();
    for (const auto& l : d.links) s.memoryBytes += sizeof(std::string) + l.capacity();
    s.tagBytes += (d.tags.own.capacity() + d.tags.withParents.capacity()) * sizeof(uint32_t);
  }
  s.tagBytes += tagTable_.MemoryBytes();
  s.memoryBytes += s.tagBytes;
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
    for (const uint32_t t : d.tags.own) addString(tagTable_.Spelling(t));
  }
  // The records as they read, whatever runs hold them.
  for (uint32_t part = 0; part < parts_.size(); ++part) {
    add(&part, sizeof part);
    parts_[part].forEach([&](uint32_t id, const uint8_t* subs, size_t count) {
      add(&id, sizeof id);
      addString(std::string_view(reinterpret_cast<const char*>(subs), count));
    });
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace docindex
