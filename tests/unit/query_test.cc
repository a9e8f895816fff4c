/*
 * Runs the query lookup over a table of query strings and checks both forms of the value it finds:
 * as written and decoded. The caller's Plus decides whether + means a space, in keys and values
 * alike.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using http::Plus;

TEST(FindQueryValue, DecodesKeysAndValuesWithTheCallersPlus) {
  const struct {
    std::string query, key;
    Plus plus;
    // A nullopt decoded beside a set raw means that the key was found but its value has a broken
    // escape, as in q=100%.
    std::optional<std::string> raw, decoded;  // raw nullopt: no such key
  } cases[] = {
      {"q=a+b%2Bc", "q", Plus::kSpace, "a+b%2Bc", "a b+c"},
      {"q=a+b%2Bc", "q", Plus::kLiteral, "a+b%2Bc", "a+b+c"},
      {"x=1&q=2&q=3", "q", Plus::kLiteral, "2", "2"},  // the first pair wins
      {"%6Eame=a.md", "name", Plus::kLiteral, "a.md", "a.md"},
      {"my+key=v", "my key", Plus::kSpace, "v", "v"},
      {"my+key=v", "my key", Plus::kLiteral, std::nullopt, std::nullopt},
      {"q", "q", Plus::kSpace, "", ""},
      {"q=", "q", Plus::kSpace, "", ""},
      {"q=a=b", "q", Plus::kSpace, "a=b", "a=b"},
      {"q=100%", "q", Plus::kSpace, "100%", std::nullopt},
      {"q=%zz", "q", Plus::kLiteral, "%zz", std::nullopt},
      {"%zz=1&q=2", "q", Plus::kLiteral, "2", "2"},  // a key that does not decode is skipped
      {"qq=1&&=2", "q", Plus::kSpace, std::nullopt, std::nullopt},
      {"", "q", Plus::kSpace, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string what = c.query + " " + c.key;
    const auto got = http::FindQueryValue(c.query, c.key, c.plus);
    // Must stop the test on a mismatch, since c.raw is dereferenced below whenever got is set.
    ASSERT_EQ(got.has_value(), c.raw.has_value()) << what;
    if (!got) continue;
    EXPECT_EQ(got->raw, *c.raw) << what;
    EXPECT_EQ(got->decoded, c.decoded) << what;
  }
}

}  // namespace
