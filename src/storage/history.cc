#include "storage/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "base/file_state.h"
#include "base/path.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "logger/logger.h"
#include "storage/document_name.h"
#include "storage/little_endian.h"

namespace storage {
namespace {

using base::RetryEintr;
using base::SysError;
using base::UniqueFd;

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kKeepMs = 30 * kDayMs;
// Every save of the last minutes is kept, so the state between two quick saves can be found.
constexpr int64_t kKeepAllMs = 10 * kMinuteMs;

constexpr std::string_view kMagic = "inkpotv2";
constexpr std::string_view kMagicV1 = "inkpotv1";  // before versions carried checksums
constexpr std::string_view kTempPrefix = "tmp-";
// Magic, time, size, reason, name length, the checksum of the frame; then the name, the
// checksum of every header byte before it, and the zstd frame. Version 1 has neither checksum.
constexpr size_t kFixedV1 = 8 + 8 + 8 + 1 + 4;
constexpr size_t kFixed = kFixedV1 + 8;
constexpr size_t kMaxName = 4096;
constexpr size_t kMaxHeader = kFixed + kMaxName + 8;
constexpr time_t kStaleTempSeconds = 600;
constexpr size_t kBlock = 64 * 1024;

// Rounds down where plain division rounds toward zero: -1 / 60000 gives 0, FloorDiv gives -1.
// Times just before and just after the epoch thus fall into different buckets.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

struct Header {
  std::string name;
  Version version;
  size_t length = 0;      // bytes before the compressed frame
  uint64_t frameSum = 0;  // XXH3-64 of the frame (when version.checksummed)
};

base::Error Damaged(std::string why) {
  return base::Error(base::ErrorKind::kDamaged, std::move(why));
}

// The header at the start of data. Errors: kind kInvalid for a file that is no version at all;
// kDamaged for a version whose header cannot be trusted.
base::Result<Header> ParseHeader(std::string_view data) {
  const std::string_view magic = data.substr(0, kMagic.size());
  const bool v1 = magic == kMagicV1;
  if (!v1 && magic != kMagic) return base::Error(base::ErrorKind::kInvalid, "not a version");
  const size_t fixed = v1 ? kFixedV1 : kFixed;
  const size_t trailer = v1 ? 0 : 8;
  if (data.size() < fixed) return Damaged("cut short");
  const char* p = data.data() + kMagic.size();
  const uint64_t nameLen = GetLe(p + 17, 4);
  if (nameLen == 0 || nameLen > kMaxName) return Damaged("its header is not valid");
  if (data.size() < fixed + nameLen + trailer) return Damaged("cut short");
  if (!v1 && XXH3_64bits(data.data(), fixed + nameLen) != GetLe(data.data() + fixed + nameLen, 8))
    return Damaged("its header does not match its checksum");
  const auto reason = static_cast<unsigned char>(p[16]);
  if (reason > static_cast<unsigned char>(KeptFor::kDelete))
    return Damaged("its header is not valid");
  Header h;
  h.version.timeMs = static_cast<int64_t>(GetLe(p, 8));
  h.version.size = GetLe(p + 8, 8);
  h.version.reason = static_cast<KeptFor>(reason);
  h.version.checksummed = !v1;
  if (!v1) h.frameSum = GetLe(p + 21, 8);
  h.name.assign(data.substr(fixed, nameLen));
  h.length = fixed + nameLen + trailer;
  return h;
}

// Why a file whose header parsed is not the version the index lists; empty when it is.
std::string Mismatch(const Header& h, std::string_view name, uint64_t size) {
  if (h.name != name) return "it belongs to another document";
  if (h.version.size != size) return "it is not the version listed";
  return {};
}

// Up to limit bytes from the current offset of fd.
base::Result<std::string> ReadFd(int fd, const std::string& path, size_t limit = SIZE_MAX) {
  std::string data;
  char buf[kBlock];
  while (data.size() < limit) {
    const ssize_t n =
        RetryEintr([&] { return ::read(fd, buf, std::min(sizeof buf, limit - data.size())); });
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The content of a whole version file, or (kind kDamaged) why it is damaged.
base::Result<std::string> Decode(std::string_view data, std::string_view name, uint64_t size) {
  auto header = ParseHeader(data);
  if (!header) {
    return header.error().kind() == base::ErrorKind::kDamaged ? header.error()
                                                              : Damaged("it is not a version");
  }
  if (auto why = Mismatch(*header, name, size); !why.empty()) return Damaged(std::move(why));
  const std::string_view frame = data.substr(header->length);
  if (header->version.checksummed && XXH3_64bits(frame.data(), frame.size()) != header->frameSum)
    return Damaged("its bytes do not match their checksum");
  // Checked before the buffer is made: a damaged old header may claim any size.
  if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != size)
    return Damaged("its frame does not hold the size listed");
  std::string content(size, '\0');
  // The frame's own checksum, when it has one, is checked here.
  const size_t n = ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size());
  if (ZSTD_isError(n))
    return Damaged(std::string("it does not decompress: ") + ZSTD_getErrorName(n));
  if (n != size) return Damaged("it decompresses to the wrong size");
  return content;
}

// The check a listing runs on the version file open at fd (read from its start): the stored
// bytes against their checksum, decompressing nothing; a file without one is decompressed
// block by block, which shows that its frame is whole and of its size. Why it is damaged;
// empty when it passes. Error: the file could not be read.
base::Result<std::string> CheckFile(int fd, const std::string& path, std::string_view name,
                                    uint64_t size) {
  auto head = ReadFd(fd, path, kMaxHeader);
  if (!head) return head.error();
  auto header = ParseHeader(*head);
  if (!header) {
    return header.error().kind() == base::ErrorKind::kDamaged ? header.error().message()
                                                              : "it is not a version";
  }
  if (auto why = Mismatch(*header, name, size); !why.empty()) return why;
  const std::string_view first = std::string_view(*head).substr(header->length);
  std::string block(kBlock, '\0');
  // Feeds the frame's bytes to take one block after another, until take answers why they are
  // damaged (a text that is not empty) or the file ends.
  const auto eachBlock = [&](auto&& take) -> base::Result<std::string> {
    if (auto why = take(first); !why.empty()) return why;
    for (;;) {
      const ssize_t n = RetryEintr([&] { return ::read(fd, block.data(), block.size()); });
      if (n < 0) return SysError("read", path, errno);
      if (n == 0) return std::string();
      if (auto why = take(std::string_view(block.data(), static_cast<size_t>(n))); !why.empty())
        return why;
    }
  };
  if (header->version.checksummed) {
    const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                         XXH3_freeState);
    if (!state) return base::Error("out of memory");
    XXH3_64bits_reset(state.get());
    auto fed = eachBlock([&](std::string_view bytes) {
      XXH3_64bits_update(state.get(), bytes.data(), bytes.size());
      return std::string();
    });
    if (!fed || !fed->empty()) return fed;
    if (XXH3_64bits_digest(state.get()) != header->frameSum)
      return std::string("its bytes do not match their checksum");
    return std::string();
  }
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return base::Error("out of memory");
  std::string sink(ZSTD_DStreamOutSize(), '\0');
  uint64_t total = 0;
  bool ended = false;
  auto fed = eachBlock([&](std::string_view bytes) -> std::string {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    bool flushed = true;
    do {
      if (ended) return in.pos < in.size ? "it has bytes after its end" : "";
      ZSTD_outBuffer out{sink.data(), sink.size(), 0};
      const size_t left = ZSTD_decompressStream(dctx.get(), &out, &in);
      if (ZSTD_isError(left))
        return std::string("it does not decompress: ") + ZSTD_getErrorName(left);
      total += out.pos;
      if (total > size) return "it decompresses to the wrong size";
      ended = left == 0;
      flushed = out.pos < out.size;
    } while (in.pos < in.size || !flushed);
    return "";
  });
  if (!fed || !fed->empty()) return fed;
  if (!ended) return std::string("cut short");
  if (total != size) return std::string("it decompresses to the wrong size");
  return std::string();
}

FileStamp StampOf(const struct stat& st) {
  const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// The stamp to record for a file checked from began on: a change within the file system's
// time granularity of a check could leave the same stamp, so a file changed that recently is
// left to be checked again.
FileStamp StampToKeep(const struct stat& st, const timespec& began) {
  return base::HasSettled(st, began) ? StampOf(st) : FileStamp{};
}

base::Error DamagedVersion(std::string_view name, std::string_view id, std::string_view why) {
  std::string text = "version damaged: ";
  text.append(name).append("/").append(id).append(": ").append(why);
  return Damaged(std::move(text));
}

// The bytes of the regular files lying directly in the data directory, the hidden folder
// not counted.
uint64_t DocumentBytes(const Layout& layout) {
  auto entries = layout.fs().ListDir(layout.dataDir());
  if (!entries) return 0;
  uint64_t total = 0;
  for (const auto& e : *entries) {
    struct stat st {};
    const std::string path = layout.document(e.name);
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

std::vector<bool> Retain(const std::vector<Version>& versions, int64_t nowMs) {
  std::vector<size_t> order(versions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return versions[a].timeMs < versions[b].timeMs; });
  std::vector<bool> keep(versions.size(), false);
  // (tier, bucket) pairs already taken by an older version.
  std::set<std::pair<int, int64_t>> taken;
  for (const size_t i : order) {
    const Version& v = versions[i];
    // A clock that went back makes a version look younger than now: treat it as new.
    const int64_t age = std::max<int64_t>(0, nowMs - v.timeMs);
    if (age > kKeepMs) continue;
    if (v.reason != KeptFor::kSave || age <= kKeepAllMs) {
      keep[i] = true;
      continue;
    }
    std::pair<int, int64_t> bucket;
    if (age <= kHourMs) {
      bucket = {0, FloorDiv(v.timeMs, kMinuteMs)};
    } else if (age <= kDayMs) {
      bucket = {1, FloorDiv(v.timeMs, kHourMs)};
    } else {
      bucket = {2, FloorDiv(v.timeMs, kDayMs)};
    }
    keep[i] = taken.insert(bucket).second;
  }
  return keep;
}

History::History(std::shared_ptr<const Layout> layout, HistoryOptions options)
    : layout_(std::move(layout)), dir_(layout_->historyDir()), options_(std::move(options)) {}

int64_t History::now() const {
  if (options_.nowMs) return options_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::unique_ptr<History>> History::Open(std::shared_ptr<const Layout> layout,
                                                     HistoryOptions options) {
  const FileSystem& fs = layout->fs();
  const std::string dir = layout->historyDir();
  const auto fail = [](const base::Error& e) { return e.wrap("failed to open history"); };
  // The folder is made by the first version kept, so a store that never replaces anything
  // leaves the data directory as it found it.
  auto entries = fs.ListDir(dir);
  if (!entries && entries.error().cause() != ENOENT) return fail(entries.error());
  if (!entries) entries = std::vector<DirEntry>();

  auto history = std::make_unique<History>(std::move(layout), std::move(options));
  for (const auto& entry : *entries) {
    const std::string& file = entry.name;
    const std::string path = base::JoinPath(dir, file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (file.starts_with(kTempPrefix)) {
      // Left by a crash before its rename: never a whole version. A recent one may be another
      // server's on the same directory, still being written.
      if (::time(nullptr) - st.st_mtime > kStaleTempSeconds) ::unlink(path.c_str());
      continue;
    }
    auto head = fs.ReadWhole(path, kMaxHeader);
    if (!head) continue;
    auto header = ParseHeader(*head);
    // Not ours: left alone, and not counted. A version whose header is damaged cannot be told
    // from one of another document, so it cannot be listed at all: left alone too, and said.
    if (!header) {
      if (header.error().kind() == base::ErrorKind::kDamaged) {
        logger::Errorf("Damaged version left out of history: %s: %s", path.c_str(),
                       header.error().message().c_str());
      }
      continue;
    }
    header->version.id = file;
    header->version.storedBytes = static_cast<uint64_t>(st.st_size);
    history->stored_ += header->version.storedBytes;
    history->index_[header->name].push_back(std::move(header->version));
  }
  std::lock_guard lock(history->mu_);
  const int64_t nowMs = history->now();
  std::vector<std::string> docs;
  for (auto& [name, list] : history->index_) {
    std::sort(list.begin(), list.end(), [](const Version& a, const Version& b) {
      return a.timeMs != b.timeMs ? a.timeMs < b.timeMs : a.id < b.id;
    });
    docs.push_back(name);
  }
  for (const auto& name : docs) history->pruneLocked(name, nowMs);
  history->capLocked();
  return history;
}

base::Result<void> History::keep(std::string_view name, std::string_view content, KeptFor reason) {
  const int64_t nowMs = now();
  std::string id;
  {
    std::lock_guard lock(mu_);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%013lld-%d-%06llu", static_cast<long long>(nowMs),
                  static_cast<int>(::getpid()), static_cast<unsigned long long>(++seq_));
    id = buf;
  }
  // The frame first, into the place after the header, which carries its checksum.
  const size_t headerSize = kFixed + name.size() + 8;
  std::string file(headerSize + ZSTD_compressBound(content.size()), '\0');
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  const bool ready =
      cctx && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3)) &&
      !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1));
  const size_t packed =
      ready ? ZSTD_compress2(cctx.get(), file.data() + headerSize, file.size() - headerSize,
                             content.data(), content.size())
            : 0;
  if (!ready || ZSTD_isError(packed))
    return base::Error("failed to keep version: compression failed");
  file.resize(headerSize + packed);
  std::string header(kMagic);
  PutLe(header, static_cast<uint64_t>(nowMs), 8);
  PutLe(header, content.size(), 8);
  header.push_back(static_cast<char>(reason));
  PutLe(header, name.size(), 4);
  PutLe(header, XXH3_64bits(file.data() + headerSize, packed), 8);
  header.append(name);
  PutLe(header, XXH3_64bits(header.data(), header.size()), 8);
  file.replace(0, headerSize, header);

