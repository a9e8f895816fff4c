/*
 * Tests the version history of documents: which old versions are retained, how they are stored and
 * read back, and how damage is noticed. It also covers the content tags and preconditions that
 * guard saves. Retain and Evaluate are checked as plain functions with tables. The History tests
 * work on a real temporary directory with a clock they move by hand, and opening a second History
 * on the same directory stands for a restart. The last tests join Storage and History, so that a
 * save or delete keeps what it replaced.
 */
#include "storage/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/little_endian.h"
#include "storage/storage.h"
#include "storage/version.h"
#include "storage/versioned.h"

namespace {

namespace fs = std::filesystem;
using storage::Check;
using storage::KeptFor;
using storage::Version;

// All times here are in milliseconds.
constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;
// A whole UTC day, so calendar buckets start at round offsets from it.
constexpr int64_t kNow = 20'000 * kDay;

// The age counts back from kNow, so a negative age gives a version later than kNow.
Version V(int64_t age, KeptFor reason = KeptFor::kSave) {
  Version v;
  v.timeMs = kNow - age;
  v.reason = reason;
  return v;
}

// kept[i] is the verdict on versions[i]: Retain answers in the order of its input, whether or not
// that is sorted by time.
struct RetainCase {
  const char* what;
  std::vector<Version> versions;
  std::vector<bool> kept;
};

TEST(RetainTest, Table) {
  // Buckets are counted from the epoch, not from now. Ages of 20:30, 20:20 and 20:10 all fall in
  // the minute that starts 21 minutes before kNow, so only the oldest, 20:30, stays. Ages of 11:01
  // and 10:59 are two seconds apart but lie on either side of a minute's start, so both stay. An
  // age of exactly 10 minutes still belongs to the tier that keeps everything.
  const std::vector<RetainCase> cases = {
      {"every version of the last 10 minutes, seconds apart",
       {V(10 * kMin), V(9 * kMin + 59 * kSec), V(5 * kMin), V(5 * kMin - kSec), V(2 * kSec),
        V(kSec), V(0)},
       {true, true, true, true, true, true, true}},
      {"past 10 minutes, one per minute for the hour: the oldest of each minute",
       {V(20 * kMin + 30 * kSec), V(20 * kMin + 20 * kSec), V(20 * kMin + 10 * kSec), V(22 * kMin),
        V(22 * kMin - 30 * kSec)},
       {true, false, false, true, false}},
      {"the minute that straddles 10 minutes is thinned only in its older part",
       {V(10 * kMin + 30 * kSec), V(10 * kMin + 10 * kSec), V(10 * kMin), V(9 * kMin + 50 * kSec)},
       {true, false, true, true}},
      {"minute buckets are calendar minutes, not distances",
       {V(11 * kMin + kSec), V(10 * kMin + 59 * kSec)},
       {true, true}},
      {"one per hour for the last day",
       {V(3 * kHour), V(3 * kHour - 10 * kMin), V(2 * kHour - 10 * kMin), V(5 * kHour)},
       {true, false, true, true}},
      {"one per day before that, up to 30 days",
       {V(3 * kDay), V(3 * kDay - kHour), V(10 * kDay), V(29 * kDay)},
       {true, false, true, true}},
      {"nothing older than 30 days",
       {V(30 * kDay + kSec), V(31 * kDay, KeptFor::kConflictChoice),
        V(30 * kDay + kMin, KeptFor::kDelete)},
       {false, false, false}},
      {"a conflict choice and a delete are kept beside a version of the same minute",
       {V(30 * kMin + 10 * kSec), V(30 * kMin + 9 * kSec, KeptFor::kConflictChoice),
        V(30 * kMin + 8 * kSec, KeptFor::kDelete), V(30 * kMin + 7 * kSec)},
       {true, true, true, false}},
      {"a pinned version older than the day is kept whatever its neighbours",
       {V(5 * kDay), V(5 * kDay - kMin, KeptFor::kConflictChoice), V(5 * kDay - 2 * kMin)},
       {true, true, false}},
      {"input order does not matter",
       {V(15 * kMin + 10 * kSec), V(15 * kMin + 30 * kSec), V(15 * kMin + 20 * kSec)},
       {false, true, false}},
      {"a version from the future (clock went back) counts as new",
       {V(-5 * kMin - 10 * kSec), V(-5 * kMin - 20 * kSec)},
       {true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::Retain(c.versions, kNow), c.kept) << c.what;
  }
}

TEST(RetainTest, AVersionMovesToCoarserTiersAsItAges) {
  // Versions one minute apart over two hours: all kept at first; once they are a day old
  // only one per hour is left.
  std::vector<Version> versions;
  // Version i lies i minutes after kNow, the last at 119 minutes. Seen from that moment, ages 0 to
  // 60 minutes give 61 versions, each in a minute of its own. Ages 61 to 119 all fall in the first
  // hour after kNow and leave one.
  for (int i = 0; i < 120; ++i) versions.push_back(V(-i * kMin));
  const auto count = [&](int64_t now) {
    const auto kept = storage::Retain(versions, now);
    return std::count(kept.begin(), kept.end(), true);
  };
  // The last hour by minute (both ends included), the hour before as one.
  EXPECT_EQ(count(kNow + 119 * kMin), 61 + 1);
  EXPECT_EQ(count(kNow + 2 * kDay), 1);  // one calendar day
  // Even the youngest version, made 119 minutes after kNow, is now 30 days, 1 hour and 1 minute
  // old, so it is past the last tier as well.
  EXPECT_EQ(count(kNow + 30 * kDay + 3 * kHour), 0);
}

TEST(RetainTest, SavesSecondsApartAreAllKeptForTenMinutesThenOneAMinute) {
  // A save every 5 s for two minutes, the first at a whole minute.
  std::vector<Version> versions;
  // The versions run from 0 to 115 seconds after kNow, twelve to each minute.
  for (int i = 0; i < 24; ++i) versions.push_back(V(-i * 5 * kSec));
  const std::vector<bool> all(24, true);
  EXPECT_EQ(storage::Retain(versions, kNow + 2 * kMin), all);
  // The oldest is 10 minutes old: still every one.
  EXPECT_EQ(storage::Retain(versions, kNow + 10 * kMin), all);
  // All past 10 minutes: the oldest of each of the two minutes.
  std::vector<bool> thinned(24, false);
  // Index 12 is the version at 60 seconds, the first of the second minute. At 14 minutes the
  // youngest is 12:05 old, so none is left in the tier that keeps everything.
  thinned[0] = thinned[12] = true;
  EXPECT_EQ(storage::Retain(versions, kNow + 14 * kMin), thinned);
}

// Each test gets its own directory and a clock that stands still until the test adds to now_.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/inkpot-history-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Can be called again on the same directory, which makes the new History read everything back
  // from disk. The default cap of 1 GiB is far above what these tests store, so versions are
  // dropped for their age alone unless a test passes a smaller cap.
  std::unique_ptr<storage::History> open(uint64_t minCap = uint64_t{1} << 30) {
    storage::HistoryOptions options;
    // Reads now_ at each call rather than copying it, so a test can move time while the History is
    // open.
    options.nowMs = [this] { return now_; };
    options.minCapBytes = minCap;
    auto h = storage::History::Open(dir_, options);
    EXPECT_TRUE(h) << h.error().message();
    return std::move(*h);
  }

  std::string dir_;
  int64_t now_ = kNow;
};

TEST_F(HistoryTest, KeepsVersionsAcrossARestartAndReadsThemBack) {
  const std::string big(200'000, 'z');
  {
    auto h = open();
    ASSERT_TRUE(h->keep("a.md", "first", KeptFor::kSave));
    now_ += 2 * kMin;
    ASSERT_TRUE(h->keep("a.md", big, KeptFor::kSave));
    // The quotes and the space show that a document name survives as it is.
    ASSERT_TRUE(h->keep("b \"q\".md", "gone", KeptFor::kDelete));
  }
  auto h = open();
  const auto docs = h->documents();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].name, "a.md");
  EXPECT_EQ(docs[0].versions, 2u);
  EXPECT_EQ(docs[1].name, "b \"q\".md");
  const auto versions = h->versions("a.md");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].size, big.size());  // newest first
  EXPECT_EQ(versions[0].timeMs, kNow + 2 * kMin);
  EXPECT_EQ(versions[1].timeMs, kNow);
  // Compressed on disk.
  EXPECT_LT(versions[0].storedBytes, 2'000u);
  // The outer * unwraps the result, the inner one the content it points to. An unknown id is not
  // an error: it gives a good result that holds nothing, as the two checks below expect. Errors
  // are left for versions that exist but can't be read.
  EXPECT_EQ(**h->read("a.md", versions[0].id), big);
  EXPECT_EQ(**h->read("a.md", versions[1].id), "first");
  // An id is only found under its own document.
  EXPECT_FALSE(*h->read("b \"q\".md", versions[1].id));
  // An id shaped like a path is just another unknown id.
  EXPECT_FALSE(*h->read("a.md", "../../a.md"));
  for (const auto& e : fs::directory_iterator(dir_ + "/.inkpot/history"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".md")) << e.path();
}

