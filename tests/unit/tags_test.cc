#include "index/tags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "index/query.h"

namespace {

using Tags = std::vector<std::string>;

TEST(Tags, Table) {
  const struct {
    std::string content;
    Tags want;
  } cases[] = {
      // Inline: where a word begins, in the order first seen, spelling kept.
      {"#idea at the start, a #later one, (#paren) and [#bracket]",
       {"idea", "later", "paren", "bracket"}},
      {"Trailing marks: #done. #ok, #what? #end/", {"done", "ok", "what", "end"}},
      {"Hierarchy #recipes/italian and #a/b/c", {"recipes/italian", "a/b/c"}},
      {"Unicode #café #日本語 #naïve-idea", {"café", "日本語", "naïve-idea"}},
      // Case: one tag, first spelling.
      {"#Recipes then #recipes then #RECIPES", {"Recipes"}},
      {"#Über and #über", {"Über"}},
      // Not tags: a heading's marks, numbers, inside words, URLs, anchors, escapes, entities.
      {"# Heading\n## Sub ##\n####### seven", {}},
      {"## Heading with #tag", {"tag"}},
      {"issue #12 and #2024", {}},
      {"C#sharp and a#b", {}},
      {"https://example.com/page#part and <https://x.org/#/route>", {}},
      {"[link](#anchor) and [t](other.md#part)", {}},
      {"\\#escaped and &#35; and #", {}},
      {"#/x #-x #a//b", {}},
      // Code: spans, fences (backticks and tildes), indented blocks after a blank line.
      {"`#span` and ``#two `#` ticks`` but #real", {"real"}},
      {"```\n#fenced\n```\n~~~md\n#tilde\n~~~\n#after", {"after"}},
      {"text\n\n    #indented code\n\n    #still code\nback #out", {"out"}},
      {"para line\n    #continuation is paragraph text", {"continuation"}},
      // Front matter: flow list, comma string, block list, quotes and '#'.
      {"---\ntags: [one, \"two words\", '#three']\n---\n#body", {"one", "three", "body"}},
      {"---\ntitle: x\ntags: alpha, Beta/gamma , #delta\n---\n", {"alpha", "Beta/gamma", "delta"}},
      {"---\ntags:\n  - first\n  - 'second'\n\n  - third\ndate: 2027\n---\n#body",
       {"first", "second", "third", "body"}},
      {"---\ntags: []\nother:\n  tags: nested\n---\n", {}},
      {"---\r\ntags: [crlf]\r\n---\r\n#x\r\n", {"crlf", "x"}},
      // Not front matter unless it opens the document; inline tags in it do not count.
      {"text\n---\ntags: [late]\n---\n", {}},
      {"---\ntitle: see #notatag\n---\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(docindex::ExtractTags(c.content), c.want) << c.content;
}

TEST(Tags, PiecesGiveTheWholeTextsTags) {
  const std::string text =
      "---\ntags:\n  - fm\n---\nline #one\n```\n#no\n```\n`#no` #two/x\n\n    #no\n#three";
  const Tags whole = docindex::ExtractTags(text);
  ASSERT_EQ(whole, (Tags{"fm", "one", "two/x", "three"}));
  for (size_t size = 1; size <= text.size(); ++size) {
    docindex::TagScanner scanner;
    for (size_t at = 0; at < text.size(); at += size) scanner.Feed(text.substr(at, size));
    EXPECT_EQ(scanner.Finish(), whole) << "pieces of " << size;
  }
}

TEST(Tags, RenameTable) {
  const struct {
    std::string content, from, to;
    std::optional<std::string> want;
  } cases[] = {
      {"#old and #OLD/sub, #older, x#old", "old", "new", "#new and #new/sub, #older, x#old"},
      {"---\ntags: [old, \"Old/x\", other]\n---\n#old", "old", "fresh/name",
       "---\ntags: [fresh/name, \"fresh/name/x\", other]\n---\n#fresh/name"},
      {"---\ntags:\n  - '#old'\n---\n", "old", "new", "---\ntags:\n  - '#new'\n---\n"},
      {"`#old` and\n```\n#old\n```\n\n    #old\n# old heading", "old", "new", std::nullopt},
      {"#a/b/c and #a/bc and #A/B", "a/b", "z", "#z/c and #a/bc and #z"},
      {"#café! #CAFÉ", "Café", "coffee", "#coffee! #coffee"},
      {"no tags", "x", "y", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(docindex::RenameTag(c.content, c.from, c.to), c.want) << c.content;
  EXPECT_TRUE(docindex::IsTag("recipes/italian"));
  for (const char* bad : {"", "#x", "a b", "12", "a/", "/a", "a//b"})
    EXPECT_FALSE(docindex::IsTag(bad)) << bad;
}

TEST(Tags, KeysAndParents) {
  EXPECT_EQ(docindex::TagKey("Recipes/Italian"), docindex::TagKey("recipes/italian"));
  EXPECT_NE(docindex::TagKey("recipes"), docindex::TagKey("recipe"));
  const auto parents = docindex::TagWithParents("a/b/c");
  EXPECT_EQ(std::vector<std::string>(parents.begin(), parents.end()), (Tags{"a/b/c", "a/b", "a"}));
  EXPECT_EQ(docindex::TagWithParents("solo").size(), 1u);
}

namespace fs = std::filesystem;

class TagDir {
 public:
  TagDir() {
    char tmpl[] = "/tmp/inkpot-tags-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TagDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& name, std::string_view content) const {
    FILE* f = std::fopen((path_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

std::vector<std::string> Counts(const docindex::Index& index) {
  std::vector<std::string> out;
  for (const auto& t : index.Tags()) out.push_back(t.tag + "=" + std::to_string(t.count));
  return out;
}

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
  EXPECT_EQ(counts, (Tags{"idea=1", "Work=2", "Work/Plans=1"}));
  table.Remove(a);
  table.Remove(b);
  EXPECT_TRUE(table.Counts().empty());
  table.Add({"wOrK"});
  ASSERT_EQ(table.Counts().size(), 1u);
  EXPECT_EQ(table.Counts()[0].tag, "wOrK");
}

TEST(Tags, QueriesSplitTagFiltersFromWords) {
  const auto q = docindex::ParseSearch("Tag:Recipes -tag:#draft pasta \"tag:x y\" tag: -word");
  EXPECT_EQ(q.tags, Tags{"recipes"});
  EXPECT_EQ(q.notTags, Tags{"draft"});
  EXPECT_EQ(q.words, (Tags{"pasta", "tag:x y", "tag:", "-word"}));
  EXPECT_TRUE(docindex::ParseSearch("  ").empty());
}

// Counts, sub-tags and filters, before the build (read from the files) and after it, and as
// documents change.
TEST(Tags, IndexCountsAndFilters) {
  TagDir dir;
  dir.write("pasta.md", "Carbonara #recipes/italian #Quick\n");
  dir.write("soup.md", "---\ntags: [recipes, draft]\n---\nLeek soup\n");
  dir.write("plain.md", "No tags, pasta mentioned\n");
  dir.write("mixed.md", "#recipes and #RECIPES/italian, some pasta\n");
  docindex::Index index(dir.path());
  const Tags pastaOnly{"pasta.md"};
  for (const bool built : {false, true}) {
    if (built) {
      index.Start();
      index.WaitReady();
      ASSERT_TRUE(index.ready());
    }
    EXPECT_EQ(Found(index, "tag:recipes"), (Tags{"mixed.md", "pasta.md", "soup.md"})) << built;
    EXPECT_EQ(Found(index, "tag:RECIPES/Italian"), (Tags{"mixed.md", "pasta.md"})) << built;
    EXPECT_EQ(Found(index, "tag:recipes -tag:draft"), (Tags{"mixed.md", "pasta.md"})) << built;
    EXPECT_EQ(Found(index, "pasta -tag:recipes/italian"), Tags{"plain.md"}) << built;
    EXPECT_EQ(Found(index, "tag:quick carbonara"), pastaOnly) << built;
    EXPECT_TRUE(Found(index, "tag:italian").empty()) << built;  // a sub-tag is not a tag
    // One count a document for a tag and its parents, spelled as the first note by name has it.
    EXPECT_EQ(Counts(index), (Tags{"draft=1", "Quick=1", "recipes=3", "RECIPES/italian=2"}))
        << built;
  }
  EXPECT_EQ(index.TagsOf("pasta.md"), (Tags{"RECIPES/italian", "Quick"}));  // as counted

  // An outside program rewrites one note and deletes another: counts follow.
  dir.write("pasta.md", "Carbonara, no longer tagged\n");
  fs::remove(dir.path() + "/soup.md");
  const Tags after{"recipes=1", "RECIPES/italian=1"};
  for (int i = 0; i < 1000 && Counts(index) != after; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Counts(index), after);
  EXPECT_TRUE(Found(index, "tag:quick").empty());
  EXPECT_EQ(Found(index, "tag:recipes"), Tags{"mixed.md"});
}

}  // namespace
