/*
 * Runs JSON bodies through base::DecodeJsonFields and compares the success flag and the decoded
 * strings with expected values. Most tests hand a table of cases to RunTable, which decodes each
 * body through Decode with the two fields content and name. Tests that need other field names or
 * preset outputs call the decoder directly. Outputs start out fresh for each decode, so no row
 * depends on the one before it.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The position here decides the output slot: the value of entry i lands in out[i]. Decode reads
// out[0] as content and out[1] as name, so reordering these names would swap the results.
constexpr std::array<std::string_view, 2> kCreateFields = {"content", "name"};

struct Decoded {
  bool ok;
  std::string content;
  std::string name;
};

// The output strings start empty, so a field that is absent or null comes back as an empty string
// and cannot be told apart from "".
Decoded Decode(std::string_view body) {
  std::array<std::string, 2> out;
  const bool ok = base::DecodeJsonFields(body, kCreateFields, out);
  return {ok, out[0], out[1]};
}

// A row that leaves out content and name still checks them: {"{}", true} demands that both stay
// empty. The body is a std::string so that a row can carry zero bytes, given an explicit length; a
// bare literal would end at the first one.
struct Case {
  std::string body;
  bool ok;
  std::string content = "";
  std::string name = "";
};

// Uses EXPECT so that one bad row does not hide the rows after it. Strings are compared only when
// the decode succeeded as expected; what the outputs hold after a failure is left unchecked.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const Decoded d = Decode(c.body);
    EXPECT_EQ(d.ok, c.ok) << "body: " << c.body;
    if (d.ok && c.ok) {
      EXPECT_EQ(d.content, c.content) << "body: " << c.body;
      EXPECT_EQ(d.name, c.name) << "body: " << c.body;
    }
  }
}

// The top level has to be an object or null, and null behaves like an object without members. The
// vertical tab row fails because JSON white space is just space, tab, line feed and carriage
// return.
TEST(DecodeJsonFields, TopLevelValue) {
  RunTable({
      {"", false},
      {"   \t\r\n ", false},
      {"null", true},
      {"  null  ", true},
      {"{}", true},
      {" { } ", true},
      {R"({"name":"a.md","content":"x"})", true, "x", "a.md"},
      {R"([{"name":"a.md"}])", false},
      {R"("a.md")", false},
      {"5", false},
      {"-1.5e3", false},
      {"true", false},
      {"false", false},
      {"nul", false},
      {"nulL", false},
      {"Null", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not white space
      {"\v{}", false},
  });
}

// Reading ends with the last byte of the first value, so what follows is not even checked for
// being a separate token: "nullx" passes here, while "nul" and "nulL" fail above because the word
// itself is broken.
TEST(DecodeJsonFields, OnlyTheFirstValueIsRead) {
  RunTable({
      {R"({"name":"a.md"} trailing garbage {)", true, "", "a.md"},
      {R"({"name":"a.md"}{"name":"b.md"})", true, "", "a.md"},
      {R"({"name":"a.md"}])", true, "", "a.md"},
      {"null garbage", true},
      {"nullx", true},
      {"null\xFF", true},
      {std::string("{}\0\x01", 4), true},
  });
}

// Many rows put the error in the member x, which is not a requested field, to show that malformed
// input fails the whole decode wherever it sits. The last row is the counterpart to the raw tab
// and newline failures: the same characters are fine between tokens.
TEST(DecodeJsonFields, SyntaxErrorsAndTruncation) {
  RunTable({
      {"{", false},
      {R"({"name")", false},
      {R"({"name":)", false},
      {R"({"name":"a.md")", false},
      {R"({"name":"a.md",)", false},
      {R"({"name":"a.md)", false},
      {R"({"name":"a.md",})", false},
      {R"({,})", false},
      {R"({"name" "a.md"})", false},
      {R"({"name":"a.md";})", false},
      {R"({name:"a.md"})", false},
      {R"({'name':'a.md'})", false},
      {R"({"x":01})", false},
      {R"({"x":1.})", false},
      {R"({"x":.5})", false},
      {R"({"x":1e})", false},
      {R"({"x":-})", false},
      {R"({"x":+1})", false},
      {R"({"x":[1,]})", false},
      {R"({"x":[1 2]})", false},
      {R"({"x":{"a"}})", false},
      {R"({"x":{"a":1,}})", false},
      {R"({"x":[}})", false},
      {R"({"x":{]})", false},
      {R"({"x":[1}})", false},
      {R"({"x":{"a":1]})", false},
      {R"({"x":[[1]}})", false},
      {R"({"x":tru})", false},
      {R"({"x":nulll})", false},
      {R"({"name":"a\x"})", false},
      {R"({"name":"\u12"})", false},
      {R"({"name":"\u12G4"})", false},
      {R"({"x":"\q"})", false},
      {"{\"name\":\"a\nb\"}", false},  // raw control character in a string
      {std::string("{\"name\":\"a\0b\"}", 13), false},
      {"{\"x\":\"\t\"}", false},
      {"{\"name\":\"a.md\"\n,\r\"content\"\t:\"y\"\n}", true, "y", "a.md"},
  });
}

TEST(DecodeJsonFields, KeysMatchWithoutLetterCase) {
  RunTable({
      {R"({"NAME":"a.md"})", true, "", "a.md"},
      {R"({"Name":"a.md","CoNtEnT":"x"})", true, "x", "a.md"},
      {R"({"n\u0061me":"a.md"})", true, "", "a.md"},
      {R"({"names":"a.md"})", true},
      {R"({"nam":"a.md"})", true},
      {R"({"":"a.md"})", true},
      {R"({" name":"a.md"})", true},
  });
  // Simple case folding: the Kelvin sign and the long s stand for k and s; no other
  // non-ASCII character folds to an ASCII letter.
  constexpr std::array<std::string_view, 2> fields = {"kind", "size"};
  // A folding character must also sit in a complete key. The long s begins a match for size in the
  // first row, but as a key of its own in the third it matches nothing.
  const struct {
    std::string body;
    const char* kind;
    const char* size;
  } folds[] = {
      {"{\"\xE2\x84\xAAind\":\"v\",\"\xC5\xBFize\":\"w\"}", "v", "w"},
      {"{\"KIND\":\"v\",\"SiZe\":\"w\"}", "v", "w"},
      {"{\"k\xC4\xB0nd\":\"v\",\"\xC5\xBF\":\"w\"}", "", ""},  // dotted capital I is not i
      {"{\"k\xC3\xAFnd\":\"v\",\"\xE2\x84\xAA\":\"w\"}", "", ""},
  };
  for (const auto& f : folds) {
    std::array<std::string, 2> out;
    ASSERT_TRUE(base::DecodeJsonFields(f.body, fields, out)) << f.body;
    EXPECT_EQ(out[0], f.kind) << f.body;
    EXPECT_EQ(out[1], f.size) << f.body;
  }
}

// The last string wins, and a key in another letter case counts as the same field. A later null
// leaves the earlier value alone, whereas a later "" replaces it. A wrong type fails the decode
// even when a good value came first.
TEST(DecodeJsonFields, DuplicatesAndNull) {
  RunTable({
      {R"({"name":"a.md","name":"b.md"})", true, "", "b.md"},
      {R"({"name":"a.md","NAME":"b.md"})", true, "", "b.md"},
      {R"({"name":"a.md","name":null})", true, "", "a.md"},
      {R"({"name":"a.md","name":""})", true, "", ""},
      {R"({"name":null})", true},
      {R"({"name":null,"content":null})", true},
      {R"({"name":"a.md","name":5})", false},
  });
}

// No value is converted to text: 5 does not become "5", and an empty array is refused just like a
// full one.
TEST(DecodeJsonFields, FieldTypeMustBeStringOrNull) {
  RunTable({
      {R"({"name":5})", false},
      {R"({"name":-0.5e-3})", false},
      {R"({"name":true})", false},
      {R"({"name":false})", false},
      {R"({"name":["a.md"]})", false},
      {R"({"name":{"x":"a.md"}})", false},
      {R"({"content":[]})", false},
  });
}

// Only members of the outermost object can fill a field, so the name inside x must not leak out as
// inner.md. Skipped strings still need their escapes followed, or the \" in the s row would end
// the string early. Bytes that are not UTF-8 do not make a skipped string fail.
TEST(DecodeJsonFields, UnknownMembersAreSkippedButChecked) {
  RunTable({
      {R"({"x":1,"name":"a.md"})", true, "", "a.md"},
      {R"({"x":-0,"y":12.5e+10,"z":1E-2,"name":"a.md"})", true, "", "a.md"},
      {R"({"x":true,"y":false,"z":null,"name":"a.md"})", true, "", "a.md"},
      {R"({"x":[1,[2,{"a":[]}],{}],"name":"a.md"})", true, "", "a.md"},
      {R"({"x":{"name":"inner.md","y":{"z":[null]}},"name":"a.md"})", true, "", "a.md"},
      {R"({"x":"s\"}\u00e9\ud800","name":"a.md"})", true, "", "a.md"},
      {R"({"x":[],"y":{},"name":"a.md"})", true, "", "a.md"},
      {R"({"x" : [ 1 , { "a" : 2 } ] , "name" : "a.md" })", true, "", "a.md"},
      {"{\"x\":\"\xFF\xFE\",\"name\":\"a.md\"}", true, "", "a.md"},
  });
}

TEST(DecodeJsonFields, StringDecoding) {
  RunTable({
      {R"({"content":"a\"b\\c\/d\be\ff\ng\rh\ti"})", true, "a\"b\\c/d\be\ff\ng\rh\ti"},
      {R"({"content":"\u0041\u00e9\u20AC"})", true, "A\xC3\xA9\xE2\x82\xAC"},
      {R"({"content":"\u0000"})", true, std::string("\0", 1)},
      {R"({"content":"\u003c\u2028"})", true, "<\xE2\x80\xA8"},
      // A surrogate pair is one character; lone surrogates become U+FFFD each.
      {R"({"content":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"content":"\uD83D\uDE00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"content":"\ud800"})", true, "\xEF\xBF\xBD"},
      {R"({"content":"\udc00"})", true, "\xEF\xBF\xBD"},
      {R"({"content":"\ud800x"})", true, "\xEF\xBF\xBDx"},
      {R"({"content":"\udc00\ud800"})", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"content":"\udc00\udc01"})", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"content":"\ud800\ud800"})", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"content":"\ud800\u0041"})", true, "\uFFFDA"},
      {R"({"content":"\ud800\ud83d\ude00"})", true, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"content":"\ud800\n"})", true, "\xEF\xBF\xBD\n"},
      {R"({"content":"\ud800\u12"})", false},
      // Valid UTF-8 is kept; every byte that is not part of it becomes U+FFFD.
      {"{\"content\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"{\"content\":\"a\xFF\x62\"}", true, "a\uFFFDb"},
      {"{\"content\":\"\xE2\x82\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"content\":\"\xC0\xAF\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"content\":\"\xED\xA0\x80\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"content\":\"\xF4\x90\x80\x80\"}", true,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"content\":\"\xEF\xBF\xBD\x7F\"}", true, "\xEF\xBF\xBD\x7F"},
      {"{\"name\":\"\xE2\x80\"}", true, "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  });
}

TEST(DecodeJsonFields, NestingIsBounded) {
  // The object itself is the first level; 10000 levels in all are accepted, one more is not.
  const auto nested = [](int levels) {
    // The arrays sit inside the object, so nested(9999) is 1 + 9999 = 10000 levels deep and
    // nested(10000) is one too many.
    return "{\"x\":" + std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']') + ",\"name\":\"a.md\"}";
  };
  // The two long rows never close their brackets, so they are malformed under any limit and must
  // come back as false too.
  RunTable({
      {nested(9999), true, "", "a.md"},
      {nested(10000), false},
      {std::string(100000, '['), false},
      {"{\"x\":" + std::string(200000, '{'), false},
  });
}

TEST(DecodeJsonFields, LargeContentAndFieldsLeftAsGiven) {
  // Each piece is 28 bytes in the body and 25 once its two quotes and its newline are unescaped,
  // so about 2.8 MB of input has to decode to 2.5 MB.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "line \xC3\xA9 <tag> & \\\"quoted\\\"\\n";
  std::string want;
  for (int i = 0; i < 100000; ++i) want += "line \xC3\xA9 <tag> & \"quoted\"\n";
  const Decoded d = Decode("{\"content\":\"" + big + "\",\"name\":\"big.md\"}");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.content, want);
  EXPECT_EQ(d.name, "big.md");

  // Fields that the body does not fill keep what the caller put there.
  constexpr std::array<std::string_view, 1> fields = {"content"};
  // The decoder does not clear its outputs first, and null counts as not filling the field. A
  // caller that reuses strings between bodies would therefore see old values. The member name is
  // not requested here and is skipped.
  std::array<std::string, 1> out = {"kept"};
  ASSERT_TRUE(base::DecodeJsonFields(R"({"name":"x","content":null})", fields, out));
  EXPECT_EQ(out[0], "kept");
}

}  // namespace
