#include "http/field_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/request.h"

namespace {

// Values of every size class and above, set, replaced and erased many times over, with maps
// built on one thread and freed on another (as a pool thread's reply is sent by an I/O
// thread): every value reads back as written.
TEST(FieldAllocator, ReplyHeadersAcrossThreads) {
  const std::vector<size_t> sizes = {0, 10, 50, 100, 200, 300, 5000};
  std::vector<http::Headers> built(50);
  std::thread maker([&] {
    for (size_t i = 0; i < built.size(); ++i) {
      for (size_t j = 0; j < sizes.size(); ++j) {
        const std::string name = "X-" + std::to_string(j);
        built[i].set(name, std::string(sizes[j], 'a'));
        built[i].set(name, std::string(sizes[(j + i) % sizes.size()], static_cast<char>('b' + j)));
      }
      built[i].erase("X-0");
    }
  });
  maker.join();
  for (size_t i = 0; i < built.size(); ++i) {
    for (size_t j = 1; j < sizes.size(); ++j) {
      const std::string want(sizes[(j + i) % sizes.size()], static_cast<char>('b' + j));
      EXPECT_EQ(built[i]["X-" + std::to_string(j)], want) << i << " " << j;
    }
    EXPECT_EQ(built[i].count("X-0"), 0u);
  }
  built.clear();  // freed here, on the other thread
  http::Headers again;
  for (int k = 0; k < 1000; ++k) again.insert("X-K", std::to_string(k) + std::string(90, 'z'));
  int k = 0;
  for (const auto& f : again) EXPECT_EQ(f.value(), std::to_string(k++) + std::string(90, 'z'));
}

}  // namespace
