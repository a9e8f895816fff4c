// Live changes: GET /api/events, an event stream with one event for every document saved or
// deleted, by this server or by anyone else writing the data directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/reply.h"
#include "http/request.h"
#include "http/stream.h"
#include "index/index.h"

namespace api {

// The subscribers of GET /api/events. Each change goes to every open stream as one event;
// a comment every kHeartbeat keeps idle streams inside the connection's idle timeout.
class EventHub {
 public:
  static constexpr std::chrono::seconds kHeartbeat{20};

  EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  ~EventHub();

  // Starts the heartbeat thread (once; from the thread that serves, so that it inherits the
  // signal mask).
  void start();

  void handle(http::ReplyWriter& w, const http::Request& r);
  void publish(const docindex::Change& change);

 private:
  void broadcast(std::string_view text);
  void heartbeat();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::shared_ptr<http::Stream>> streams_;
  std::thread heartbeat_;
};

// The text of one change event: "event: change" and its JSON data line.
std::string ChangeEventText(const docindex::Change& change);

}  // namespace api