  const auto fail = [](const base::Error& e) { return e.wrap("failed to keep version"); };
  const std::string temp = base::JoinPath(dir_, std::string(kTempPrefix) + id);
  const std::string final = base::JoinPath(dir_, id);
  const FileSystem& fs = layout_->fs();
  const auto openTemp = [&] { return fs.Open("open", temp, O_WRONLY | O_CREAT | O_EXCL, 0644); };
  auto opened = openTemp();
  if (!opened && opened.error().cause() == ENOENT) {
    // Not made yet, or removed from outside since.
    if (auto made = fs.MakeDir(layout_->storeDir()); !made) return fail(made.error());
    if (auto made = fs.MakeDir(dir_); !made) return fail(made.error());
    opened = openTemp();
  }
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(opened).value();
  const auto discard = [&](const std::string& path, const base::Error& e) {
    fd = UniqueFd();
    ::unlink(path.c_str());
    return fail(e);
  };
  // The version must be on disk before the content it holds is overwritten in place.
  if (auto written = fs.WriteDurably(fd.get(), file, temp); !written)
    return discard(temp, written.error());
  if (::close(fd.release()) != 0) return discard(temp, SysError("close", temp, errno));
  if (::rename(temp.c_str(), final.c_str()) != 0)
    return discard(temp, SysError("rename", temp, errno));
  // And its name with it: a version whose entry a power cut can take away protects nothing.
  if (auto synced = fs.SyncDir(dir_); !synced) return discard(final, synced.error());

