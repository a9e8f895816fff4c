#include "auth/rate_limit.h"

namespace auth {

void RateLimit::expire(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

std::optional<std::chrono::seconds> RateLimit::blocked(const std::string& key,
                                                       Clock::time_point now) {
  const std::lock_guard lock(mu_);
  const auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  expire(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return std::nullopt;
  }
  if (it->second.size() < limit_) return std::nullopt;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.front() + window_ - now);
  return std::max(wait, std::chrono::seconds(1));
}

void RateLimit::fail(const std::string& key, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  // Keys whose failures have all left the window are dropped, so the table stays as small as
  // the set of peers failing now.
  for (auto it = failures_.begin(); it != failures_.end();) {
    expire(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  failures_[key].push_back(now);
}

}  // namespace auth
