/*
 * Exercises the docindex tag functions on small in-memory documents: extraction, renaming, key and
 * parent derivation, and the splitting of a search string into tag filters and words. Extraction
 * and renaming are driven by tables whose rows pair an input with the exact expected result. A
 * separate test holds the incremental scanner to the same answer as the whole-text call, however
 * the text is cut.
 */
#include "index/tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "index/query.h"

namespace {

using Tags = std::vector<std::string>;

// Vectors are compared element by element, so each row fixes order and spelling as well as
// membership. A malformed tag is dropped whole: "#a//b" yields nothing, not "a".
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
  // The content is streamed into the failure message because rows have no name or index to
  // identify them.
  for (const auto& c : cases) EXPECT_EQ(docindex::ExtractTags(c.content), c.want) << c.content;
}

TEST(Tags, PiecesGiveTheWholeTextsTags) {
  const std::string text =
      "---\ntags:\n  - fm\n---\nline #one\n```\n#no\n```\n`#no` #two/x\n\n    #no\n#three";
  const Tags whole = docindex::ExtractTags(text);
  // ASSERT stops the test here, since a wrong baseline would make every comparison in the loop
  // below meaningless.
  ASSERT_EQ(whole, (Tags{"fm", "one", "two/x", "three"}));
  // Size 1 splits every marker, such as the "---" line, the code fence and "#two/x", across Feed
  // calls; the last size feeds the text in one call.
  for (size_t size = 1; size <= text.size(); ++size) {
    // A scanner carries state between pieces, so each size starts with a fresh one.
    docindex::TagScanner scanner;
    // substr shortens the last piece when the size does not divide the length evenly.
    for (size_t at = 0; at < text.size(); at += size) scanner.Feed(text.substr(at, size));
    EXPECT_EQ(scanner.Finish(), whole) << "pieces of " << size;
  }
}

TEST(Tags, RenameTable) {
  const struct {
    std::string content, from, to;
    // nullopt means the document has nothing to rename, as when the tag appears only in code.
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
  // Matching ignores case and takes subtags along, but only at a slash: renaming "a/b" to "z"
  // turns "#a/b/c" into "#z/c" and leaves "#a/bc" alone.
  for (const auto& c : cases)
    EXPECT_EQ(docindex::RenameTag(c.content, c.from, c.to), c.want) << c.content;
  EXPECT_TRUE(docindex::IsTag("recipes/italian"));
  // A name is given without its '#', needs more than digits and may not have an empty part around
  // a slash.
  for (const char* bad : {"", "#x", "a b", "12", "a/", "/a", "a//b"})
    EXPECT_FALSE(docindex::IsTag(bad)) << bad;
}

TEST(Tags, KeysAndParents) {
  EXPECT_EQ(docindex::TagKey("Recipes/Italian"), docindex::TagKey("recipes/italian"));
  EXPECT_NE(docindex::TagKey("recipes"), docindex::TagKey("recipe"));
  const auto parents = docindex::TagWithParents("a/b/c");
  // The tag itself comes first, then each ancestor up to the root.
  EXPECT_EQ(std::vector<std::string>(parents.begin(), parents.end()), (Tags{"a/b/c", "a/b", "a"}));
  EXPECT_EQ(docindex::TagWithParents("solo").size(), 1u);
}

TEST(Tags, QueriesSplitTagFiltersFromWords) {
  // Only an unquoted "tag:" with a name becomes a filter, lowercased and without '#'. The quoted
  // phrase, the bare "tag:" and "-word" stay words, the last with its minus.
  const auto q = docindex::ParseSearch("Tag:Recipes -tag:#draft pasta \"tag:x y\" tag: -word");
  EXPECT_EQ(q.tags, Tags{"recipes"});
  EXPECT_EQ(q.notTags, Tags{"draft"});
  EXPECT_EQ(q.words, (Tags{"pasta", "tag:x y", "tag:", "-word"}));
  EXPECT_TRUE(docindex::ParseSearch("  ").empty());
}

}  // namespace
