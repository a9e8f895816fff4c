/*
 * Checks a document index from text folding and query matching up to whole builds, mostly by
 * comparing a fast path with a plainer one that must give the same answer. The tests that work on
 * disk fill a temporary directory, make an Index on it, set a listener or thread count if needed,
 * and call Start and WaitReady before they compare results. ScanAll is the reference for Search,
 * both before and after a build. Recorder carries changes from the index's callback to the waiting
 * test. The scanning tests cut one text at many sizes, to show that state carries over the cuts.
 */
#include "index/index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "index/fold.h"
#include "index/links.h"
#include "index/postings.h"
#include "index/query.h"
#include "index/scan.h"
#include "storage/document_lister.h"
#include "storage/durable_file.h"
#include "storage/storage.h"
#include "storage/version.h"

namespace {

namespace fs = std::filesystem;
using docindex::Change;

// Declared ahead of the Index in each test that has both, so the index is destroyed first and the
// directory is removed after it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/inkpot-index-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& name, std::string_view content) const {
    // Written as another program would: open, write, close.
    FILE* f = std::fopen((path_ + "/" + name).c_str(), "wb");
    // A fatal assertion returns from the enclosing function, which must be void; here it ends
    // write() and not the test that called it.
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

// Keeps the order of the hits, so comparing two results of this checks the ranking as well as the
// set of documents.
std::vector<std::string> Names(const std::vector<docindex::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.name);
  return out;
}

TEST(Fold, SimpleCaseFolding) {
  // The literals with a sharp s are split before the "e" because e is a hex digit and would
  // otherwise be taken into the \x9F escape.
  const struct {
    std::string in, want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x89l\xC3\xA9phant", "\xC3\xA9l\xC3\xA9phant"},  // Éléphant
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},
      {"\xE2\x84\xAA", "k"},  // KELVIN SIGN folds to ASCII k
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},                         // simple folding keeps sharp s
      {"A\xFF\xC3Z", "a\xFF\xC3z"},  // stray bytes are kept
      {"\xC3\x28", "\xC3\x28"},      // a broken sequence is two characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docindex::Folded(c.in), c.want) << c.in;
    // Folding may change the number of bytes but not of characters: the Kelvin sign goes from
    // three bytes to one and is one character on both sides. Positions counted in characters thus
    // hold for both texts.
    EXPECT_EQ(docindex::CharCount(c.in), docindex::CharCount(c.want)) << c.in;
  }
}

