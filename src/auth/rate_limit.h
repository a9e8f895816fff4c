// Failures counted per key (a peer address) over a sliding window: past the limit, further
// attempts are refused until the oldest failure leaves the window. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace auth {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(size_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

  // nullopt when key may try now, else the whole seconds until it may (at least 1).
  std::optional<std::chrono::seconds> blocked(const std::string& key, Clock::time_point now);
  void fail(const std::string& key, Clock::time_point now);

 private:
  void expire(std::deque<Clock::time_point>& times, Clock::time_point now) const;

  size_t limit_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace auth
