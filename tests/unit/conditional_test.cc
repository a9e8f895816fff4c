/*
 * Checks how entity tag lists from conditional request headers are parsed, compared and gathered
 * from a request. Parsing yields a flag for "*" and the tags with their quotes and W/ prefix
 * intact; the comparison tests rely on that form. The last test goes through a whole request,
 * where an absent list and an empty one mean different things.
 */
#include "http/conditional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Blanks and empty elements are skipped, but the first malformed element ends the parse and keeps
// what came before: "a", junk, "b" gives only "a". For the same reason a "*" after junk is never
// reached.
TEST(ParseEntityTagList, ReadsUpToTheFirstMalformedElement) {
  const struct {
    std::string value;
    bool any;
    std::vector<std::string> tags;
  } cases[] = {
      {R"("a")", false, {R"("a")"}},
      {R"( , "a" ,, W/"b" )", false, {R"("a")", R"(W/"b")"}},
      {R"("a,b", "c")", false, {R"("a,b")", R"("c")"}},  // a comma inside the quotes
      {R"("")", false, {R"("")"}},
      {R"(junk, "a")", false, {}},
      {R"("a", junk, "b")", false, {R"("a")"}},
      {R"("a b", "c")", false, {}},  // a blank is not a tag character
      {R"(W/a, "c")", false, {}},
      {R"("unterminated)", false, {}},
      {R"(*)", true, {}},
      {R"("a", *)", true, {R"("a")"}},
      {R"(junk, *)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    const base::EntityTagList got = http::ParseEntityTagList(c.value);
    EXPECT_EQ(got.any, c.any) << c.value;
    EXPECT_EQ(got.tags, c.tags) << c.value;
  }
}

TEST(EntityTagList, ComparesStronglyOrWeakly) {
  const base::EntityTagList list{false, {R"("a")", R"(W/"b")"}};
  EXPECT_TRUE(list.matches(R"("a")", base::TagComparison::kStrong));
  EXPECT_FALSE(list.matches(R"(W/"a")", base::TagComparison::kStrong));
  EXPECT_TRUE(list.matches(R"(W/"a")", base::TagComparison::kWeak));
  // A strong match needs both sides to be strong, so the weak "b" in the list fails here and
  // matches only in the weak comparison below.
  EXPECT_FALSE(list.matches(R"("b")", base::TagComparison::kStrong));
  EXPECT_TRUE(list.matches(R"("b")", base::TagComparison::kWeak));
  EXPECT_FALSE(list.matches(R"("c")", base::TagComparison::kWeak));
  EXPECT_FALSE(list.matches("", base::TagComparison::kWeak));  // a resource without a tag
  // The "*" form matches even a resource without a tag. The extra parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_TRUE((base::EntityTagList{true, {}}).matches("", base::TagComparison::kStrong));
}

TEST(IfMatchList, JoinsTheFieldLinesAndTreatsAnEmptyValueAsAbsent) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"absent", {{"If-None-Match", R"("a")"}}, std::nullopt},
      {"empty", {{"If-Match", ""}}, std::nullopt},
      {"one line", {{"If-Match", R"("a", "b")"}}, std::vector<std::string>{R"("a")", R"("b")"}},
      {"several lines",
       {{"If-Match", R"("a")"}, {"Accept", "*/*"}, {"if-match", R"("b")"}},
       std::vector<std::string>{R"("a")", R"("b")"}},
      {"a malformed line ends the list",
       {{"If-Match", "junk"}, {"If-Match", R"("b")"}},
       std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    http::RequestHeaders fields;
    for (const auto& [name, value] : c.fields) fields.insert(name, value);
    http::Request r;
    // The request only points at the fields, so they must outlive its use.
    r.headers = &fields;
    const auto got = http::IfMatchList(r);
    // Fatal on a mismatch, because the wanted list is dereferenced below. A malformed value gives
    // a present but empty list, unlike an empty value, which gives none.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->tags, *c.want) << c.what;
    }
  }
}

}  // namespace
