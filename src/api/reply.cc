/*
 * Turns finished JSON bodies and store failures into HTTP replies. A store failure passes from
 * sendStoreError through StatusFor to sendError, which builds the error object and sends it as any
 * other JsonReply.
 */
#include "api/reply.h"

#include <string>

namespace api {
namespace {

// When a 503 may be tried again: replies that hold copies end, or time out, within seconds.
constexpr std::string_view kRetryAfterSeconds = "5";

}  // namespace

// Callable on an rvalue only, since take() moves the body out: a reply is sent once and then
// spent.
void JsonReply::send(http::ReplyWriter& w, int status, std::string_view location) && {
  w.header().set("Content-Type", "application/json");
  if (kind_.noStore) w.header().set("Cache-Control", "no-store");
  if (!location.empty()) w.header().set("Location", location);
  // Appended while the body is still in the writer, so that take() below carries it along.
  if (kind_.lineFeed) raw("\n");
  w.writeHeader(status);
  w.writeOwned(std::move(*this).take());
}

void sendError(http::ReplyWriter& w, int statusCode, std::string_view message) {
  JsonReply reply(kErrorReply);
  reply.beginObject().key("error").string(message).endObject();
  std::move(reply).send(w, statusCode);
}

int StatusFor(const base::Error& error, FailureStatuses statuses) {
  switch (error.kind()) {
    case base::ErrorKind::kConflict:
      return 412;
    case base::ErrorKind::kTooLarge:
      return 500;
    case base::ErrorKind::kUnavailable:
      return 503;
    case base::ErrorKind::kNotFound:
      return statuses.missing;
    default:
      return statuses.other;
  }
}

void sendStoreError(http::ReplyWriter& w, const base::Error& error, FailureStatuses statuses) {
  const int status = StatusFor(error, statuses);
  // Set before sendError, which writes out the status and body.
  if (status == 503) w.header().set("Retry-After", kRetryAfterSeconds);
  sendError(w, status, error.message());
}

}  // namespace api
