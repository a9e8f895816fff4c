// Search, links and live changes: GET /api/search, GET /api/links/NAME and GET /api/events.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "http/reply.h"
#include "http/request.h"
#include "http/stream.h"
#include "index/index.h"

namespace api {

// GET /api/search?q=TEXT[&limit=N]: a JSON array of {"name","score","matches":[{"line","text"}]};
// tag:x and -tag:x in q filter by tag.
void HandleSearch(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r);
// GET /api/tags: a JSON array of {"tag","count"}, by tag, case folded.
void HandleTags(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r);
// GET /api/links/NAME: {"outgoing":[names],"incoming":[names]}.
void HandleLinks(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r);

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
