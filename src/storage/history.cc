/*
 * Keeps compressed copies of replaced document contents in a folder, with an index in memory, and
 * thins them by age and total size. Open builds index_ and stored_ from the files' headers;
 * afterwards keep writes a file first and then records it, while read looks in the index first and
 * then opens the file. mu_ guards index_, stored_ and seq_, and the methods ending in Locked need
 * it held; file contents are read and written without it. Retain decides by age, pruneLocked
 * carries that out, and capLocked then drops the oldest until the total fits.
 */
#include "storage/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "base/fd_io.h"
#include "base/path.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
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

constexpr std::string_view kMagic = "inkpotv1";
constexpr std::string_view kTempPrefix = "tmp-";
// Magic, time, size, reason, name length; then the name, then the zstd frame.
constexpr size_t kFixedHeader = 8 + 8 + 8 + 1 + 4;
constexpr size_t kMaxName = 4096;
constexpr time_t kStaleTempSeconds = 600;

// Rounds down where plain division rounds toward zero: -1 / 60000 gives 0, FloorDiv gives -1.
// Times just before and just after the epoch thus fall into different buckets.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

struct Header {
  std::string name;
  Version version;
  size_t length = 0;  // bytes before the compressed frame
};

// Offsets count from the end of the magic: time 0, size 8, reason 16, name length 17. data may
// stop short of the frame's end, since only the header is read. nullopt means the bytes do not
// parse as a version file.
std::optional<Header> ParseHeader(std::string_view data) {
  if (data.size() < kFixedHeader || data.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const char* p = data.data() + kMagic.size();
  Header h;
  h.version.timeMs = static_cast<int64_t>(GetLe(p, 8));
  h.version.size = GetLe(p + 8, 8);
  const auto reason = static_cast<unsigned char>(p[16]);
  // Checked before the cast so that reason is one of the three KeptFor values; a byte of 3 is
  // refused.
  if (reason > static_cast<unsigned char>(KeptFor::kDelete)) return std::nullopt;
  h.version.reason = static_cast<KeptFor>(reason);
  const uint64_t nameLen = GetLe(p + 17, 4);
  if (nameLen == 0 || nameLen > kMaxName || data.size() < kFixedHeader + nameLen)
    return std::nullopt;
  h.name.assign(data.substr(kFixedHeader, nameLen));
  h.length = kFixedHeader + nameLen;
  return h;
}

base::Result<std::string> ReadAll(const std::string& path, size_t limit = SIZE_MAX) {
  const int raw = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (raw < 0) return SysError("open", path, errno);
  const UniqueFd fd(raw);
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    const ssize_t n = RetryEintr(
        [&] { return ::read(fd.get(), buf, std::min(sizeof buf, limit - data.size())); });
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

base::Result<void> MakeDir(const std::string& path) {
  if (RetryEintr([&] { return ::mkdir(path.c_str(), 0755); }) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  return SysError("mkdir", path, errno);
}

// The names in a directory, "." and ".." left out.
base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return SysError("open", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return SysError("readdirent", path, err);
  return names;
}

// The bytes of the regular files lying directly in the data directory, the hidden folder
// not counted.
uint64_t DocumentBytes(const std::string& dataDir) {
  auto names = ListDir(dataDir);
  // An unreadable directory counts as 0 bytes, which leaves capLocked with minCapBytes as its cap.
  if (!names) return 0;
  uint64_t total = 0;
  for (const auto& n : *names) {
    struct stat st {};
    const std::string path = base::JoinPath(dataDir, n);
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

// Walks the versions from oldest to newest and lets the first save in each bucket claim it. With
// nowMs 7,200,000, saves at 7,150,000 and 7,170,000 are under an hour old and share minute 119, so
// the earlier stays and the later goes; a save at 3,000,000 is 70 minutes old and competes for
// hour 0 instead.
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
    if (v.reason != KeptFor::kSave) {
      keep[i] = true;
      continue;
    }
    // The tier is part of the key because minute, hour and day numbers count different things:
    // hour 5 must not block minute 5.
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

History::History(std::string dataDir, std::string dir, HistoryOptions options)
    : dataDir_(std::move(dataDir)), dir_(std::move(dir)), options_(std::move(options)) {}

std::string History::hiddenDir() const { return base::JoinPath(dataDir_, kStoreFolder); }

int64_t History::now() const {
  if (options_.nowMs) return options_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::unique_ptr<History>> History::Open(std::string dataDir, HistoryOptions options) {
  const std::string dir = base::JoinPath(base::JoinPath(dataDir, kStoreFolder), "history");
  const auto fail = [](const base::Error& e) { return e.wrap("failed to open history"); };
  // The folder is made by the first version kept, so a store that never replaces anything
  // leaves the data directory as it found it.
  auto names = ListDir(dir);
  if (!names && names.error().cause() != ENOENT) return fail(names.error());
  if (!names) names = std::vector<std::string>();

  auto history = std::make_unique<History>(std::move(dataDir), dir, std::move(options));
  for (const auto& file : *names) {
    const std::string path = base::JoinPath(dir, file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (file.starts_with(kTempPrefix)) {
      // Left by a crash before its rename: never a whole version. A recent one may be another
      // server's on the same directory, still being written.
      if (::time(nullptr) - st.st_mtime > kStaleTempSeconds) ::unlink(path.c_str());
      continue;
    }
    // The longest valid header is 29 + 4096 = 4125 bytes, so the rest of the compressed content is
    // not needed at startup.
    auto head = ReadAll(path, kFixedHeader + kMaxName);
    if (!head) continue;
    auto header = ParseHeader(*head);
    // Not ours (or damaged): left alone, and not counted.
    if (!header) continue;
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
  // Goes over the copied names because pruneLocked may erase a document's entry from index_, which
  // would break a loop over the map itself.
  for (const auto& name : docs) history->pruneLocked(name, nowMs);
  history->capLocked();
  return history;
}

// Searches the list from the back for a save; versions kept for other reasons are passed over, as
// Retain gives them no bucket. After a save at 59,000 ms a copy at 59,500 is needless, while one
// at 60,000 starts minute 1 and is wanted.
bool History::wantsCopy(std::string_view name, KeptFor reason) const {
  if (reason != KeptFor::kSave) return true;
  const int64_t minute = FloorDiv(now(), kMinuteMs);
  std::lock_guard lock(mu_);
  const auto it = index_.find(std::string(name));
  if (it == index_.end()) return true;
  for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
    if (v->reason != KeptFor::kSave) continue;
    return FloorDiv(v->timeMs, kMinuteMs) != minute;
  }
  return true;
}

base::Result<void> History::keep(std::string_view name, std::string_view content, KeptFor reason) {
  // One reading serves the id, the header, the index and retention, so they agree.
  const int64_t nowMs = now();
  std::string id;
  {
    std::lock_guard lock(mu_);
    char buf[64];
    // The pid separates processes sharing the folder, and seq_ separates versions of one
    // millisecond: time 1700000000000, pid 42 and seq_ 1 give "1700000000000-42-000001".
    std::snprintf(buf, sizeof buf, "%013lld-%d-%06llu", static_cast<long long>(nowMs),
                  static_cast<int>(::getpid()), static_cast<unsigned long long>(++seq_));
    id = buf;
  }
  std::string file(kMagic);
  PutLe(file, static_cast<uint64_t>(nowMs), 8);
  PutLe(file, content.size(), 8);
  file.push_back(static_cast<char>(reason));
  PutLe(file, name.size(), 4);
  file.append(name);
  const size_t headerSize = file.size();
  // ZSTD_compressBound is the most the frame can take, so compression goes straight in behind the
  // header without running out of room; the later resize cuts off the unused rest.
  file.resize(headerSize + ZSTD_compressBound(content.size()));
  const size_t packed = ZSTD_compress(file.data() + headerSize, file.size() - headerSize,
                                      content.data(), content.size(), 3);
  if (ZSTD_isError(packed)) return base::Error("failed to keep version: compression failed");
  file.resize(headerSize + packed);

  const auto fail = [](const base::Error& e) { return e.wrap("failed to keep version"); };
  const std::string temp = base::JoinPath(dir_, std::string(kTempPrefix) + id);
  const std::string final = base::JoinPath(dir_, id);
  const auto openTemp = [&] {
    return RetryEintr(
        [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); });
  };
  int raw = openTemp();
  if (raw < 0 && errno == ENOENT) {
    // Not made yet, or removed from outside since.
    if (auto made = MakeDir(hiddenDir()); !made) return fail(made.error());
    if (auto made = MakeDir(dir_); !made) return fail(made.error());
    raw = openTemp();
  }
  if (raw < 0) return fail(SysError("open", temp, errno));
  UniqueFd fd(raw);
  // The errno of the failed step is already in e when this runs, so closing and unlinking cannot
  // spoil it.
  const auto discard = [&](const base::Error& e) {
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return fail(e);
  };
  if (const int err = base::WriteAll(fd.get(), file); err != 0)
    return discard(SysError("write", temp, err));
  // The version must be on disk before the content it holds is overwritten in place.
  if (RetryEintr([&] { return ::fdatasync(fd.get()); }) != 0)
    return discard(SysError("write", temp, errno));
  if (::close(fd.release()) != 0) return discard(SysError("close", temp, errno));
  if (::rename(temp.c_str(), final.c_str()) != 0) return discard(SysError("rename", temp, errno));
  const int dirFd = RetryEintr([&] { return ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY); });
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }

  // Taken only now, so compression and disk writes do not hold up other callers, and index_ gets
  // the version once its file has its final name.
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
  // May drop the version just added: a second save in one minute loses to the first. Asking
  // wantsCopy beforehand spares that work.
  pruneLocked(key, nowMs);
  capLocked();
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
  // Up to the minimum no cap can apply, so the data directory is not scanned.
  if (stored_ <= options_.minCapBytes) return;
  // Dividing first keeps the product small at the cost of some rounding: 250 bytes at 20 percent
  // give 2 * 20 = 40, not 50. For 10,000,000,000 bytes the share is 2,000,000,000, above the
  // default minimum, and becomes the cap.
  const uint64_t share = DocumentBytes(dataDir_) / 100 * options_.capPercentOfData;
  const uint64_t cap = std::max(options_.minCapBytes, share);
  // The reason is not looked at here: conflict choices and deleted contents go too when they are
  // the oldest.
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

std::vector<Version> History::versions(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = index_.find(std::string(name));
  if (it == index_.end()) return {};
  return {it->second.rbegin(), it->second.rend()};
}

uint64_t History::storedBytes() const {
  std::lock_guard lock(mu_);
  return stored_;
}

base::Result<std::optional<std::string>> History::read(std::string_view name,
                                                       std::string_view id) const {
  std::string path;
  uint64_t size = 0;
  {
    // Only path and size are copied out under the lock, so the slow read does not block others.
    // The path comes from the indexed id, so an unknown id never reaches the disk.
    std::lock_guard lock(mu_);
    const auto it = index_.find(std::string(name));
    if (it == index_.end()) return std::optional<std::string>();
    const auto v = std::find_if(it->second.begin(), it->second.end(),
                                [&](const Version& x) { return x.id == id; });
    if (v == it->second.end()) return std::optional<std::string>();
    path = base::JoinPath(dir_, v->id);
    size = v->size;
  }
  auto data = ReadAll(path);
  if (!data) {
    // Dropped by retention between the look-up and the read.
    if (data.error().cause() == ENOENT) return std::optional<std::string>();
    return data.error().wrap("failed to read version");
  }
  const auto header = ParseHeader(*data);
  if (!header || header->name != name)
    return SysError("read", path, EBADMSG).wrap("failed to read version");
  std::string content(size, '\0');
  const size_t n = ZSTD_decompress(content.data(), content.size(), data->data() + header->length,
                                   data->size() - header->length);
  // The frame must unpack to exactly the indexed size: a longer one does not fit and makes zstd
  // fail, a shorter one is caught by n != size. Both become EBADMSG.
  if (ZSTD_isError(n) || n != size)
    return SysError("read", path, EBADMSG).wrap("failed to read version");
  return std::optional<std::string>(std::move(content));
}

}  // namespace storage