  std::lock_guard lock(mu_);
  Version v;
  v.id = std::move(id);
  v.timeMs = nowMs;
  v.size = content.size();
  v.storedBytes = file.size();
  v.reason = reason;
  stored_ += v.storedBytes;
  const std::string key(name);
  index_[key].push_back(std::move(v));
  pruneLocked(key, nowMs);
  capLocked();
  return {};
}

base::Result<void> History::rename(std::string_view from, std::string_view to) {
  const auto fail = [](const base::Error& e) { return e.wrap("failed to move versions"); };
  const FileSystem& fs = layout_->fs();
  std::lock_guard lock(mu_);
  const auto it = index_.find(std::string(from));
  if (it == index_.end()) return {};
  std::vector<Version> moved;
  std::vector<Version> left;
  for (Version& v : it->second) {
    const std::string path = base::JoinPath(dir_, v.id);
    auto data = fs.ReadWhole(path);
    if (!data) return fail(data.error());
    auto header = ParseHeader(*data);
    // A version that fails its checks stays where it was listed, as it was.
    if (!header || header->name != from) {
      left.push_back(std::move(v));
      continue;
    }
    const std::string_view frame = std::string_view(*data).substr(header->length);
    const uint64_t frameSum =
        header->version.checksummed ? header->frameSum : XXH3_64bits(frame.data(), frame.size());
    std::string file(kMagic);
    PutLe(file, static_cast<uint64_t>(header->version.timeMs), 8);
    PutLe(file, header->version.size, 8);
    file.push_back(static_cast<char>(header->version.reason));
    PutLe(file, to.size(), 4);
    PutLe(file, frameSum, 8);
    file.append(to);
    PutLe(file, XXH3_64bits(file.data(), file.size()), 8);
    file.append(frame);
    const std::string temp = base::JoinPath(dir_, std::string(kTempPrefix) + v.id);
    auto opened = fs.Open("open", temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(opened).value();
    auto written = fs.WriteDurably(fd.get(), file, temp);
    if (written && ::close(fd.release()) != 0) written = SysError("close", temp, errno);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
      written = SysError("rename", temp, errno);
    if (!written) {
      ::unlink(temp.c_str());
      return fail(written.error());
    }
    stored_ = stored_ - std::min(stored_, v.storedBytes) + file.size();
    v.storedBytes = file.size();
    v.checksummed = true;
    v.checkedAs = FileStamp{};
    moved.push_back(std::move(v));
  }
  if (auto synced = fs.SyncDir(dir_); !synced) return fail(synced.error());
  if (left.empty()) {
    index_.erase(it);
  } else {
    it->second = std::move(left);
  }
  if (moved.empty()) return {};
  std::vector<Version>& target = index_[std::string(to)];
  for (Version& v : moved) target.push_back(std::move(v));
  std::sort(target.begin(), target.end(), [](const Version& a, const Version& b) {
    return a.timeMs != b.timeMs ? a.timeMs < b.timeMs : a.id < b.id;
  });
  return {};
}

// Removes one version's file, its bytes from stored_ and its entry. name must be in index_ and
// index in range, as neither is checked. An emptied list goes with its key, so capLocked can take
// front() of each list left.
void History::dropLocked(const std::string& name, size_t index) {
  auto it = index_.find(name);
  Version& v = it->second[index];
  const std::string path = base::JoinPath(dir_, v.id);
  ::unlink(path.c_str());
  stored_ -= std::min(stored_, v.storedBytes);
  it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(index));
  if (it->second.empty()) index_.erase(it);
}

