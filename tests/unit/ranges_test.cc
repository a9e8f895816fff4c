#include "http/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Status = http::ParsedRange::Status;

std::string show(const std::vector<http::ByteRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) {
    out += std::to_string(r.start) + "+" + std::to_string(r.length) + " ";
  }
  return out;
}

TEST(ParseRange, Table) {
  const struct {
    const char* value;
    uint64_t size;
    Status status;
    std::vector<http::ByteRange> ranges;
  } cases[] = {
      {"bytes=0-4", 10, Status::kOk, {{0, 5}}},
      {"bytes=0-", 10, Status::kOk, {{0, 10}}},
      {"bytes=5-100", 10, Status::kOk, {{5, 5}}},  // end cut to the last byte
      {"bytes=9-9", 10, Status::kOk, {{9, 1}}},
      {"bytes=-3", 10, Status::kOk, {{7, 3}}},
      {"bytes=-30", 10, Status::kOk, {{0, 10}}},  // suffix longer than the file
      // Client order kept; neither merged nor sorted.
      {"bytes=5-6,0-1,5-6", 10, Status::kOk, {{5, 2}, {0, 2}, {5, 2}}},
      {"bytes= 1-2 ,, 3 - 4 ,", 10, Status::kOk, {{1, 2}, {3, 2}}},
      {"Bytes=0-1", 10, Status::kOk, {{0, 2}}},
      // Ranges past the end are dropped; only when all are is it "no overlap".
      {"bytes=20-,0-1", 10, Status::kOk, {{0, 2}}},
      {"bytes=10-", 10, Status::kNoOverlap, {}},
      {"bytes=20-30,40-", 10, Status::kNoOverlap, {}},
      {"bytes=-0", 10, Status::kNoOverlap, {}},
      {"bytes=0-", 0, Status::kNoOverlap, {}},
      {"bytes=-5", 0, Status::kNoOverlap, {}},
      // Nothing asked for: no ranges.
      {"", 10, Status::kOk, {}},
      {"bytes=", 10, Status::kOk, {}},
      // Malformed, wherever the bad element is.
      {"bytes", 10, Status::kMalformed, {}},
      {"items=0-1", 10, Status::kMalformed, {}},
      {"bytes=abc", 10, Status::kMalformed, {}},
      {"bytes=5", 10, Status::kMalformed, {}},
      {"bytes=4-3", 10, Status::kMalformed, {}},
      {"bytes=-", 10, Status::kMalformed, {}},
      {"bytes=--1", 10, Status::kMalformed, {}},
      {"bytes=+1-2", 10, Status::kMalformed, {}},
      {"bytes=1-2-3", 10, Status::kMalformed, {}},
      {"bytes=0-1,x", 10, Status::kMalformed, {}},
      {"bytes=99999999999999999999-", 10, Status::kMalformed, {}},
      {"bytes=0-99999999999999999999", 10, Status::kMalformed, {}},
  };
  for (const auto& c : cases) {
    const http::ParsedRange got = http::ParseRange(c.value, c.size);
    EXPECT_EQ(got.status, c.status) << c.value;
    EXPECT_EQ(show(got.ranges), show(c.ranges)) << c.value;
  }
}

TEST(RangesExceedSize, SumAgainstSize) {
  EXPECT_TRUE(http::RangesExceedSize({{0, 10}, {0, 10}}, 10));
  EXPECT_TRUE(http::RangesExceedSize({{0, 6}, {4, 6}}, 11));
  EXPECT_FALSE(http::RangesExceedSize({{0, 5}, {5, 5}}, 10));
  EXPECT_FALSE(http::RangesExceedSize({{3, 4}, {3, 4}}, 10));  // overlapping but small
  EXPECT_FALSE(http::RangesExceedSize({}, 0));
  // Lengths near the top of the type must not wrap around to a small sum.
  EXPECT_TRUE(http::RangesExceedSize({{0, UINT64_MAX}, {0, 1}}, UINT64_MAX));
}

TEST(ContentRange, Format) {
  EXPECT_EQ(http::ContentRange({0, 5}, 10), "bytes 0-4/10");
  EXPECT_EQ(http::ContentRange({9, 1}, 10), "bytes 9-9/10");
}

}  // namespace
