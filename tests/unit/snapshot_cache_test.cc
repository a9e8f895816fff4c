#include "storage/snapshot_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace {

using storage::SnapshotCache;

struct stat State(ino_t ino = 42, off_t size = 64 << 20) {
  struct stat st {};
  st.st_dev = 7;
  st.st_ino = ino;
  st.st_size = size;
  st.st_mtim = {1'000'000, 123};
  st.st_ctim = {1'000'000, 456};
  return st;
}

// The wall clock this long after State()'s change time.
struct timespec AfterChange(std::chrono::nanoseconds after) {
  const int64_t ns =
      int64_t{State().st_ctim.tv_sec} * 1'000'000'000 + State().st_ctim.tv_nsec + after.count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}
const struct timespec kLater = AfterChange(std::chrono::minutes(1));

std::optional<std::string> TagOf(SnapshotCache& cache, const struct stat& st) {
  auto found = cache.find(st);
  if (!found) return std::nullopt;
  return found->tag;
}

// An unlinked file of size bytes, every byte seed, for a copy.
base::UniqueFd Copy(size_t size, char seed = 'c') {
  base::UniqueFd fd(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid());
  const std::string bytes(size, seed);
  EXPECT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(size));
  return fd;
}

std::string ReadAll(int fd, size_t size) {
  std::string bytes(size, '\0');
  const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

// How many descriptors of this process are open on the file fd is open on: tells whether the
// cache still holds a copy, which keeps its disk space.
int DescriptorsOnFileOf(int fd) {
  struct stat want {};
  if (fstat(fd, &want) != 0) return -1;
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    struct stat st {};
    if (e->d_name[0] != '.' && fstatat(dirfd(dir), e->d_name, &st, 0) == 0 &&
        st.st_dev == want.st_dev && st.st_ino == want.st_ino)
      ++n;
  }
  closedir(dir);
  return n;
}

constexpr uint64_t kPlenty = uint64_t{1} << 40;

TEST(SnapshotCacheTest, AnyChangeOfStateMisses) {
  SnapshotCache cache;
  cache.record(State(), "\"tag\"", -1, {}, kLater, kPlenty);
  EXPECT_EQ(TagOf(cache, State()), "\"tag\"");
  const struct {
    const char* what;
    void (*change)(struct stat&);
  } cases[] = {
      {"device", [](struct stat& st) { st.st_dev += 1; }},
      {"inode", [](struct stat& st) { st.st_ino += 1; }},
      {"size", [](struct stat& st) { st.st_size -= 1; }},
      {"modification nanoseconds", [](struct stat& st) { st.st_mtim.tv_nsec += 1; }},
      {"modification seconds", [](struct stat& st) { st.st_mtim.tv_sec += 1; }},
      {"change nanoseconds", [](struct stat& st) { st.st_ctim.tv_nsec += 1; }},
      {"change seconds", [](struct stat& st) { st.st_ctim.tv_sec -= 1; }},
  };
  for (const auto& c : cases) {
    struct stat st = State();
    c.change(st);
    EXPECT_FALSE(base::SameFileState(st, State())) << c.what;
    // Recorded afresh each time: a miss on the same file drops its entry.
    cache.record(State(), "\"tag\"", -1, {}, kLater, kPlenty);
    EXPECT_EQ(TagOf(cache, st), std::nullopt) << c.what;
  }
  cache.record(State(), "\"tag\"", -1, {}, kLater, kPlenty);
  struct stat same = State();
  same.st_atim = {5, 5};  // reading changes nothing that counts
  same.st_nlink = 3;
  EXPECT_TRUE(base::SameFileState(same, State()));
  EXPECT_EQ(TagOf(cache, same), "\"tag\"");
}

// Within the time stamps' granularity a second write could keep every field: such a state is
// never trusted, nor one stamped in the future.
TEST(SnapshotCacheTest, OnlySettledStatesAreRecorded) {
  using std::chrono::nanoseconds, std::chrono::seconds;
  const auto settle = std::chrono::duration_cast<nanoseconds>(base::kSettleInterval);
  const struct {
    nanoseconds after;
    bool kept;
  } cases[] = {{seconds(-5), false},
               {seconds(0), false},
               {seconds(1), false},
               {settle, false},
               {settle + nanoseconds(1), true},
               {seconds(3), true},
               {seconds(3600), true}};
  for (const auto& c : cases) {
    SnapshotCache cache;
    const base::UniqueFd copy = Copy(100);
    cache.record(State(42, 100), "\"t\"", copy.get(), {}, AfterChange(c.after), kPlenty);
    const auto found = cache.find(State(42, 100));
    const auto ns = c.after.count();
    EXPECT_EQ(found.has_value(), c.kept) << ns << " ns after the change";
    EXPECT_EQ(found && found->copy.valid(), c.kept) << ns << " ns after the change";
    EXPECT_EQ(cache.keptBytes(), c.kept ? 100u : 0u) << ns << " ns after the change";
  }
}

