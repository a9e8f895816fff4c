#include "http/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "http/reply.h"

namespace {

TEST(Stream, PushWakesOnceUntilTakenDry) {
  http::Stream s;
  int wakes = 0;
  EXPECT_TRUE(s.push("early "));  // before the connection attaches: kept, nobody to wake
  s.attach([&] { ++wakes; });
  std::string out;
  bool closed = true;
  ASSERT_TRUE(s.take(out, &closed));
  EXPECT_EQ(out, "early ");
  EXPECT_FALSE(closed);
  EXPECT_FALSE(s.take(out, &closed));  // dry: the next push wakes the connection
  EXPECT_TRUE(s.push("a"));
  EXPECT_TRUE(s.push("b"));  // already woken: no second wake
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(s.take(out, &closed));
  EXPECT_EQ(out, "ab");
}

TEST(Stream, EndsForEveryoneWhenTheClientGoesOrFallsBehind) {
  {
    http::Stream s;
    s.attach([] {});
    s.detach();
    EXPECT_FALSE(s.push("x"));
    EXPECT_FALSE(s.open());
  }
  {
    http::Stream s;
    int wakes = 0;
    s.attach([&] { ++wakes; });
    std::string out;
    bool closed = false;
    s.take(out, &closed);
    const std::string big(http::Stream::kMaxPending, 'x');
    EXPECT_TRUE(s.push(big));
    EXPECT_FALSE(s.push("one byte too many"));
    EXPECT_FALSE(s.open());
    EXPECT_FALSE(s.take(out, &closed));  // the backlog is dropped, not sent
    EXPECT_TRUE(closed);
  }
  {
    // A reply writer that is never streamed (HEAD, a refusal) ends its stream with it.
    std::shared_ptr<http::Stream> kept;
    {
      http::ReplyWriter w;
      kept = w.stream();
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.stream(), kept);
    }
    EXPECT_FALSE(kept->push("x"));
  }
}

}  // namespace