TEST_F(HistoryTest, RetentionRunsOnTheInjectedClockAtOpen) {
  {
    auto h = open();
    ASSERT_TRUE(h->keep("a.md", "old", KeptFor::kSave));
    // At 10 days the first version is still inside the 30-day tier, so keeping the second doesn't
    // drop it.
    now_ += 10 * kDay;
    ASSERT_TRUE(h->keep("a.md", "newer", KeptFor::kSave));
  }
  now_ += 25 * kDay;  // the first is 35 days old, the second 25
  auto h = open();
  const auto versions = h->versions("a.md");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(**h->read("a.md", versions[0].id), "newer");
  // The expired version must be gone from the folder too, not just from the list.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_ + "/.inkpot/history"), fs::directory_iterator()),
      1);
}

TEST_F(HistoryTest, EverySaveSecondsApartIsKeptUntilRetentionThinsIt) {
  auto h = open();
  for (const char* content : {"x", "y", "z"}) {
    ASSERT_TRUE(h->keep("a.md", content, KeptFor::kSave));
    now_ += 5 * kSec;
  }
  // Reads each listed version back, newest first, so a check covers the list and the files behind
  // it.
  const auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& v : h->versions("a.md")) out.push_back(**h->read("a.md", v.id));
    return out;
  };
  EXPECT_EQ(contents(), (std::vector<std::string>{"z", "y", "x"}));
  // The next keep, 11 minutes on, thins the three of that minute to the oldest, on disk too.
  now_ += 11 * kMin;
  // The three are now 11:15, 11:10 and 11:05 old, all past 10 minutes and from the same calendar
  // minute, so the oldest, "x", is the one that stays.
  ASSERT_TRUE(h->keep("a.md", "w", KeptFor::kSave));
  EXPECT_EQ(contents(), (std::vector<std::string>{"w", "x"}));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_ + "/.inkpot/history"), fs::directory_iterator()),
      2);
}