TEST(SnapshotCacheTest, ANewStateReplacesTheOldAndTheTableStaysBounded) {
  SnapshotCache cache;
  const base::UniqueFd old = Copy(100);
  cache.record(State(42, 100), "\"old\"", old.get(), {}, kLater, kPlenty);
  struct stat next = State(42, 100);
  next.st_ctim.tv_sec += 10;
  cache.record(next, "\"new\"", -1, {}, kLater, kPlenty);
  EXPECT_EQ(TagOf(cache, next), "\"new\"");
  EXPECT_EQ(TagOf(cache, State(42, 100)), std::nullopt);
  EXPECT_EQ(cache.keptBytes(), 0u);  // the old state's copy went with it
  EXPECT_EQ(DescriptorsOnFileOf(old.get()), 1);

  for (size_t i = 0; i <= SnapshotCache::kCapacity; ++i)
    cache.record(State(static_cast<ino_t>(1000 + i)), "\"x\"", -1, {}, kLater, kPlenty);
  EXPECT_EQ(TagOf(cache, State(static_cast<ino_t>(1000 + SnapshotCache::kCapacity))), "\"x\"");
  EXPECT_EQ(TagOf(cache, State(1000)), std::nullopt);  // dropped with the full table
}

// A hit hands out a descriptor of its own of the very copy recorded; a copy that a reply
// holds survives whatever drops it from the cache.
TEST(SnapshotCacheTest, ACopyInUseSurvivesItsEviction) {
  const struct {
    const char* how;
    void (*evict)(SnapshotCache&);
  } cases[] = {
      {"forget", [](SnapshotCache& c) { c.forget(State(42, 4096)); }},
      {"drop copies", [](SnapshotCache& c) { EXPECT_EQ(c.dropCopies(), 4096u); }},
      {"idle",
       [](SnapshotCache& c) { c.dropIdle(SnapshotCache::Clock::now() + std::chrono::hours(1)); }},
      {"changed",
       [](SnapshotCache& c) {
         struct stat st = State(42, 4096);
         st.st_mtim.tv_sec += 1;
         EXPECT_EQ(c.find(st), std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SnapshotCache cache;
    base::UniqueFd copy = Copy(4096, 'k');
    cache.record(State(42, 4096), "\"k\"", copy.get(), {}, kLater, kPlenty);
    copy.reset();  // the cache's descriptor is the only one left
    auto found = cache.find(State(42, 4096));
    ASSERT_TRUE(found && found->copy.valid()) << c.how;
    EXPECT_EQ(found->size, 4096u);
    EXPECT_EQ(DescriptorsOnFileOf(found->copy.get()), 2) << c.how;
    c.evict(cache);
    EXPECT_EQ(cache.keptBytes(), 0u) << c.how;
    EXPECT_EQ(DescriptorsOnFileOf(found->copy.get()), 1) << c.how;
    EXPECT_EQ(ReadAll(found->copy.get(), 4096), std::string(4096, 'k')) << c.how;
    if (c.how != std::string_view("changed")) {
      // The tag outlives its copy, except where the file changed.
      const auto again = cache.find(State(42, 4096));
      ASSERT_EQ(again.has_value(), c.how != std::string_view("forget")) << c.how;
      if (again) {
        EXPECT_FALSE(again->copy.valid()) << c.how;
      }
    }
  }
}

TEST(SnapshotCacheTest, KeptCopiesStayWithinTheCapLeastRecentlyUsedGoingFirst) {
  constexpr off_t kMiB = 1 << 20;
  SnapshotCache cache(SnapshotCache::Limits{10 << 20, std::chrono::hours(1)});
  base::UniqueFd copies[4];
  for (auto& c : copies) {
    c = base::UniqueFd(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(c.valid());
    ASSERT_EQ(ftruncate(c.get(), 4 * kMiB), 0);  // sparse: takes no space
  }
  const auto record = [&](int i) {
    cache.record(State(static_cast<ino_t>(i), 4 * kMiB), "\"t\"", copies[i].get(), {}, kLater,
                 kPlenty);
  };
  const auto kept = [&](int i) {
    const auto found = cache.find(State(static_cast<ino_t>(i), 4 * kMiB));
    return found && found->copy.valid();
  };
  record(0);
  record(1);
  EXPECT_EQ(cache.keptBytes(), 8u << 20);
  // Used last before the third comes: the first is then the one to go.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(kept(0));
  record(2);
  EXPECT_EQ(cache.keptBytes(), 8u << 20);
  EXPECT_TRUE(kept(0));
  EXPECT_FALSE(kept(1));
  EXPECT_TRUE(kept(2));
  EXPECT_EQ(DescriptorsOnFileOf(copies[1].get()), 1);

  // A copy bigger than the cap is not kept, nor does it push the others out; its tag is.
  ASSERT_EQ(ftruncate(copies[3].get(), 11 * kMiB), 0);
  cache.record(State(9, 11 * kMiB), "\"huge\"", copies[3].get(), {}, kLater, kPlenty);
  EXPECT_EQ(TagOf(cache, State(9, 11 * kMiB)), "\"huge\"");
  EXPECT_FALSE(kept(9));
  EXPECT_TRUE(kept(0));
  EXPECT_TRUE(kept(2));

  // A quarter of the free space at most: with 16 MiB free, one 4 MiB copy.
  SnapshotCache tight;
  tight.record(State(1, 4 * kMiB), "\"a\"", copies[0].get(), {}, kLater, 16 * kMiB);
  tight.record(State(2, 4 * kMiB), "\"b\"", copies[1].get(), {}, kLater, 16 * kMiB);
  EXPECT_EQ(tight.keptBytes(), 4u << 20);
  tight.record(State(3, 4 * kMiB), "\"c\"", copies[2].get(), {}, kLater, 16 * kMiB - 1);
  EXPECT_EQ(tight.keptBytes(), 4u << 20);
  const auto third = tight.find(State(3, 4 * kMiB));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->copy.valid());
}

TEST(SnapshotCacheTest, IdleCopiesAreDropped) {
  SnapshotCache cache(SnapshotCache::Limits{1 << 20, std::chrono::seconds(10)});
  const base::UniqueFd a = Copy(100), b = Copy(200);
  const auto start = SnapshotCache::Clock::now();
  cache.record(State(1, 100), "\"a\"", a.get(), {}, kLater, kPlenty);
  cache.record(State(2, 200), "\"b\"", b.get(), {}, kLater, kPlenty);
  cache.dropIdle(start + std::chrono::seconds(5));
  EXPECT_EQ(cache.keptBytes(), 300u);
  cache.dropIdle(SnapshotCache::Clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(cache.keptBytes(), 0u);
  EXPECT_EQ(DescriptorsOnFileOf(a.get()), 1);
  EXPECT_EQ(DescriptorsOnFileOf(b.get()), 1);
}

// One reader at a time copies a file in a given state; others of that state wait for it,
// readers of other states do not.
TEST(SnapshotCacheTest, OneReaderAtATimeHasTheTurnToCopyAState) {
  SnapshotCache cache;
  constexpr auto kNoWait = std::chrono::seconds(0);
  struct stat other = State();
  other.st_ctim.tv_nsec += 1;
  {
    auto first = cache.beginCopy(State(), kNoWait);
    ASSERT_TRUE(first);
    EXPECT_FALSE(cache.beginCopy(State(), kNoWait));
    EXPECT_TRUE(cache.beginCopy(other, kNoWait));
    EXPECT_TRUE(cache.beginCopy(State(43), kNoWait));
    // A moved turn is still the one turn.
    SnapshotCache::CopyTurn moved = std::move(first);
    EXPECT_FALSE(cache.beginCopy(State(), kNoWait));
  }
  EXPECT_TRUE(cache.beginCopy(State(), kNoWait));
}

// Waits until the cache holds no copy; false if it still holds one after a minute (a bound
// against hanging on a fault, not a claim about how soon).
bool EventuallyEmpty(const SnapshotCache& cache) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (cache.keptBytes() != 0) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Nobody has to call dropIdle: the cache's own thread does, so an idle server lets go of its
// copies.
TEST(SnapshotCacheTest, TheCacheDropsIdleCopiesByItself) {
  SnapshotCache cache(SnapshotCache::Limits{1 << 20, std::chrono::milliseconds(20)});
  const base::UniqueFd first = Copy(100), second = Copy(300);
  cache.record(State(1, 100), "\"a\"", first.get(), {}, kLater, kPlenty);
  ASSERT_TRUE(EventuallyEmpty(cache));
  EXPECT_EQ(DescriptorsOnFileOf(first.get()), 1);
  // The thread, now waiting for no copy, sees a new one.
  cache.record(State(2, 300), "\"b\"", second.get(), {}, kLater, kPlenty);
  ASSERT_TRUE(EventuallyEmpty(cache));
  EXPECT_EQ(DescriptorsOnFileOf(second.get()), 1);
}

TEST(SnapshotCacheTest, CopiesMayHoldTheLargerOfTheFloorAndTwiceTheLargestWithinAQuarterOfFree) {
  constexpr uint64_t kMiB = 1 << 20, kFloor = 256 * kMiB;
  const struct {
    uint64_t largest, freeBytes, bound;
  } cases[] = {
      {60 * kMiB, uint64_t{1} << 40, kFloor},            // the floor
      {200 * kMiB, uint64_t{1} << 40, 400 * kMiB},       // twice the largest
      {60 * kMiB, 332 * kMiB, 83 * kMiB},                // a quarter of the free space
      {200 * kMiB, 1000 * kMiB, 250 * kMiB},             // the same, over twice the largest
      {0, 0, 0},                                         // a full disk
      {UINT64_MAX / 2 + 1, UINT64_MAX, UINT64_MAX / 4},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnapshotCache::CopyBound(kFloor, c.largest, c.freeBytes), c.bound)
        << c.largest << " largest, " << c.freeBytes << " free";
  }
}

// Claims within the bound pass at once; past it a claim waits for holds to be let go, or is
// refused: saying whether others were held (worth a retry) or the disk itself is short.
TEST(SnapshotCacheTest, ClaimsPastTheBoundWaitForAHoldToGoOrAreRefused) {
  constexpr auto kNoWait = std::chrono::seconds(0);
  const auto plenty = [] { return kPlenty; };
  SnapshotCache cache(SnapshotCache::Limits{.copiesFloor = 1000});
  {
    // Twice the largest: two copies of 800 bytes, not three.
    auto a = cache.claimCopy(800, plenty, kNoWait), b = cache.claimCopy(800, plenty, kNoWait);
    ASSERT_TRUE(a.hold && b.hold);
    EXPECT_EQ(cache.heldBytes(), 1600u);
    const auto c = cache.claimCopy(1, plenty, kNoWait);
    EXPECT_FALSE(c.hold);
    EXPECT_TRUE(c.othersHeld);
  }
  EXPECT_EQ(cache.heldBytes(), 0u);

  // 4000 bytes free: 1000 for all copies.
  const auto tight = [] { return uint64_t{4000}; };
  auto first = cache.claimCopy(600, tight, kNoWait), second = cache.claimCopy(400, tight, kNoWait);
  ASSERT_TRUE(first.hold && second.hold);
  EXPECT_FALSE(cache.claimCopy(1, tight, kNoWait).hold);
  // A waiter gets its claim once a hold goes during its wait, and measures the free space
  // again (its first measure finds none).
  std::promise<void> measured;
  std::atomic<int> measures{0};
  std::future<SnapshotCache::Claim> waiter = std::async(std::launch::async, [&] {
    return cache.claimCopy(
        300,
        [&] {
          if (measures++ > 0) return uint64_t{4000};
          measured.set_value();
          return uint64_t{0};
        },
        std::chrono::minutes(1));
  });
  measured.get_future().wait();
  second.hold.reset();
  SnapshotCache::Claim third = waiter.get();
  EXPECT_TRUE(third.hold);
  EXPECT_EQ(measures, 2);
  EXPECT_EQ(cache.heldBytes(), 900u);
  first.hold.reset();
  third.hold.reset();

  // With nothing held there is nothing to wait for: refused at once, the disk being short.
  const auto full = [] { return uint64_t{1000}; };
  const auto refused = cache.claimCopy(300, full, std::chrono::minutes(1));
  EXPECT_FALSE(refused.hold);
  EXPECT_FALSE(refused.othersHeld);

  // A hold may outlive its cache.
  auto late = std::make_unique<SnapshotCache>();
  SnapshotCache::CopyHold kept = late->claimCopy(100, plenty, kNoWait).hold;
  late.reset();
  kept.reset();
}

// A kept copy that no reply sends gives way to a claim that needs its room; one that a reply
// still holds does not, as dropping it would free nothing.
TEST(SnapshotCacheTest, KeptCopiesNoReplyUsesGiveWayToAClaim) {
  constexpr auto kNoWait = std::chrono::seconds(0);
  const auto tight = [] { return uint64_t{4000}; };  // 1000 bytes for copies
  SnapshotCache cache(SnapshotCache::Limits{.copiesFloor = 1000});
  const base::UniqueFd copy = Copy(800);
  {
    auto claim = cache.claimCopy(800, tight, kNoWait);
    ASSERT_TRUE(claim.hold);
    cache.record(State(1, 800), "\"a\"", copy.get(), claim.hold, kLater, kPlenty);
  }
  ASSERT_EQ(cache.keptBytes(), 800u);
  EXPECT_EQ(cache.heldBytes(), 800u);
  {
    const auto reply = cache.find(State(1, 800));
    ASSERT_TRUE(reply && reply->copy.valid() && reply->hold);
    EXPECT_FALSE(cache.claimCopy(800, tight, kNoWait).hold);
    EXPECT_EQ(cache.keptBytes(), 800u);
  }
  const auto claim = cache.claimCopy(800, tight, kNoWait);
  EXPECT_TRUE(claim.hold);
  EXPECT_EQ(cache.keptBytes(), 0u);
  EXPECT_EQ(cache.heldBytes(), 800u);
  EXPECT_EQ(DescriptorsOnFileOf(copy.get()), 1);
}

}  // namespace