TEST(Query, Words) {
  const struct {
    std::string q;
    // Words come back folded and in query order. An unclosed quote runs to the end of the query,
    // an empty pair of quotes gives no word, and a phrase of two spaces stays a word, since blanks
    // inside quotes are text.
    std::vector<std::string> want;
  } cases[] = {
      {"alpha  Beta\tgamma", {"alpha", "beta", "gamma"}},
      {"\"New York\" city", {"new york", "city"}},
      {"say \"unclosed phrase", {"say", "unclosed phrase"}},
      {"\"\" \"  \"", {"  "}},
      {"   ", {}},
      {"\xC3\x89t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(docindex::ParseQuery(c.q), c.want) << c.q;
}

TEST(Query, MatchLinesAndCut) {
  // 606 characters with the match at offset 300, so that the excerpt has to be placed around the
  // match.
  const std::string longLine = std::string(300, 'x') + "needle" + std::string(300, 'y');
  const std::string doc =
      "# Needle heading\nnothing\n" + longLine + "\nneedle again\r\nand NEEDLE once more\n";
  const auto hit = docindex::MatchDocument("a.md", "a.md", doc, {"needle"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->count, 4u);
  EXPECT_EQ(hit->headingHits, 1u);
  ASSERT_EQ(hit->lines.size(), 3u);  // at most three lines
  EXPECT_EQ(hit->lines[0].line, 1u);
  EXPECT_EQ(hit->lines[1].line, 3u);
  EXPECT_EQ(hit->lines[2].line, 4u);
  EXPECT_EQ(hit->lines[2].text, "needle again");  // no carriage return
  EXPECT_EQ(hit->lines[1].text.size(), docindex::kMaxLineChars);
  EXPECT_NE(hit->lines[1].text.find("needle"), std::string::npos);

  // Cutting counts characters, not bytes, and never splits one.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  const auto w = docindex::MatchDocument("b.md", "b.md", wide + "Z", {"z"});
  ASSERT_TRUE(w);
  EXPECT_EQ(docindex::CharCount(w->lines[0].text), docindex::kMaxLineChars);
  EXPECT_EQ(w->lines[0].text.back(), 'Z');
  // The excerpt ends in the one-byte Z, so the other kMaxLineChars - 1 characters are two-byte
  // letters. With a limit of 100 that would be 2 * 99 + 1 = 199 bytes.
  EXPECT_EQ(w->lines[0].text.size(), 2 * (docindex::kMaxLineChars - 1) + 1);

  // All the words have to be found, but the name may supply one: "beta" is in neither "c.md" nor
  // the text, so there is no hit, while "beta.md" makes up for the same gap. The words and the
  // second argument are given already folded.
  EXPECT_FALSE(docindex::MatchDocument("c.md", "c.md", "only alpha", {"alpha", "beta"}));
  const auto byName =
      docindex::MatchDocument("beta.md", "beta.md", "only alpha", {"alpha", "beta"});
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->nameHits, 1u);
}

TEST(Query, Ranking) {
  // The numbers are name hits, heading hits and total count, in that order. One name hit ranks
  // above a heading hit, and one heading hit above nine plain occurrences.
  docindex::Hit inName{"x-word.md", 1, 0, 0, {}};
  docindex::Hit inHeading{"a.md", 0, 1, 1, {}};
  docindex::Hit many{"b.md", 0, 0, 9, {}};
  docindex::Hit fewB{"d.md", 0, 0, 2, {}};
  docindex::Hit fewA{"c.md", 0, 0, 2, {}};
  std::vector<docindex::Hit> hits = {fewB, many, inHeading, fewA, inName};
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(Names(hits), (std::vector<std::string>{"x-word.md", "a.md", "b.md", "c.md", "d.md"}));
  // Equal scores are allowed because ties are settled by name: c.md and d.md have the same
  // numbers, and c.md comes first although it was put in after d.md.
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score(), hits[i].score());
}

TEST(Links, Table) {
  const struct {
    std::string content;
    // Targets are reduced to the last path component, percent-decoded, and given .md if they are
    // wiki links. The list holds each name once in byte order, so "Two Words.md" precedes
    // "done.md". Targets with a scheme, other extensions, code and empty wiki names add nothing.
    std::vector<std::string> want;
  } cases[] = {
      {"see [t](other.md) and [u](./dir/third.md#part)", {"other.md", "third.md"}},
      {"[a](/docs/my%20notes.md) [b](<spaced name.md>)", {"my notes.md", "spaced name.md"}},
      {"[[wiki]] [[Two Words|label]] [[page#head]] [[done.md]]",
       {"Two Words.md", "done.md", "page.md", "wiki.md"}},
      {"[ext](https://example.com/x.md) [mail](mailto:a@b.md) [img](pic.png)", {}},
      {"`[[code]]` and\n```\n[x](fenced.md)\n```\n[[after]]", {"after.md"}},
      {"[ref]: target.md \"title\"\n[dup](target.md)", {"target.md"}},
      {"[t](other.md \"a title\") [[ ]] [[|label]]", {"other.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(docindex::ExtractLinks(c.content), c.want) << c.content;
}

// Every link that ExtractLinks reads as a link to a.md now names b.md (and a rewritten text
// links to b.md wherever it linked to a.md); nothing else moves.
TEST(Links, RenameRewritesEveryFormAndNothingElse) {
  const struct {
    std::string content;
    // No value means that nothing in the text links to the old name, which is different from a
    // rewritten text that happens to be equal.
    std::optional<std::string> want;
  } cases[] = {
      {"[[a]] [[a|label]] [[a#part]] [[ a.md ]]", "[[b]] [[b|label]] [[b#part]] [[ b.md ]]"},
      {"[t](a.md) [u](./dir/a.md#h) [v](<a.md> \"title\")",
       "[t](b.md) [u](./dir/b.md#h) [v](<b.md> \"title\")"},
      {"[ref]: a.md \"title\"\n  [r2]: /docs/a.md?x=1",
       "[ref]: b.md \"title\"\n  [r2]: /docs/b.md?x=1"},
      {"[[ab]] [[xa]] [t](ba.md) [h](https://x/a.md) `[[a]]`\n```\n[[a]]\n```\n", std::nullopt},
      {"line one\r\n[[a]]\r\nlast [x](a.md)", "line one\r\n[[b]]\r\nlast [x](b.md)"},
  };
  for (const auto& c : cases) {
    const auto got = docindex::RenameLinks(c.content, "a.md", "b.md");
    EXPECT_EQ(got, c.want) << c.content;
    if (got) {
      auto before = docindex::ExtractLinks(c.content);
      std::replace(before.begin(), before.end(), std::string("a.md"), std::string("b.md"));
      // The expected list is derived from the old one by swapping the name in place, which can
      // break its order; ExtractLinks returns its list sorted, so this one has to be sorted again.
      std::sort(before.begin(), before.end());
      EXPECT_EQ(docindex::ExtractLinks(*got), before) << c.content;
    }
  }
  // A name that needs escaping in a markdown link, found by its escaped spelling too.
  EXPECT_EQ(docindex::RenameLinks("[m](my%20a.md) [[my a]]", "my a.md", "new (1).md"),
            "[m](new%20%281%29.md) [[new (1)]]");
}

// Waits, bounded, for the listener to have heard of a change to name.
class Recorder {
 public:
  // May run on another thread than the test's, so the list is changed under the mutex before the
  // waiter is woken.
  void operator()(const Change& c) {
    std::lock_guard lock(mu_);
    changes_.push_back(c);
    cv_.notify_all();
  }
  bool waitFor(const std::string& name, Change::Kind kind) {
    std::unique_lock lock(mu_);
    // The predicate looks through all changes since the recorder was made, so one that arrived
    // before the call counts at once. For the same reason an older change of the same name and
    // kind satisfies a later wait; a test that needs to know about a repeat waits for a sentinel
    // file and then counts. After ten seconds without a match the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& c : changes_)
        if (c.name == name && c.kind == kind) return true;
      return false;
    });
  }
  // Takes no lock itself: of() locks, and the mutex is not recursive, so locking here too would
  // deadlock.
  size_t countFor(const std::string& name) { return of(name).size(); }
  // Returns a copy made under the lock, which the test can read while further changes arrive.
  std::vector<Change> of(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Change> out;
    for (const auto& c : changes_)
      if (c.name == name) out.push_back(c);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> changes_;
};

// The index must answer exactly what a scan of every document answers.
std::vector<docindex::Hit> ScanAll(const TempDir& dir, const std::vector<std::string>& words) {
  std::vector<docindex::Hit> hits;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    // Mirrors what counts as a document: a directory is skipped even if its name ends in .md, and
    // so is a file with any other ending.
    if (e.is_directory() || !name.ends_with(".md")) continue;
    std::string content;
    if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      std::fclose(f);
    }
    // Runs for a file that could not be opened too, with empty content, so such a document can
    // still be found by its name.
    if (auto h = docindex::MatchDocument(name, docindex::Folded(name), content, words))
      hits.push_back(std::move(*h));
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

TEST(Index, AgreesWithAScanBeforeAndAfterTheBuild) {
  TempDir dir;
  const std::vector<std::string> words = {"alpha",       "beta",          "gamma", "delta",
                                          "caf\xC3\xA9", "Z\xC3\xBCrich", "x"};
  for (size_t i = 0; i < 300; ++i) {
    std::string content = "# Title " + std::to_string(i) + "\n";
    for (size_t j = 0; j < 20; ++j) content += words[(i * 7 + j * 3) % words.size()] + " ";
    if (i % 5 == 0) content += "\nCAF\xC3\x89 \xFF\xFE broken\n";
    // Every fifth document (60 of 300) has an accented capital and invalid UTF-8, and every
    // eleventh (28 of 300) has "gamma" in its name. Document 55 has both, so name and content
    // matches are mixed in one directory.
    dir.write("doc-" + std::to_string(i) + (i % 11 == 0 ? "-gamma" : "") + ".md", content);
  }
  dir.write("notes.txt", "alpha");  // not a document
  fs::create_directory(dir.path() + "/dir.md");
  // Includes a one-letter word, too short to hold a trigram, a word of invalid bytes, a phrase, a
  // word found nowhere, and capitals outside ASCII. Each of them must give what the plain scan
  // gives.
  const std::vector<std::string> queries = {"alpha",
                                            "ALPHA beta",
                                            "caf\xC3\xA9",
                                            "\"alpha beta\"",
                                            "gamma",
                                            "zz-none",
                                            "x",
                                            "\xFF\xFE",
                                            "title 12",
                                            "doc-1",
                                            "Z\xC3\x9C"
                                            "RICH"};
  docindex::Index index(dir.path());
  // Not started: every answer comes from the scan.
  for (const auto& q : queries) {
    const auto w = docindex::ParseQuery(q);
    // The limit of 1000 is above the 300 documents, so no hit is cut off and the full lists can be
    // compared.
    EXPECT_EQ(Names(index.Search(w, 1000)), Names(ScanAll(dir, w))) << q;
  }
  index.Start();
  index.WaitReady();
  ASSERT_TRUE(index.ready());
  for (const auto& q : queries) {
    const auto w = docindex::ParseQuery(q);
    const auto want = ScanAll(dir, w);
    EXPECT_EQ(Names(index.Search(w, 1000)), Names(want)) << q;
    // A small limit must cut the result and not merely order it: three hits when there are at
    // least three, otherwise as many as the scan found.
    EXPECT_EQ(index.Search(w, 3).size(), std::min<size_t>(3, want.size())) << q;
  }
  // Neither notes.txt nor the directory dir.md is counted.
  EXPECT_EQ(index.stats().documents, 300u);
}

// Puts all that a hit shows into one string, so a mismatch in line numbers or counts is seen and
// printed readably. A hit on "needle" in needles.md becomes "needles.md 1/0/1 | 1: a needle".
std::vector<std::string> Summaries(const std::vector<docindex::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    std::string s = h.name + " " + std::to_string(h.nameHits) + "/" +
                    std::to_string(h.headingHits) + "/" + std::to_string(h.count);
    for (const auto& l : h.lines) s += " | " + std::to_string(l.line) + ": " + l.text;
    out.push_back(std::move(s));
  }
  return out;
}

// A large document is tested in pieces of whole lines: it must answer as its whole text does,
// with matches on both sides of a piece's end, a line longer than a piece, CRLF line ends and a
// last line without a line feed.
TEST(Index, LargeDocumentsAnswerAsTheirWholeText) {
  TempDir dir;
  const std::string filler = std::string(98, 'f') + "\n";
  std::string big;
  while (big.size() < (1u << 20) - 60) big += filler;
  big += "# A needle heading just before the first piece ends\r\n";
  big += std::string((1u << 20) + 300, 'l') + " needle in a line longer than a piece\n";
  while (big.size() < (5u << 20) / 2) big += filler;
  big += "NEEDLE and needle\r\n";
  for (int i = 0; i < 3; ++i) big += filler;
  big += "the last needle, without a line feed";
  dir.write("big.md", big);
  dir.write("needles.md", "a needle\n");
  // The words of one query may lie in different pieces: "heading" occurs on a single line of
  // big.md, and "ffff" only in the filler. The last query has a word that no document holds, so
  // finding "needle" alone must not be enough.
  const std::vector<std::string> queries = {"needle", "needle heading", "\"longer than\"",
                                            "ffff needle", "needle absent-word"};
  docindex::Index index(dir.path());
  for (const bool built : {false, true}) {
    if (built) {
      index.Start();
      index.WaitReady();
      ASSERT_TRUE(index.ready());
    }
    for (const auto& q : queries) {
      const auto w = docindex::ParseQuery(q);
      EXPECT_EQ(Summaries(index.Search(w, 10)), Summaries(ScanAll(dir, w))) << q << built;
    }
  }
  const auto w = docindex::ParseQuery("needle");
  const auto hits = ScanAll(dir, w);
  // Keeps the comparisons above from passing on two equally empty answers.
  ASSERT_EQ(hits.size(), 2u);  // the fixture does what it says (the name match first)
  EXPECT_EQ(hits[1].name, "big.md");
  // The heading, the long line and the last line have one each, and "NEEDLE and needle" has two.
  EXPECT_EQ(hits[1].count, 5u);
  EXPECT_EQ(hits[1].headingHits, 1u);
}

TEST(Index, FollowsOutsideChanges) {
  TempDir dir;
  dir.write("a.md", "first text [[b]]");
  dir.write("b.md", "plain");
  docindex::Index index(dir.path());
  Recorder changes;
  // Set before Start, so that no change can be reported before the recorder listens.
  index.setListener([&](const Change& c) { changes(c); });
  index.Start();
  index.WaitReady();
  ASSERT_TRUE(index.watching());
  const auto search = [&](std::string_view q) {
    return Names(index.Search(docindex::ParseQuery(q), 10));
  };

  dir.write("a.md", "second text [t](c.md)");
  // The report is the signal that the index has taken the new text in: the searches and link
  // queries that follow do not wait or retry.
  ASSERT_TRUE(changes.waitFor("a.md", Change::Kind::kSaved));
  EXPECT_EQ(search("second"), std::vector<std::string>{"a.md"});
  EXPECT_TRUE(search("first").empty());
  EXPECT_EQ(index.LinksOf("a.md").outgoing, std::vector<std::string>{"c.md"});
  // b.md itself did not change. Its incoming link came from the old text of a.md and has to go
  // when that text is replaced.
  EXPECT_TRUE(index.LinksOf("b.md").incoming.empty());
  // No c.md exists in this directory; incoming links are kept by target name, whether or not there
  // is such a document.
  EXPECT_EQ(index.LinksOf("c.md").incoming, std::vector<std::string>{"a.md"});

  dir.write("new.md", "fresh words");
  ASSERT_TRUE(changes.waitFor("new.md", Change::Kind::kSaved));
  EXPECT_EQ(search("fresh"), std::vector<std::string>{"new.md"});

  fs::rename(dir.path() + "/new.md", dir.path() + "/moved.md");
  // A rename is reported as two changes, the old name deleted and the new one saved.
  ASSERT_TRUE(changes.waitFor("new.md", Change::Kind::kDeleted));
  ASSERT_TRUE(changes.waitFor("moved.md", Change::Kind::kSaved));
  EXPECT_EQ(search("fresh"), std::vector<std::string>{"moved.md"});

  fs::remove(dir.path() + "/b.md");
  ASSERT_TRUE(changes.waitFor("b.md", Change::Kind::kDeleted));
  EXPECT_TRUE(search("plain").empty());

  // The same content again is no change; a text file is never a document.
  dir.write("a.md", "second text [t](c.md)");
  dir.write("other.txt", "second");
  // Written last, so that its report shows the earlier writes have had their turn. The absence of
  // a report can't be waited for directly; the count of one is the save from the start of the
  // test.
  dir.write("later.md", "sentinel");
  ASSERT_TRUE(changes.waitFor("later.md", Change::Kind::kSaved));
  EXPECT_EQ(changes.countFor("a.md"), 1u);
  EXPECT_EQ(search("second"), std::vector<std::string>{"a.md"});
}

// A document that a save holds (its exclusive lock) is read once the save lets it go, even when
// nothing happens to the name after that (a save whose check failed): never in between, when
// it may be half made.
TEST(Index, ReadsADocumentOnceTheSaveHoldingItLetsGo) {
  TempDir dir;
  dir.write("a.md", "before");
  docindex::Index index(dir.path());
  Recorder changes;
  index.setListener([&](const Change& c) { changes(c); });
  index.Start();
  index.WaitReady();
  ASSERT_TRUE(index.watching());

  const std::string path = dir.path() + "/a.md";
  // Open for writing because an exclusive fcntl lock needs that. The descriptor is kept to the end
  // of the test, so releasing the lock later is not accompanied by a close.
  base::UniqueFd save(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(save.valid());
  ASSERT_EQ(storage::LockFile(save.get(), /*exclusive=*/true, /*wait=*/false), 0);
  // fcntl locks are advisory, so this write goes through in spite of the lock. It truncates the
  // file in place, which keeps the locked file the one that the name refers to.
  dir.write("a.md", "half made");
  // Changed after a.md and named after it: by the time it is reported, a.md has been tried.
  dir.write("zz.md", "sentinel");
  ASSERT_TRUE(changes.waitFor("zz.md", Change::Kind::kSaved));
  EXPECT_EQ(changes.countFor("a.md"), 0u);

  // Zeroing the rest matters: a start and length of 0 cover the whole file, and the
  // open-file-description commands require l_pid to be 0. Such a lock belongs to the open file and
  // not to the process, so the open and close inside dir.write did not drop it.
  struct flock unlock {};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(save.get(), F_OFD_SETLK, &unlock), 0);
  ASSERT_TRUE(changes.waitFor("a.md", Change::Kind::kSaved));
  const auto seen = changes.of("a.md");
  ASSERT_EQ(seen.size(), 1u);
  // The one report carries the tag of the text as it was when the lock was let go, not of
  // "before".
  EXPECT_EQ(seen[0].etag, storage::ContentTag("half made"));
  EXPECT_EQ(Names(index.Search(docindex::ParseQuery("half"), 10)),
            std::vector<std::string>{"a.md"});
}

TEST(Index, ManyRewritesStayCorrect) {
  TempDir dir;
  dir.write("keep.md", "stable words");
  docindex::Index index(dir.path());
  index.Start();
  index.WaitReady();
  // Enough rewrites to drop the dead ids more than once.
  for (int i = 0; i < 2500; ++i) {
    dir.write("hot.md", "version " + std::to_string(i) + " marker" + std::to_string(i));
    // Names the document to the index after each write, so the test doesn't depend on when the
    // directory watch notices the change.
    index.Refresh("hot.md");
  }
  EXPECT_EQ(Names(index.Search(docindex::ParseQuery("marker2499"), 10)),
            std::vector<std::string>{"hot.md"});
  // The file now holds only "marker2499", so whatever is left of an earlier version must not
  // produce a hit.
  EXPECT_TRUE(index.Search(docindex::ParseQuery("marker1000"), 10).empty());
  EXPECT_EQ(Names(index.Search(docindex::ParseQuery("stable"), 10)),
            std::vector<std::string>{"keep.md"});
  EXPECT_EQ(index.stats().documents, 2u);
}

TEST(Index, FifoNamedLikeADocumentDoesNotBlock) {
  TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so an ordinary
  // open in the build would keep WaitReady from returning. The document is still listed and found
  // by its name.
  ASSERT_EQ(mkfifo((dir.path() + "/pipe.md").c_str(), 0644), 0);
  dir.write("a.md", "words");
  docindex::Index index(dir.path());
  index.Start();
  index.WaitReady();
  EXPECT_EQ(Names(index.Search(docindex::ParseQuery("pipe"), 10)),
            std::vector<std::string>{"pipe.md"});
  EXPECT_EQ(Names(index.Search(docindex::ParseQuery("words"), 10)),
            std::vector<std::string>{"a.md"});
}

// The buckets of the trigrams of the text folded whole, computed apart from the index's code.
std::vector<uint32_t> WholeTextBuckets(std::string_view text) {
  const std::string f = docindex::Folded(text);
  std::vector<uint32_t> out;
  // Written as i + 3 <= size because size - 3 would wrap around for a text shorter than three
  // bytes; "ab" gives no trigram.
  for (size_t i = 0; i + 3 <= f.size(); ++i) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the other
    // two. The first byte is the lowest, so "abc" becomes 0x636261.
    const auto byte = [&](size_t j) { return uint32_t{static_cast<unsigned char>(f[i + j])}; };
    out.push_back(docindex::TrigramBucket(byte(0) | byte(1) << 8 | byte(2) << 16));
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring duplicates, hence the sort before it. Sorted and without
  // repeats is also the form in which TakeBuckets hands out its buckets.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Feeds text in pieces of the given size, as the block reader does: what a piece leaves
// unread leads the next one.
std::vector<uint32_t> PieceBuckets(std::string_view text, size_t piece) {
  // One bit for each bucket, in 64-bit words. The output starts with room for all buckets and is
  // cut to the number that TakeBuckets returns.
  std::vector<uint64_t> seen(docindex::kBuckets / 64, 0);
  std::vector<uint32_t> out(docindex::kBuckets);
  std::string folded;
  docindex::TrigramMarker marker(seen.data(), folded);
  std::string pending;
  for (size_t at = 0; at < text.size(); at += piece) {
    pending += text.substr(at, piece);
    // Feed returns how many bytes at the end it could not use yet, such as the first byte of a
    // letter whose second is in the next piece. Just those are kept in front of the next piece;
    // dropping them would lose the letter, and keeping more would feed text twice.
    const size_t left = marker.Feed(pending, false);
    pending.erase(0, pending.size() - left);
  }
  // Tells the marker that nothing follows, so a sequence cut off by the end of the text is now
  // taken as it stands.
  marker.Feed(pending, true);
  out.resize(docindex::TakeBuckets(seen.data(), out.data()));
  // Taking the buckets also has to clear the map, or the marks of one document would show up in
  // the next one that uses it.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint64_t w) { return w == 0; }));
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  return out;
}

TEST(Scan, TrigramsOfPiecesAreThoseOfTheWholeText) {
  const std::vector<std::string> texts = {
      "Straddling Words",
      "CAF\xC3\x89 caf\xC3\xA9 \xC3\x9C\xC3\x9C",      // two-byte letters that fold
      "\xE2\x82\xAC \xF0\x9F\x98\x80 \xE1\xBA\x9E x",  // three and four bytes; one that folds
      "a\xFF\xFE stray \x80 bytes \xC3",               // stray bytes, a sequence cut by the end
      "\xF0\x41\xE2\x82\xAC\xE2\x82",                  // a false lead before a valid sequence
      "ab",
  };
  for (const auto& text : texts) {
    const auto want = WholeTextBuckets(text);
    for (size_t piece = 1; piece <= text.size(); ++piece)
      EXPECT_EQ(PieceBuckets(text, piece), want) << text << " in pieces of " << piece;
  }
}

TEST(Scan, LinksOfPiecesAreThoseOfTheWholeText) {
  const std::vector<std::string> texts = {
      "see [[alpha]] and [t](beta.md)\n```\n[[not]]\n```\n[[gamma|label]] `[[code]]`",
      "~~~~\n[x](fenced.md)\n~~~\n[[still-fenced]]\n~~~~\n[r]: ref.md \"t\"\n",
  };
  for (const auto& text : texts) {
    const auto want = docindex::ExtractLinks(text);
    // Two empty lists would agree without showing anything.
    ASSERT_FALSE(want.empty());
    for (size_t piece = 1; piece <= text.size(); ++piece) {
      // A new scanner for each piece size, as Finish closes the one before. With pieces of one
      // byte the brackets, fence markers and line ends are all split, so an open link or fence has
      // to be remembered between calls.
      docindex::LinkScanner scanner;
      for (size_t at = 0; at < text.size(); at += piece) scanner.Feed(text.substr(at, piece));
      EXPECT_EQ(scanner.Finish(), want) << text << " in pieces of " << piece;
    }
  }
}

TEST(Scan, BlocksOfADocumentReadAsTheWhole) {
  TempDir dir;
  // Links, a fence and letters that fold, spread over many small blocks.
  std::string content;
  for (int i = 0; i < 40; ++i)
    content += "Line " + std::to_string(i) + " \xC3\x89t\xC3\xA9 [[w" + std::to_string(i) + "]]\n" +
               (i % 9 == 0 ? "```\n[[fenced]]\n```\n" : "");
  dir.write("d.md", content);
  const auto scan = [&](size_t block) {
    docindex::ScanScratch scratch;
    docindex::Scanned s = docindex::ScanDocument(dir.path() + "/d.md", scratch, block);
    // The scan leaves its marks in the scratch, so they are taken out afterwards; the two pointers
    // bound the count that TakeBuckets wrote.
    std::vector<uint32_t> buckets(
        scratch.buckets.get(),
        scratch.buckets.get() + docindex::TakeBuckets(scratch.seen.data(), scratch.buckets.get()));
    return std::make_tuple(s.present, s.hashHigh, s.hashLow, s.links, buckets);
  };
  // One byte more than the content, so the block has room for the whole document. The result is
  // first checked against the whole-text functions and then serves as the reference for the small
  // blocks, which split the two-byte letters and the fences.
  const auto whole = scan(content.size() + 1);
  EXPECT_EQ(std::get<4>(whole), WholeTextBuckets(content));
  EXPECT_EQ(std::get<3>(whole), docindex::ExtractLinks(content));
  for (const size_t block : {1u, 2u, 3u, 5u, 64u, 1000u}) EXPECT_EQ(scan(block), whole) << block;
}

TEST(Index, FindsWhatStraddlesAReadBlock) {
  TempDir dir;
  const size_t b = docindex::kReadBlock;
  // A word across the first boundary, a two-byte letter cut by the second.
  std::string content(3 * b, '.');
  const std::string word = "Straddle";
  // Puts "Stra" in the last four bytes of the first block and "ddle" at the start of the second.
  // The replaced part has the same length, so the later offsets still hold.
  content.replace(b - 4, word.size(), word);
  const std::string letter = "\xC3\x89TOILE";  // folds to "étoile"
  // Byte 2b - 1 ends the second block and holds 0xC3; 0x89 opens the third. The letter can be
  // folded only once both have been read.
  content.replace(2 * b - 1, letter.size(), letter);
  dir.write("big.md", content);
  dir.write("small.md", "nothing here");
  docindex::Index index(dir.path());
  index.Start();
  index.WaitReady();
  const auto search = [&](std::string_view q) {
    return Names(index.Search(docindex::ParseQuery(q), 10));
  };
  EXPECT_EQ(search("straddle"), std::vector<std::string>{"big.md"});
  EXPECT_EQ(search("\xC3\xA9toile"), std::vector<std::string>{"big.md"});
  // Both trigrams of this word, the dot with the two bytes of the letter and those two with "t",
  // lie across the boundary, so it is lost if the blocks are treated apart.
  EXPECT_EQ(search(".\xC3\xA9t"), std::vector<std::string>{"big.md"});
}

TEST(Index, ParallelBuildEqualsSerialBuild) {
  TempDir dir;
  for (size_t i = 0; i < 1000; ++i) {
    std::string content = "# Doc " + std::to_string(i) + "\n";
    // Gives from 0 to 36 words a document, so the work is uneven and threads are likely to finish
    // in an order other than that of the names.
    for (size_t j = 0; j < i % 37; ++j) content += "w" + std::to_string(i * j % 101) + " ";
    if (i % 7 == 0) content += "[[doc-" + std::to_string(i + 1) + "]] Caf\xC3\x89";
    dir.write("doc-" + std::to_string(i) + ".md", content);
  }
  dir.write("empty.md", "");
  // Builds a fresh index on the same directory each time. The thread count is set before Start,
  // which begins the build.
  const auto fingerprint = [&](size_t threads) {
    docindex::Index index(dir.path());
    index.setBuildThreads(threads);
    index.Start();
    index.WaitReady();
    return index.Fingerprint();
  };
  const uint64_t serial = fingerprint(1);
  for (const size_t threads : {2u, 3u, 8u}) EXPECT_EQ(fingerprint(threads), serial) << threads;
  // And the fingerprint tells a different index apart.
  dir.write("doc-500.md", "changed");
  // Without this, a fingerprint that was the same for any index would pass the comparisons above.
  EXPECT_NE(fingerprint(3), serial);
}

}  // namespace

namespace {

// The build's own listing, in batches of any size, names what the store's listing names.
TEST(Listing, BatchesNameWhatTheStoreLists) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) dir.write("doc-" + std::to_string(i) + ".md", "x");
  dir.write("notes.txt", "not a document");
  fs::create_directory(dir.path() + "/folder.md");
  fs::create_directory(dir.path() + "/.inkpot");
  fs::create_symlink("doc-1.md", dir.path() + "/link.md");
  fs::create_symlink("missing.md", dir.path() + "/dangling.md");
  auto want = storage::Storage(dir.path()).ListFiles();
  ASSERT_TRUE(want);
  // The 40 documents and the two symbolic links. A link counts even if its target is missing,
  // while the text file and both directories do not.
  ASSERT_EQ(want->size(), 42u);
  for (const size_t batch : {1u, 2u, 7u, 1000u}) {
    // Opened anew for each batch size, because the read position in a directory belongs to the
    // open descriptor and the previous round has used it up.
    const base::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    storage::DocumentLister lister(fd.get());
    std::vector<std::string> got;
    size_t calls = 0;
    // Next appends to the same vector, so the size before the call is needed to see how many names
    // that call added.
    for (size_t before = 0; lister.Next(got, batch); before = got.size(), ++calls)
      ASSERT_LE(got.size() - before, batch);
    EXPECT_FALSE(lister.Next(got, batch));  // and stays done
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, *want) << batch;
    // Rounded up: 42 names in batches of 7 need at least 6 calls, and in batches of 1000 at least
    // 1. More are allowed, since a batch may come back partly filled.
    EXPECT_GE(calls, (want->size() + batch - 1) / batch) << batch;
  }
}