void History::pruneLocked(const std::string& name, int64_t nowMs) {
  const auto it = index_.find(name);
  if (it == index_.end()) return;
  const std::vector<bool> keep = Retain(it->second, nowMs);
  // Back to front, so the indexes still to visit stay valid.
  for (size_t i = keep.size(); i-- > 0;) {
    if (!keep[i]) dropLocked(name, i);
  }
}

void History::capLocked() {
  if (stored_ <= options_.minCapBytes) return;
  const uint64_t share = DocumentBytes(*layout_) / 100 * options_.capPercentOfData;
  const uint64_t cap = std::max(options_.minCapBytes, share);
  while (stored_ > cap && !index_.empty()) {
    // Each list is oldest first, so the oldest of all is the first of one of them.
    auto oldest = index_.begin();
    for (auto it = index_.begin(); it != index_.end(); ++it) {
      if (it->second.front().timeMs < oldest->second.front().timeMs) oldest = it;
    }
    dropLocked(std::string(oldest->first), 0);
  }
}

std::vector<History::Summary> History::documents() const {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  out.reserve(index_.size());
  for (const auto& [name, list] : index_) out.push_back({name, list.size()});
  return out;
}

std::vector<Version> History::versions(std::string_view name) {
  std::vector<Version> listed;
  const std::string key(name);
  {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end()) return {};
    listed.assign(it->second.rbegin(), it->second.rend());
  }
  const timespec began = base::WallClockNow();
  std::vector<Version> out;
  out.reserve(listed.size());
  for (Version& v : listed) {
    const std::string path = base::JoinPath(dir_, v.id);
    auto opened = layout_->fs().Open("open", path, O_RDONLY);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0) {
      const int err = opened ? errno : opened.error().cause();
      // Dropped by retention since the copy was taken, or removed from outside: then the
      // version the index holds is lost.
      if (err == ENOENT) {
        if (!noteChecked(key, v.id, {}, true)) continue;
        v.damaged = true;
      }
      out.push_back(std::move(v));
      continue;
    }
    const UniqueFd fd = std::move(opened).value();
    if (v.checkedAs.size < 0 || !(v.checkedAs == StampOf(st))) {
      auto why = CheckFile(fd.get(), path, name, v.size);
      // A read that failed tells nothing of the bytes: checked again next time.
      if (why) {
        v.damaged = !why->empty();
        if (!noteChecked(key, v.id, StampToKeep(st, began), v.damaged)) continue;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

bool History::noteChecked(const std::string& name, std::string_view id, const FileStamp& stamp,
                          bool damaged) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(name);
  if (it == index_.end()) return false;
  const auto v = std::find_if(it->second.begin(), it->second.end(),
                              [&](const Version& x) { return x.id == id; });
  if (v == it->second.end()) return false;
  v->damaged = damaged;
  v->checkedAs = stamp;
  return true;
}

uint64_t History::storedBytes() const {
  std::lock_guard lock(mu_);
  return stored_;
}

base::Result<std::optional<std::string>> History::read(std::string_view name, std::string_view id) {
  const std::string key(name);
  std::string path;
  uint64_t size = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::optional<std::string>();
    const auto v = std::find_if(it->second.begin(), it->second.end(),
                                [&](const Version& x) { return x.id == id; });
    if (v == it->second.end()) return std::optional<std::string>();
    path = base::JoinPath(dir_, v->id);
    size = v->size;
  }
  const timespec began = base::WallClockNow();
  struct stat st {};
  auto data = layout_->fs().ReadWhole(path, SIZE_MAX, &st);
  if (!data) {
    if (data.error().cause() == ENOENT) {
      // Dropped by retention between the look-up and the read; else removed from outside.
      if (!noteChecked(key, id, {}, true)) return std::optional<std::string>();
      return DamagedVersion(name, id, "its file is missing");
    }
    return data.error().wrap("failed to read version");
  }
  auto content = Decode(*data, name, size);
  noteChecked(key, id, StampToKeep(st, began), !content);
  if (!content) return DamagedVersion(name, id, content.error().message());
  return std::optional<std::string>(std::move(*content));
}

}  // namespace storage
