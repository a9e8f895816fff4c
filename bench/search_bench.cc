// Builds the search index over a directory and times it: the build, queries (median of
// repeats) and the memory the index holds. Prints one line of key=value pairs.
// Usage: search_bench DIR WORD [REPEATS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "index/query.h"

namespace {

// A field of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak so far.
size_t StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::strtoul(line.c_str() + n, nullptr, 10);
  return 0;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: search_bench DIR WORD [REPEATS]\n");
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 20;
  const size_t rssBefore = StatusKiB("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  docindex::Index index(argv[1]);
  index.Start();
  index.WaitReady();
  const double buildMs = Ms(std::chrono::steady_clock::now() - t0);
  const size_t peak = StatusKiB("VmHWM:");
  // The heap is trimmed just after the index is in: what stays is what counts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t rssAfter = StatusKiB("VmRSS:");
  const auto words = docindex::ParseQuery(argv[2]);
  std::vector<double> times;
  size_t hits = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto q0 = std::chrono::steady_clock::now();
    hits = index.Search(words, 1000).size();
    times.push_back(Ms(std::chrono::steady_clock::now() - q0));
  }
  std::sort(times.begin(), times.end());
  const auto st = index.stats();
  std::printf(
      "docs=%zu build_ms=%.1f query_ms=%.3f hits=%zu index_bytes=%zu rss_delta_kib=%zu "
      "peak_delta_kib=%zu tags=%zu tag_bytes=%zu\n",
      st.documents, buildMs, times[times.size() / 2], hits, st.memoryBytes,
      rssAfter > rssBefore ? rssAfter - rssBefore : 0, peak > rssBefore ? peak - rssBefore : 0,
      index.Tags().size(), st.tagBytes);
  return 0;
}