// What the build reads of a name it listed as a regular file equals the usual read, also when
// the name has become something else since.
TEST(Scan, ListedAsRegularReadsAsUsual) {
  TempDir dir;
  constexpr size_t kBlock = 16;
  dir.write("empty.md", "");
  dir.write("short.md", "[[a]] Short");
  // 11 letters and the 5 bytes of the link make 16, so the link ends exactly where the block does.
  // short.md stays below one block, and long.md runs on past its third.
  dir.write("block.md", std::string(kBlock - 5, 'B') + "[[b]]");  // exactly one block
  dir.write("long.md", std::string(2 * kBlock + 7, 'L') + " [[c]] \xC3\x89t\xC3\xA9");
  fs::create_symlink("long.md", dir.path() + "/link.md");
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.md").c_str(), 0644), 0);
  fs::create_directory(dir.path() + "/folder.md");
  const base::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const auto scan = [&](const std::string& name, bool listedRegular) {
    docindex::ScanScratch scratch;
    docindex::Scanned s = docindex::ScanDocumentAt(fd.get(), name, scratch, kBlock, listedRegular);
    std::vector<uint32_t> buckets(
        scratch.buckets.get(),
        scratch.buckets.get() + docindex::TakeBuckets(scratch.seen.data(), scratch.buckets.get()));
    return std::make_tuple(s.present, s.hashHigh, s.hashLow, s.links, buckets);
  };
  // For the link, the FIFO and the directory, true is a wrong statement on purpose: it stands for
  // a name that was a regular file when it was listed.
  for (const char* name :
       {"empty.md", "short.md", "block.md", "long.md", "link.md", "fifo.md", "folder.md"})
    EXPECT_EQ(scan(name, true), scan(name, false)) << name;
  EXPECT_EQ(std::get<3>(scan("block.md", true)), std::vector<std::string>{"b.md"});
  EXPECT_EQ(std::get<3>(scan("link.md", true)), std::vector<std::string>{"c.md"});
  // Nothing is read from the FIFO, so it has no trigrams, and the scan returns although nobody
  // writes to it.
  EXPECT_TRUE(std::get<4>(scan("fifo.md", true)).empty());
}

