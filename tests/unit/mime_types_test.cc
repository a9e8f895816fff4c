/*
 * Checks how http::TypeTable maps file extensions to content types when entries come from the
 * built-in list, globs2 files, mime.types files or single add calls. Load order matters, and
 * differently for each source: a globs2 entry only fills a gap, while a mime.types entry replaces
 * what is there. MimeFiles writes small databases into a temporary directory for the loaders to
 * read. The last test covers TypeByExtension, whose shared table is filled on first use.
 */
#include "http/mime_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class MimeFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mime_types_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed to a loader.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  // Stands for a file that cannot be opened, so no test may write a file with this name.
  std::string missing() const { return (dir_ / "missing").string(); }

  fs::path dir_;
};

// A line holds weight, type and pattern, with optional flags such as cs after another colon. Only
// patterns of the form *.ext with no further wildcard should produce an entry; README, *.?x and
// *.[ab] should not, nor should lines without a weight or without colons.
constexpr const char* kGlobs2 =
    "# This file was automatically generated\n"
    "80:text/html:*.html\n"
    "60:application/x-sharedlib:*.so.[0-9]*\n"
    "50:text/x-c++src:*.C:cs\n"
    "50:image/x-icon:*.ico\n"
    "50:font/woff2:*.woff2\r\n"
    "50:image/x-png:*.png\n"
    "50:text/plain:*.txt\n"
    "50:application/x-compressed-tar:*.tar.gz\n"
    "50:text/x-readme:README\n"
    "50:application/x-wild:*.?x\n"
    "50:application/x-wild:*.[ab]\n"
    "this line is not an entry\n"
    ":application/x-noweight:*.nw\n"
    "40:application/x-other-icon:*.ico\n"
    "50:text/x-log; charset=iso-8859-1:*.log\n";

TEST_F(MimeFiles, Globs2AddsSimpleGlobsFirstEntryWins) {
  http::TypeTable t;
  // Loaded before the file, so the built-in image/png must survive the file's image/x-png. In the
  // results, text types gain charset=utf-8 unless they name a charset, as .log does. Lookup takes
  // the whole extension: .tar.gz is found, but .gz alone is not.
  t.addBuiltins();
  ASSERT_TRUE(t.loadGlobs2(write("globs2", kGlobs2)));
  const struct {
    const char* ext;
    const char* want;
  } cases[] = {
      {".ico", "image/x-icon"},  // the later, lower-weight entry does not replace it
      {".ICO", "image/x-icon"},
      {".woff2", "font/woff2"},  // CRLF line ending
      {".C", "text/x-c++src; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/x-log; charset=iso-8859-1"},
      {".tar.gz", "application/x-compressed-tar"},
      {".png", "image/png"},  // a built-in entry is kept
      {".html", "text/html; charset=utf-8"},
      {".gz", ""},
      {".so.1", ""},
      {".x", ""},
      {".a", ""},
      {".nw", ""},
      {"README", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
}

// The last entry wins both within a file, where foo ends up as x-second, and across files, where
// bar moves to x-third. Text after # is ignored, so ext and no never become extensions. An entry
// for png also answers .PNG, and one for BAZ also answers .baz.
TEST_F(MimeFiles, MimeTypesEntriesReplaceEarlierOnes) {
  http::TypeTable t;
  t.addBuiltins();
  ASSERT_TRUE(t.loadMimeTypes(write("one.types",
                                    "# comment: text/x-no no\n"
                                    "application/x-first\tfoo bar\n"
                                    "text/x-thing   thing  # tail comment ext\n"
                                    "application/x-second foo\n"
                                    "image/x-custom-png png\n"
                                    "   \n"
                                    "application/x-lonely\n")));
  ASSERT_TRUE(t.loadMimeTypes(write("two.types", "application/x-third bar BAZ\n")));
  const struct {
    const char* ext;
    const char* want;
  } cases[] = {
      {".foo", "application/x-second"},
      {".bar", "application/x-third"},
      {".BAZ", "application/x-third"},
      {".baz", "application/x-third"},
      {".thing", "text/x-thing; charset=utf-8"},
      {".png", "image/x-custom-png"},
      {".PNG", "image/x-custom-png"},
      {".comment", ""},
      {".ext", ""},
      {".no", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
  EXPECT_FALSE(t.loadMimeTypes(missing()));
}

TEST_F(MimeFiles, HostDatabaseUsesFirstGlobs2ElseEveryMimeTypesFile) {
  const std::string globsA = write("a.globs2", "50:application/x-a:*.aaa\n");
  const std::string globsB = write("b.globs2", "50:application/x-b:*.bbb\n");
  const std::string typesA = write("a.types", "application/x-ta ta both\n");
  const std::string typesB = write("b.types", "application/x-tb tb both\n");

  // No built-ins are added here, so a result can come only from the files. The unreadable first
  // path is passed over, a.globs2 is used, and neither b.globs2 nor a.types contributes.
  http::TypeTable withGlobs;
  withGlobs.loadHost({missing(), globsA, globsB}, {typesA});
  EXPECT_EQ(withGlobs.lookup(".aaa"), "application/x-a");
  EXPECT_EQ(withGlobs.lookup(".bbb"), "");
  EXPECT_EQ(withGlobs.lookup(".ta"), "");

  http::TypeTable withoutGlobs;
  // With no globs2 file to read, both types files are loaded in order and the missing one between
  // them does no harm. The extension both appears in each, and the later file decides it.
  withoutGlobs.loadHost({missing()}, {typesA, missing(), typesB});
  EXPECT_EQ(withoutGlobs.lookup(".ta"), "application/x-ta");
  EXPECT_EQ(withoutGlobs.lookup(".tb"), "application/x-tb");
  EXPECT_EQ(withoutGlobs.lookup(".both"), "application/x-tb");
  EXPECT_FALSE(withoutGlobs.loadGlobs2(missing()));
}

TEST(TypeTable, AddKeepsWrittenAndLowerCaseForms) {
  // Adding .C must not disturb the existing .c, although that is its lower-case form. .MD was
  // never added as such and is found through the lower-case form of .Md. A type with no slash or
  // with two is dropped, so its lookup is empty.
  http::TypeTable t;
  t.add(".c", "text/x-c");
  t.add(".C", "text/x-cpp");
  t.add(".Md", "text/markdown");
  t.add(".json5", "application/json5");
  t.add(".bad", "not a type");
  t.add(".bad2", "a/b/c");
  EXPECT_EQ(t.lookup(".c"), "text/x-c; charset=utf-8");  // as written wins over lower case
  EXPECT_EQ(t.lookup(".C"), "text/x-cpp; charset=utf-8");
  EXPECT_EQ(t.lookup(".MD"), "text/markdown; charset=utf-8");
  EXPECT_EQ(t.lookup(".md"), "text/markdown; charset=utf-8");
  EXPECT_EQ(t.lookup(".json5"), "application/json5");
  EXPECT_EQ(t.lookup(".bad"), "");
  EXPECT_EQ(t.lookup(".bad2"), "");
  EXPECT_EQ(t.lookup(""), "");
}

TEST(TypeByExtension, BuiltinsAndConcurrentFirstUse) {
  // Every thread races for the first fill; all must see the filled table.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so seen needs no lock, and i is captured by value
  // because the loop goes on changing it. The race exists only while nothing else in the process
  // has called TypeByExtension before.
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = std::string(http::TypeByExtension(".css")); });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, "text/css; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(http::TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".wasm"), "application/wasm");
  EXPECT_EQ(http::TypeByExtension(".no-such-extension-here"), "");
}

}  // namespace
