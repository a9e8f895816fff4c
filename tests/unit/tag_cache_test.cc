/*
 * Checks a cache that hands back a tag only for the file state it was recorded with. Each test
 * builds its own cache, records a tag for a fixed stat and a chosen current time, then looks up
 * the same or an altered stat. No real file or clock is read, so the outcomes depend on the
 * numbers here alone.
 */
#include "storage/tag_cache.h"

#include <gtest/gtest.h>

namespace {

struct stat State() {
  struct stat st {};
  st.st_dev = 7;
  st.st_ino = 42;
  st.st_size = 64 << 20;
  st.st_mtim = {1'000'000, 123};
  st.st_ctim = {1'000'000, 456};
  return st;
}

// Keeps the nanoseconds of the change time, so the age is exactly the given whole seconds; a
// negative argument puts the current time before the change.
struct timespec SecondsAfterChange(time_t seconds) {
  return {State().st_ctim.tv_sec + seconds, State().st_ctim.tv_nsec};
}

TEST(TagCacheTest, AnyChangeOfStateMisses) {
  storage::TagCache cache;
  cache.record(State(), "\"tag\"", SecondsAfterChange(60));
  EXPECT_EQ(cache.find(State()), "\"tag\"");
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
    // A fresh copy per case leaves one field different, so a miss can be blamed on that field.
    struct stat st = State();
    c.change(st);
    EXPECT_EQ(cache.find(st), std::nullopt) << c.what;
    EXPECT_FALSE(storage::SameState(st, State())) << c.what;
  }
  struct stat same = State();
  same.st_atim = {5, 5};  // reading changes nothing that counts
  same.st_nlink = 3;
  EXPECT_TRUE(storage::SameState(same, State()));
  EXPECT_EQ(cache.find(same), "\"tag\"");
}

// Within the time stamps' granularity a second write could keep every field: such a state is
// never trusted, nor one stamped in the future.
TEST(TagCacheTest, OnlySettledStatesAreRecorded) {
  // The boundary lies between 3 and 4 seconds after the change.
  const struct {
    time_t after;
    bool kept;
  } cases[] = {{-5, false}, {0, false}, {1, false}, {3, false}, {4, true}, {5, true}, {3600, true}};
  for (const auto& c : cases) {
    storage::TagCache cache;
    cache.record(State(), "\"t\"", SecondsAfterChange(c.after));
    EXPECT_EQ(cache.find(State()).has_value(), c.kept) << c.after << " s after the change";
  }
}

TEST(TagCacheTest, ANewStateReplacesTheOldAndTheTableStaysBounded) {
  storage::TagCache cache;
  cache.record(State(), "\"old\"", SecondsAfterChange(60));
  struct stat next = State();
  next.st_ctim.tv_sec += 10;
  // The change time moved 10 s on, so this state is 50 s old here, still enough to be recorded.
  cache.record(next, "\"new\"", SecondsAfterChange(60));
  EXPECT_EQ(cache.find(next), "\"new\"");
  EXPECT_EQ(cache.find(State()), std::nullopt);

  // The bound is inclusive: kCapacity + 1 distinct inodes, one more than fits.
  for (size_t i = 0; i <= storage::TagCache::kCapacity; ++i) {
    struct stat st = State();
    st.st_ino = static_cast<ino_t>(1000 + i);
    cache.record(st, "\"x\"", SecondsAfterChange(60));
  }
  struct stat last = State();
  last.st_ino = static_cast<ino_t>(1000 + storage::TagCache::kCapacity);
  EXPECT_EQ(cache.find(last), "\"x\"");
  struct stat first = State();
  first.st_ino = 1000;
  EXPECT_EQ(cache.find(first), std::nullopt);  // dropped with the full table
}

}  // namespace