// A part's records in two runs, and the documents that have every one of a set of its buckets
// against a plain check of the sets themselves.
TEST(Postings, MarkedDocumentsAreThoseWithEveryBucket) {
  // A fixed seed, so the sets are the same in each run and a failure can be repeated.
  std::mt19937 rng(7);
  constexpr uint32_t kDocs = 300;
  std::vector<std::vector<uint8_t>> sets(kDocs);
  docindex::RecordRun first, second;
  for (uint32_t id = 0; id < kDocs; ++id) {
    // Sparse sets, dense ones and none, the low and high bytes included.
    const uint32_t density = id % 3 == 0 ? 250 : id % 3 == 1 ? 20 : 0;
    // 256 bits, one for each possible byte: 130 goes to word 2, bit 2. It holds the same set as
    // the sorted list, for the second way of appending.
    uint64_t bits[4] = {};
    for (uint32_t sub = 0; sub < 256; ++sub) {
      if (rng() % 256 < density) {
        sets[id].push_back(static_cast<uint8_t>(sub));
        bits[sub / 64] |= uint64_t{1} << (sub % 64);
      }
    }
    // A document without any bucket gets no record at all, so the part never learns of its id.
    if (sets[id].empty()) continue;
    // The two ways of appending, the first half in one run and the rest in another.
    docindex::RecordRun& run = id < kDocs / 2 ? first : second;
    if (id % 2 == 0) {
      run.appendFromBits(id, bits);
    } else {
      run.append(id, sets[id].data(), sets[id].size());
    }
  }
  docindex::PartPostings part;
  part.take(std::move(first));
  part.take(std::move(second));
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> read;
  part.forEach([&](uint32_t id, const uint8_t* subs, size_t count) {
    read.emplace_back(id, std::vector<uint8_t>(subs, subs + count));
  });
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> written;
  for (uint32_t id = 0; id < kDocs; ++id)
    if (!sets[id].empty()) written.emplace_back(id, sets[id]);
  EXPECT_EQ(read, written);
  const std::vector<std::vector<uint8_t>> wants = {{0}, {255}, {0, 255}, {3, 4, 5}, {17, 200}, {}};
  for (const auto& want : wants) {
    // One bit a document, sized and zeroed by the caller: 300 documents need (300 + 63) / 64 = 5
    // words.
    std::vector<uint64_t> marked((kDocs + 63) / 64, 0);
    part.markDocuments(want.data(), want.size(), marked.data());
    for (uint32_t id = 0; id < kDocs; ++id) {
      // std::includes needs both sides sorted, which they are, and is true for an empty want. The
      // check for an empty set therefore matters for the last case: asking for no bucket marks the
      // documents that have a record, not those without one.
      const bool has = !sets[id].empty() &&
                       std::includes(sets[id].begin(), sets[id].end(), want.begin(), want.end());
      EXPECT_EQ((marked[id / 64] >> (id % 64)) & 1, has ? 1u : 0u) << id;
    }
  }
}

