#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Letters fold, their neighbours in the code table do not, and bytes above 0x7F stay.
TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  const struct {
    char in;
    char want;
  } cases[] = {
      {'A', 'a'},   {'Z', 'z'},       {'a', 'a'},       {'m', 'm'}, {'@', '@'},
      {'[', '['},   {'`', '`'},       {'{', '{'},       {'0', '0'}, {' ', ' '},
      {'\0', '\0'}, {'\xC4', '\xC4'}, {'\xDD', '\xDD'},  // 0xDD | 0x20 would be 0xFD
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::AsciiLower(c.in), c.want) << "input: " << static_cast<int>(c.in);
  EXPECT_EQ(base::ToLowerAscii("Content-TYPE: Text/HTML \xC3\x84"),
            "content-type: text/html \xC3\x84");
}

TEST(AsciiCompare, IgnoresAsciiCaseOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Keep-Alive", "keep-alive", true},
      {"CLOSE", "close", true},
      {"close", "closed", false},
      {"close", "clos", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // "Ä" and "ä" in UTF-8: not ASCII, not folded
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(AsciiCompare, Prefix) {
  EXPECT_TRUE(base::StartsWithIgnoreCase("Bytes=0-1", "bytes="));
  EXPECT_TRUE(base::StartsWithIgnoreCase("x", ""));
  EXPECT_FALSE(base::StartsWithIgnoreCase("byte", "bytes="));
  EXPECT_FALSE(base::StartsWithIgnoreCase(" bytes=", "bytes="));
}

TEST(TrimOws, SpacesAndTabsOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"\t a \t", "a"},
      {"a b", "a b"},
      {" a b ", "a b"},
      {"\ra\n", "\ra\n"},  // CR and LF are not optional white space
      {"\x0B"
       "a",
       "\x0B"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::TrimOws(c.in), c.want) << "input: " << c.in;
  EXPECT_TRUE(base::IsOws(' '));
  EXPECT_TRUE(base::IsOws('\t'));
  EXPECT_FALSE(base::IsOws('\n'));
}

TEST(ListHasToken, Table) {
  const struct {
    const char* list;
    const char* token;
    bool has;
  } cases[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {"keep-alive,\tclose ", "close", true},
      {",,close,", "close", true},
      {"", "close", false},
      {"closed", "close", false},
      {"x-close", "close", false},
      {"keep-alive close", "close", false},  // one item with a blank inside, not two
      {"\"close\"", "close", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::ListHasToken(c.list, c.token), c.has) << c.list << " / " << c.token;
}

}  // namespace
