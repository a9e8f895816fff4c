/*
 * Formats document changes as server-sent events and fans them out to the open streams. handle()
 * adds a stream to a shared list; publish() and the heartbeat thread both write to it through
 * broadcast(), which drops streams whose push fails. One mutex guards the list and the stop flag.
 */
#include "api/events.h"

#include <utility>

#include "api/reply.h"

namespace api {

std::string ChangeEventText(const docindex::Change& change) {
  base::JsonWriter data(kChangeEvent.escape, "event: change\ndata: ");
  data.beginObject().key("name").string(change.name);
  switch (change.kind) {
    case docindex::Change::Kind::kSaved:
      data.key("kind").string("saved");
      break;
    case docindex::Change::Kind::kDeleted:
      data.key("kind").string("deleted");
      break;
    case docindex::Change::Kind::kRenamed:
      data.key("kind").string("renamed").key("from").string(change.from);
      break;
  }
  if (!change.etag.empty()) data.key("etag").string(change.etag);
  // The blank line ends the event; without it the client would keep waiting for more fields.
  data.endObject().raw("\n\n");
  return std::move(data).take();
}

EventHub::EventHub() = default;

void EventHub::start() {
  if (!heartbeat_.joinable()) heartbeat_ = std::thread([this] { heartbeat(); });
}

EventHub::~EventHub() {
  {
    // Set under the lock, so the heartbeat cannot miss the wakeup between testing stop_ and going
    // to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
}

void EventHub::handle(http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  // Sent at once, so that the client sees the stream open; and the reconnect delay.
  w.write(": open\nretry: 2000\n\n");
  auto stream = w.stream();
  // Listed only after the headers and opening text are written, so no event can precede them.
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(stream));
}

void EventHub::publish(const docindex::Change& change) { broadcast(ChangeEventText(change)); }

void EventHub::broadcast(std::string_view text) {
  std::lock_guard lock(mu_);
  std::erase_if(streams_, [&](const auto& s) { return !s->push(text); });
}

void EventHub::heartbeat() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (cv_.wait_for(lock, kHeartbeat, [&] { return stop_; })) return;
    // broadcast() locks mu_ itself, so holding it here would deadlock.
    lock.unlock();
    broadcast(": keep-alive\n\n");
    lock.lock();
  }
}

}  // namespace api
