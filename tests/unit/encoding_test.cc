/*
 * Checks how an Accept-Encoding value is turned into a weight for one coding, and how those
 * weights pick a coding from the list a server can offer. Both tests walk a table of header values
 * and compare each result with the expected one, going on after a mismatch.
 */
#include "http/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace {

TEST(CodingWeight, Table) {
  const struct {
    std::string_view value;
    std::string_view coding;
    // Thousandths, so "q=0.25" gives 250. An empty optional means no valid entry or "*" covers the
    // coding, whereas 0 means one does and refuses it. The first of duplicate entries counts:
    // "gzip;q=0.2, gzip;q=0.9" gives 200.
    std::optional<int> weight;
  } cases[] = {
      {"gzip, deflate, br", "br", 1000},
      {"gzip, deflate, br", "identity", std::nullopt},
      {"", "gzip", std::nullopt},
      {"GZIP", "gzip", 1000},
      {"x-gzip", "gzip", 1000},
      {"gzip", "x-gzip", 1000},
      {"br;q=0.5", "br", 500},
      {"br ; q=0.25 , gzip", "br", 250},
      {"br;Q=0.125", "br", 125},
      {"br;q=0", "br", 0},
      {"br;q=0.", "br", 0},
      {"br;q=1.000", "br", 1000},
      {"br;q=1.5", "br", std::nullopt},  // malformed weights void their entry
      {"br;q=0.0001", "br", std::nullopt},
      {"br;q=-1", "br", std::nullopt},
      {"br;q=", "br", std::nullopt},
      {"br;q=0.5, *;q=0.1", "gzip", 100},
      {"*;q=0", "identity", 0},
      {"*", "br", 1000},
      {"br;q=x, *;q=0.3", "br", 300},  // a void entry falls back to "*"
      {"gzip;q=0.2, gzip;q=0.9", "gzip", 200},
      {"brotli, br2", "br", std::nullopt},
      {",, br ,", "br", 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::CodingWeight(c.value, c.coding), c.weight) << c.value << " / " << c.coding;
  }
}

TEST(ChooseEncoding, BrotliOverGzipByWeightThenByOrder) {
  constexpr std::array<std::string_view, 2> kBoth = {"br", "gzip"};
  constexpr std::array<std::string_view, 1> kGzipOnly = {"gzip"};
  const struct {
    std::string_view value;
    std::span<const std::string_view> available;
    // Index into available, not into the header: "gzip" gives 1 with kBoth but 0 with kGzipOnly.
    // Empty means the reply stays unencoded. In "*;q=0.5, br;q=0" the explicit 0 rules out br, and
    // gzip takes 500 from "*", giving 1.
    std::optional<size_t> choice;
  } cases[] = {
      {"gzip, deflate, br", kBoth, 0},
      {"gzip, deflate, br, zstd", kGzipOnly, 0},
      {"gzip", kBoth, 1},
      {"br;q=0.5, gzip", kBoth, 1},
      {"br;q=0.9, gzip;q=0.9", kBoth, 0},
      {"br;q=0, gzip;q=0", kBoth, std::nullopt},
      {"identity", kBoth, std::nullopt},
      {"", kBoth, std::nullopt},
      {"*", kBoth, 0},
      {"*;q=0.5, br;q=0", kBoth, 1},
      {"gzip;q=0.5, identity", kBoth, std::nullopt},  // the client prefers it unencoded
      {"gzip, identity;q=0.5", kBoth, 1},
      {"gzip;q=0.5, *;q=0.5", kBoth, 0},  // identity through "*" ties: encoded wins
      {"deflate, zstd", kBoth, std::nullopt},
      {"br", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ChooseEncoding(c.value, c.available), c.choice) << c.value;
  }
}

}  // namespace