using TagList = std::vector<std::string>;

std::vector<std::string> Counts(const docindex::Index& index) {
  std::vector<std::string> out;
  for (const auto& t : index.Tags()) out.push_back(t.tag + "=" + std::to_string(t.count));
  return out;
}

// Uses ParseSearch and not ParseQuery, since these queries hold tag: and -tag: filters besides
// plain words.
std::vector<std::string> Found(const docindex::Index& index, std::string_view q) {
  std::vector<std::string> out;
  for (const auto& h : index.Search(docindex::ParseSearch(q), 100)) out.push_back(h.name);
  return out;
}

TEST(Tags, TableCountsEachDocumentOnceAndRespellsAGoneTag) {
  docindex::TagTable table;
  const auto a = table.Add({"Work/Plans", "work", "idea"});
  EXPECT_EQ(a.own.size(), 3u);
  EXPECT_EQ(a.withParents.size(), 3u);  // work/plans, work, idea: work counted once
  const auto b = table.Add({"WORK"});
  std::vector<std::string> counts;
  for (const auto& t : table.Counts()) counts.push_back(t.tag + "=" + std::to_string(t.count));
  // "Work" is spelled as in the parent part of the first tag added; the later "work" and "WORK"
  // only add to it. The second document brings its count to 2, and the order ignores case.
  EXPECT_EQ(counts, (TagList{"idea=1", "Work=2", "Work/Plans=1"}));
  // Remove takes what Add returned, so the table can take back exactly the counts that this
  // document gave, parents included.
  table.Remove(a);
  table.Remove(b);
  EXPECT_TRUE(table.Counts().empty());
  // With no document left that has the tag, its old spelling is forgotten as well, and the next
  // one to bring it decides anew.
  table.Add({"wOrK"});
  ASSERT_EQ(table.Counts().size(), 1u);
  EXPECT_EQ(table.Counts()[0].tag, "wOrK");
}

