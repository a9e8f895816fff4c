// Every JSON reply of the API: the kinds of body and how each is quoted and sent, the error
// reply, and the status a store failure answers with. Handlers build their bodies here rather
// than by hand, so that one kind of reply is written one way on every route.
#pragma once

#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/text.h"
#include "http/reply.h"

namespace api {

// How one kind of JSON body is written and sent.
struct ReplyKind {
  base::JsonEscape escape;
  bool noStore = false;   // "Cache-Control: no-store": the body changes with any save
  bool lineFeed = false;  // the body ends with "\n"
};

// {"error":"..."}: the message may echo what the request sent, so it is quoted HTML-safe.
inline constexpr ReplyKind kErrorReply{base::JsonEscape::kHtmlSafe, false, true};
// The listings of documents and of their versions (GET /api/files, /api/history): names and
// ids exactly as the store keeps them.
inline constexpr ReplyKind kListingReply{base::JsonEscape::kMinimal};
// What the index and the documents say now (search hits, tags, links, the notes list): lines
// of document text among them, so quoted HTML-safe; never cached.
inline constexpr ReplyKind kIndexReply{base::JsonEscape::kHtmlSafe, true};
// The attachment listing.
inline constexpr ReplyKind kAttachmentsReply{base::JsonEscape::kHtmlSafe};
// An upload's {"name","url"}.
inline constexpr ReplyKind kUploadReply{base::JsonEscape::kHtmlSafe, false, true};
// What the /api/auth/ routes answer: about the caller, so never cached.
inline constexpr ReplyKind kAuthReply{base::JsonEscape::kHtmlSafe, true};
// The data line of a change event (not a reply of its own: events.h streams it).
inline constexpr ReplyKind kChangeEvent{base::JsonEscape::kHtmlSafe};

// A JSON body being written in its kind's quoting, then sent with its kind's headers.
class JsonReply : public base::JsonWriter {
 public:
  explicit JsonReply(const ReplyKind& kind) : JsonWriter(kind.escape), kind_(kind) {}

  // "Content-Type: application/json", the kind's headers, status and the body; location, when
  // given, is the Location of what the request made.
  void send(http::ReplyWriter& w, int status = 200, std::string_view location = {}) &&;

 private:
  ReplyKind kind_;
};

// The error reply: status and {"error":message} with a line feed.
void sendError(http::ReplyWriter& w, int statusCode, std::string_view message);

// What a route answers for a store failure. On every route a failed precondition
// (ErrorKind::kConflict) is 412; a file over the store's read limit (kTooLarge: an endless
// device where a document should be) 500, as no fault of the request; and a read that finds no
// space for its copy (kUnavailable) 503 with Retry-After: the document is there, and a client
// that took 404 for "missing" might replace it with nothing. The others depend on what the
// request asked for.
struct FailureStatuses {
  int missing;  // ErrorKind::kNotFound
  int other;
};
// A document read: 404 whatever else the reason (a missing file, a directory, no permission).
inline constexpr FailureStatuses kFailsAs404{404, 404};
// Document saves and deletes (a missing file included), listings, uploads: 500.
inline constexpr FailureStatuses kFailsAs500{500, 500};
// An attachment or a version looked up by name: 404 when it is not there, else 500.
inline constexpr FailureStatuses kMissingAs404{404, 500};

int StatusFor(const base::Error& error, FailureStatuses statuses);

// The error reply for a store failure: StatusFor's status (a 503 with its Retry-After) and the
// store's message unchanged.
void sendStoreError(http::ReplyWriter& w, const base::Error& error, FailureStatuses statuses);

}  // namespace api