TEST_F(HistoryTest, TheCapDropsTheOldestVersionsOfAnyDocument) {
  // Random bytes do not compress, so each version takes a little over its size.
  std::string noise(4000, '\0');
  uint32_t x = 1;
  for (char& c : noise) {
    // The unsigned product wraps, which is well defined, and the fixed seed gives the same bytes
    // on each run. The top byte is taken because the low bits of such a generator repeat after
    // short cycles.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  // Room for two versions of about 4,000 bytes but not for three: the third keep brings the total
  // past 12,000 and pushes out the oldest, the first one of a.md.
  auto h = open(/*minCap=*/10'000);
  ASSERT_TRUE(h->keep("a.md", noise, KeptFor::kSave));
  now_ += kMin;
  ASSERT_TRUE(h->keep("b.md", noise + "b", KeptFor::kConflictChoice));
  now_ += kMin;
  ASSERT_TRUE(h->keep("a.md", noise + "a", KeptFor::kSave));
  EXPECT_LE(h->storedBytes(), 10'000u);
  EXPECT_EQ(h->versions("a.md").size(), 1u);
  EXPECT_EQ(h->versions("b.md").size(), 1u);
  // The survivor is the later version of a.md. All three are far too young for retention to thin,
  // so the cap alone did this.
  EXPECT_EQ(**h->read("a.md", h->versions("a.md")[0].id), noise + "a");
}

TEST_F(HistoryTest, AStaleCrashLeftoverIsRemovedAndForeignFilesAreLeftAlone) {
  fs::create_directories(dir_ + "/.inkpot/history");
  std::ofstream(dir_ + "/.inkpot/history/tmp-123") << "half";
  std::ofstream(dir_ + "/.inkpot/history/tmp-456") << "being written";
  std::ofstream(dir_ + "/.inkpot/history/notes") << "not a version";
  // The first entry is the access time, left as it is; the second sets the modification time to an
  // hour ago. It is taken from the real clock because the fresh tmp-456 gets its time from there
  // too, and now_ has no bearing on either.
  const struct timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/.inkpot/history/tmp-123").c_str(), old, 0), 0);
  auto h = open();
  EXPECT_FALSE(fs::exists(dir_ + "/.inkpot/history/tmp-123"));
  // A fresh one may be another process's, still to be renamed.
  EXPECT_TRUE(fs::exists(dir_ + "/.inkpot/history/tmp-456"));
  EXPECT_TRUE(fs::exists(dir_ + "/.inkpot/history/notes"));
  // The file called notes is left on disk but doesn't turn up as a version of anything.
  EXPECT_TRUE(h->documents().empty());
}

// Bytes that zstd stores as they are: one flipped in the file is one flipped in the content,
// which nothing but a checksum notices.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 7;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::string bytes(static_cast<size_t>(fs::file_size(path)), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Overwrites the file at the same path, so an open History finds the changed bytes under the id it
// already knows.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(HistoryTest, ADamagedVersionIsListedAsDamagedAndNeverServed) {
  const std::string content = Noise(120'000);
  // Each harm edits the file's bytes in memory. Where the header survives, the version can still
  // be tied to its document after a restart and is listed as damaged. Where the header itself is
  // hurt, nothing reliable says which document it belongs to.
  const struct {
    const char* what;
    void (*harm)(std::string& file);
    bool listedAfterRestart;  // false: the header says whose it is, so it cannot be listed
  } cases[] = {
      {"a byte flipped in the middle of the payload",
       [](std::string& f) { f[f.size() / 2] ^= 0x20; }, true},
      {"a byte flipped in the header (the time)", [](std::string& f) { f[10] ^= 0x01; }, false},
      {"cut short", [](std::string& f) { f.resize(f.size() / 2); }, true},
      {"cut inside the header", [](std::string& f) { f.resize(30); }, false},
      {"bytes added after the end", [](std::string& f) { f += "trailing"; }, true},
  };
  std::vector<std::string> ids;
  {
    auto h = open();
    for (size_t i = 0; i < std::size(cases); ++i) {
      // One document per case, so that each list holds a single version and one harm can't affect
      // another case.
      const std::string name = "d" + std::to_string(i) + ".md";
      ASSERT_TRUE(h->keep(name, content, KeptFor::kSave));
      const auto listed = h->versions(name);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_TRUE(listed[0].checksummed);
      EXPECT_FALSE(listed[0].damaged) << cases[i].what;
      // Remembered for the second half, where header damage leaves no list to take the id from.
      ids.push_back(listed[0].id);
      const std::string path = dir_ + "/.inkpot/history/" + ids[i];
      std::string file = ReadFile(path);
      cases[i].harm(file);
      WriteFile(path, file);

      // The damage shows in the list without a read first, and also for a broken header: while
      // this History is open it still knows which document the version belongs to.
      EXPECT_TRUE(h->versions(name)[0].damaged) << cases[i].what;
      const auto read = h->read(name, ids[i]);
      ASSERT_FALSE(read) << cases[i].what << ": served " << (*read)->size() << " bytes";
      EXPECT_EQ(read.error().kind(), base::ErrorKind::kDamaged) << cases[i].what;
      // The text after the last colon gives the reason, which differs by kind of harm, so only the
      // start is compared.
      EXPECT_TRUE(
          read.error().message().starts_with("version damaged: " + name + "/" + ids[i] + ": "))
          << read.error().message();
    }
  }
  // The second History knows only what the harmed files tell it.
  auto h = open();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "d" + std::to_string(i) + ".md";
    const auto listed = h->versions(name);
    if (!cases[i].listedAfterRestart) {
      EXPECT_TRUE(listed.empty()) << cases[i].what;
      continue;
    }
    ASSERT_EQ(listed.size(), 1u) << cases[i].what;
    EXPECT_TRUE(listed[0].damaged) << cases[i].what;
    EXPECT_FALSE(h->read(name, ids[i])) << cases[i].what;
  }
}

TEST_F(HistoryTest, AVersionWhoseFileWasRemovedIsDamagedNotSilentlyGone) {
  auto h = open();
  ASSERT_TRUE(h->keep("a.md", "text", KeptFor::kDelete));
  const std::string id = h->versions("a.md")[0].id;
  fs::remove(dir_ + "/.inkpot/history/" + id);
  const auto read = h->read("a.md", id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "version damaged: a.md/" + id + ": its file is missing");
  // It stays in the list, marked as damaged, so the loss is visible to whoever looks.
  EXPECT_TRUE(h->versions("a.md")[0].damaged);
}

// A version file as it was written before versions carried checksums.
std::string OldVersionFile(std::string_view name, std::string_view content, int64_t timeMs,
                           uint64_t sizeField) {
  // The layout is an 8-byte magic, the time and the size in 8 little-endian bytes each, one byte
  // for the reason, the name's length in 4, the name, then a zstd frame. For "old.md" the frame
  // starts at byte 35: 8 + 8 + 8 + 1 + 4 + 6.
  std::string file("inkpotv1");
  storage::PutLe(file, static_cast<uint64_t>(timeMs), 8);
  // Passed separately from the content so that a test can write a size that doesn't fit it.
  storage::PutLe(file, sizeField, 8);
  file.push_back(static_cast<char>(KeptFor::kSave));
  storage::PutLe(file, name.size(), 4);
  file.append(name);
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  // The buffer starts at the worst-case size and is cut to the number of bytes that zstd wrote.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  return file + frame;
}

TEST_F(HistoryTest, VersionsWrittenWithoutChecksumsAreStillReadWhenWhole) {
  const std::string text(50'000, 'w');
  // The files are put in place before any History has run here, so the folder has to be made by
  // hand.
  fs::create_directories(dir_ + "/.inkpot/history");
  const std::string whole = OldVersionFile("old.md", text, kNow - 3 * kMin, text.size());
  WriteFile(dir_ + "/.inkpot/history/0000000000001-1-000001", whole);
  const std::string cut = OldVersionFile("old.md", text, kNow - 2 * kMin, text.size());
  // Three bytes are missing from the end of the zstd frame; the header is whole, so the version is
  // still listed.
  WriteFile(dir_ + "/.inkpot/history/0000000000002-1-000002", cut.substr(0, cut.size() - 3));
  // A damaged size field must not make the reader reserve that much.
  WriteFile(dir_ + "/.inkpot/history/0000000000003-1-000003",
            OldVersionFile("old.md", text, kNow - kMin, uint64_t{1} << 60));
  auto h = open();
  const auto listed = h->versions("old.md");
  // The versions are 1 to 3 minutes old, so retention leaves all three, and the damaged ones are
  // listed beside the good one.
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& v : listed) EXPECT_FALSE(v.checksummed) << v.id;
  EXPECT_EQ(listed[2].id, "0000000000001-1-000001");  // oldest last
  EXPECT_FALSE(listed[2].damaged);
  EXPECT_EQ(**h->read("old.md", listed[2].id), text);
  // Index 0 is the newest, the one with the absurd size field; index 1 is the one cut short.
  for (const size_t i : {size_t{0}, size_t{1}}) {
    EXPECT_TRUE(listed[i].damaged) << listed[i].id;
    const auto read = h->read("old.md", listed[i].id);
    ASSERT_FALSE(read) << listed[i].id;
    EXPECT_EQ(read.error().kind(), base::ErrorKind::kDamaged);
  }
  // A new version of the same document carries checksums; the old one is left as it was.
  ASSERT_TRUE(h->keep("old.md", "", KeptFor::kDelete));
  EXPECT_TRUE(h->versions("old.md")[0].checksummed);
  // Empty content is a real version: the read gives an empty text, not the empty result that
  // stands for an unknown id.
  EXPECT_EQ(**h->read("old.md", h->versions("old.md")[0].id), "");
  // Byte for byte the same: neither opening nor keeping a new version rewrites old files.
  EXPECT_EQ(ReadFile(dir_ + "/.inkpot/history/0000000000001-1-000001"), whole);
}

struct PreconditionCase {
  const char* what;
  // nullopt means that the condition wasn't sent, which passes; a list without tags was sent and
  // matches nothing.
  std::optional<base::EntityTagList> ifMatch, ifNoneMatch;
  bool exists;
  Check expected;
};

TEST(PreconditionTest, Table) {
  // The tag of the document as it stands in each case where it exists.
  const std::string tag = storage::ContentTag("abc");
  const std::string other = storage::ContentTag("abd");
  const std::string weak = "W/" + tag;
  // The false says that the list is not "*", which matches any existing document.
  const auto tags = [](std::vector<std::string> t) { return base::EntityTagList{false, t}; };
  const base::EntityTagList star{true, {}};
  // A failed if-match gives kChanged and a failed if-none-match gives kExists. If-match compares
  // strongly, so W/ before the right tag spoils it; if-none-match compares weakly, so the same tag
  // counts as a match there. With both sent, a failed if-match settles the answer.
  const std::vector<PreconditionCase> cases = {
      {"no condition", std::nullopt, std::nullopt, true, Check::kPass},
      {"no condition, missing", std::nullopt, std::nullopt, false, Check::kPass},
      {"match", tags({tag}), std::nullopt, true, Check::kPass},
      {"match in a list", tags({other, tag}), std::nullopt, true, Check::kPass},
      {"mismatch", tags({other}), std::nullopt, true, Check::kChanged},
      {"an empty list matches nothing", tags({}), std::nullopt, true, Check::kChanged},
      {"weak tags never match strongly", tags({weak}), std::nullopt, true, Check::kChanged},
      {"a tag against a missing document", tags({tag}), std::nullopt, false, Check::kChanged},
      {"star on an existing document", star, std::nullopt, true, Check::kPass},
      {"star on a missing document", star, std::nullopt, false, Check::kChanged},
      {"none-match star, existing", std::nullopt, star, true, Check::kExists},
      {"none-match star, missing", std::nullopt, star, false, Check::kPass},
      {"none-match of the current tag (weakly)", std::nullopt, tags({weak}), true, Check::kExists},
      {"none-match of another tag", std::nullopt, tags({other}), true, Check::kPass},
      {"if-match is decided first", tags({other}), star, true, Check::kChanged},
  };
  for (const auto& c : cases) {
    const storage::Precondition pre{c.ifMatch, c.ifNoneMatch};
    // A missing document has no tag at all, so nothing can match it, not even the star.
    const auto current = c.exists ? std::optional<std::string>(tag) : std::nullopt;
    EXPECT_EQ(storage::Evaluate(pre, current), c.expected) << c.what;
  }
}

TEST(ContentTagTest, IsAStrongQuotedHashOfTheBytes) {
  const std::string tag = storage::ContentTag("");
  // 32 hex digits and two quotes.
  ASSERT_EQ(tag.size(), 34u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // The search starts after the opening quote and must stop at index 33, the closing one, so
  // everything between is lowercase hex.
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 33u);
  // One bit apart, same size: different tags; the same bytes: the same tag.
  EXPECT_NE(storage::ContentTag("hello a"), storage::ContentTag("hello b"));
  // The length is given because a plain literal would end at the NUL. The check after this one
  // shows that the hash covers the bytes beyond it.
  EXPECT_EQ(storage::ContentTag(std::string("a\0b", 3)),
            storage::ContentTag(std::string("a\0b", 3)));
  EXPECT_NE(storage::ContentTag(std::string("a\0b", 3)), storage::ContentTag("a"));
  // The digits are the XXH3-128 hash, high half first: tags that clients hold from earlier
  // replies must still match.
  for (const std::string_view bytes : {"", "# Notes\n", "\xff\x00\x7f"}) {
    const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    char want[35];
    // Each half is padded to 16 digits, so a hash with leading zeros keeps its length. The quote
    // and 32 digits take 33 characters plus the NUL; the closing quote is added afterwards.
    std::snprintf(want, sizeof want, "\"%016llx%016llx", static_cast<unsigned long long>(h.high64),
                  static_cast<unsigned long long>(h.low64));
    EXPECT_EQ(storage::ContentTag(bytes), std::string(want) + "\"") << bytes;
  }
}

TEST_F(HistoryTest, StoreChecksTheConditionUnderItsLockAndKeepsWhatASaveReplaced) {
  storage::Storage store(dir_);
  store.setHistory(open());
  const auto name = *storage::DocumentName::Make("a.md");
  // The same name and content go to SaveFile and to VersionedSave, which supplies the check of the
  // condition and the keeping of the old content. The outcome is there to read once the call is
  // back.
  const auto save = [&](std::string_view content, const storage::WriteOptions& options,
                        storage::WriteOutcome& outcome) {
    return store.SaveFile(name, content,
                          storage::VersionedSave(store, name, content, options, outcome));
  };
  storage::WriteOutcome outcome;
  ASSERT_TRUE(save("one", {}, outcome));

  storage::WriteOptions stale;
  // The document holds "one", so the tag of "zero" stands for a client that read some other
  // content.
  stale.precondition = {base::EntityTagList{false, {storage::ContentTag("zero")}}, std::nullopt};
  auto refused = save("two", stale, outcome);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(refused.error().message(), "document changed since it was read");
  EXPECT_EQ(outcome.check, Check::kChanged);
  // The refusal carries the tag of what is there now, beside the error.
  EXPECT_EQ(outcome.currentTag, storage::ContentTag("one"));
  EXPECT_EQ(*store.GetFile(name), "one");
  // Nothing is kept so far: the first save replaced nothing and the second was refused before it
  // changed anything.
  EXPECT_TRUE(store.history()->versions("a.md").empty());

  // Creating only when missing leaves no file behind when the name is taken, nor makes one.
  const auto other = *storage::DocumentName::Make("b.md");
  storage::WriteOptions create;
  // The tag fits the very content to be written, but b.md doesn't exist, and an if-match can't
  // hold against a missing document.
  create.precondition = {base::EntityTagList{false, {storage::ContentTag("x")}}, std::nullopt};
  storage::WriteOutcome otherOutcome;
  EXPECT_FALSE(
      store.SaveFile(other, "x", storage::VersionedSave(store, other, "x", create, otherOutcome)));
  EXPECT_FALSE(store.DocumentExists(other));

  storage::WriteOptions fresh;
  fresh.precondition = {base::EntityTagList{false, {storage::ContentTag("one")}}, std::nullopt};
  // Cleared so that nothing from the refused save is left to be mistaken for this one's result.
  outcome = {};
  ASSERT_TRUE(save("two", fresh, outcome));
  EXPECT_EQ(outcome.check, Check::kPass);
  // Saves seconds apart each keep what they replaced, a conflict choice too.
  ASSERT_TRUE(save("three", {}, outcome));
  storage::WriteOptions choice;
  choice.conflictChoice = true;
  ASSERT_TRUE(save("mine", choice, outcome));
  // With no condition set, the delete goes ahead and keeps the last content, "mine", as a version.
  ASSERT_TRUE(store.DeleteFile(
      name, storage::VersionedDelete(store, name, storage::WriteOptions{}, outcome)));
  std::vector<std::string> contents;
  for (const auto& v : store.history()->versions("a.md"))
    contents.push_back(**store.history()->read("a.md", v.id));
  // Each entry is what the next step replaced: "two" pushed out "one", "three" pushed out "two",
  // and so on to the delete. The clock never moves in this test, so newest first must hold even
  // among versions kept at the same moment.
  EXPECT_EQ(contents, (std::vector<std::string>{"mine", "three", "two", "one"}));
  EXPECT_EQ(store.ListFiles()->size(), 0u);
}

TEST(ContentTagTest, OfAFileIsTheTagOfItsBytes) {
  char tmpl[] = "/tmp/inkpot-tag-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // The file lives on through the descriptor until close, so no path is left to clean up even if a
  // check fails.
  unlink(tmpl);
  std::string bytes(200'000, 'q');
  // One odd byte far into the file, so that a hash that skipped or repeated part of it would
  // differ.
  bytes[123'456] = 'r';
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write left the file offset at the end and nothing rewinds it, so the function must read
  // from the start by itself, here and again on the next call.
  EXPECT_EQ(*storage::ContentTagOfFile(fd, bytes.size()), storage::ContentTag(bytes));
  EXPECT_EQ(*storage::ContentTagOfFile(fd, 10), storage::ContentTag(bytes.substr(0, 10)));
  // Asking for one byte more than the file holds is an error, not the tag of a shorter content.
  EXPECT_FALSE(storage::ContentTagOfFile(fd, bytes.size() + 1));
  close(fd);
}

}  // namespace
