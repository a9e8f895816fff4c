/*
 * Passes bytes from pushing threads to the connection through a buffer and flags guarded by one
 * mutex. A push or close wakes the connection only while awake_ is clear; take() must then be
 * called until it returns false, which rearms the wake. Closing and detaching are final.
 */
#include "http/stream.h"

#include <utility>

namespace http {

bool Stream::push(std::string_view bytes) {
  std::function<void()> wake;
  bool ok = true;
  {
    std::lock_guard lock(mu_);
    if (gone_ || closed_) return false;
    if (pending_.size() + bytes.size() > kMaxPending) {
      closed_ = true;
      ok = false;
      pending_.clear();
    } else {
      pending_.append(bytes);
    }
    if (attached_ && !awake_) {
      awake_ = true;
      // Copied under the lock but called after its release, so a wake that calls take() cannot
      // deadlock on mu_.
      wake = wake_;
    }
  }
  if (wake) wake();
  return ok;
}

bool Stream::open() const {
  std::lock_guard lock(mu_);
  return !gone_ && !closed_;
}

void Stream::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (gone_ || closed_) return;
    closed_ = true;
    if (attached_ && !awake_) {
      awake_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
}

void Stream::attach(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  attached_ = true;
  awake_ = true;  // the connection looks at the stream as soon as the head is out
}

bool Stream::take(std::string& out, bool* closed) {
  std::lock_guard lock(mu_);
  *closed = closed_;
  if (pending_.empty()) {
    awake_ = false;
    return false;
  }
  // awake_ stays set, so pushes during sending cause no second wake.
  out.swap(pending_);
  pending_.clear();
  return true;
}

void Stream::detach() {
  std::lock_guard lock(mu_);
  gone_ = true;
  attached_ = false;
  wake_ = nullptr;
  pending_.clear();
}

}  // namespace http