// Counts, sub-tags and filters, before the build (read from the files) and after it, and as
// documents change.
TEST(Index, TagCountsAndFilters) {
  TempDir dir;
  dir.write("pasta.md", "Carbonara #recipes/italian #Quick\n");
  dir.write("soup.md", "---\ntags: [recipes, draft]\n---\nLeek soup\n");
  dir.write("plain.md", "No tags, pasta mentioned\n");
  dir.write("mixed.md", "#recipes and #RECIPES/italian, some pasta\n");
  docindex::Index index(dir.path());
  const TagList pastaOnly{"pasta.md"};
  for (const bool built : {false, true}) {
    if (built) {
      index.Start();
      index.WaitReady();
      ASSERT_TRUE(index.ready());
    }
    EXPECT_EQ(Found(index, "tag:recipes"), (TagList{"mixed.md", "pasta.md", "soup.md"})) << built;
    EXPECT_EQ(Found(index, "tag:RECIPES/Italian"), (TagList{"mixed.md", "pasta.md"})) << built;
    EXPECT_EQ(Found(index, "tag:recipes -tag:draft"), (TagList{"mixed.md", "pasta.md"})) << built;
    // Three notes contain "pasta"; pasta.md and mixed.md have the sub-tag in one spelling or the
    // other, which leaves plain.md.
    EXPECT_EQ(Found(index, "pasta -tag:recipes/italian"), TagList{"plain.md"}) << built;
    EXPECT_EQ(Found(index, "tag:quick carbonara"), pastaOnly) << built;
    EXPECT_TRUE(Found(index, "tag:italian").empty()) << built;  // a sub-tag is not a tag
    // One count a document for a tag and its parents, spelled as the first note by name has it.
    EXPECT_EQ(Counts(index), (TagList{"draft=1", "Quick=1", "recipes=3", "RECIPES/italian=2"}))
        << built;
  }
  // The note itself says recipes/italian; the answer has the spelling shared by the whole index,
  // with the tags in the order of the text.
  EXPECT_EQ(index.TagsOf("pasta.md"), (TagList{"RECIPES/italian", "Quick"}));  // as counted

  // An outside program rewrites one note and deletes another: counts follow.
  dir.write("pasta.md", "Carbonara, no longer tagged\n");
  fs::remove(dir.path() + "/soup.md");
  const TagList after{"recipes=1", "RECIPES/italian=1"};
  // No listener is set here, so the test polls, for about ten seconds at most. The check after the
  // loop then reports the last counts if they never came right.
  for (int i = 0; i < 1000 && Counts(index) != after; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Counts(index), after);
  EXPECT_TRUE(Found(index, "tag:quick").empty());
  EXPECT_EQ(Found(index, "tag:recipes"), TagList{"mixed.md"});
}

}  // namespace
