#include "api/history_api.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/dates.h"
#include "base/text.h"
#include "storage/document_name.h"

namespace api {
namespace {

constexpr std::string_view kHistoryPath = "/api/history";

bool Exists(const storage::Storage& store, const std::string& name) {
  const auto valid = storage::DocumentName::Make(name);
  return valid && store.DocumentExists(*valid);
}

void SendJson(http::ReplyWriter& w, std::string body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.writeOwned(std::move(body));
}

void ListDocuments(http::ReplyWriter& w, const storage::Storage& store,
                   const storage::History& history) {
  std::string body = "[";
  for (const auto& doc : history.documents()) {
    if (body.size() > 1) body += ',';
    body += "{\"name\":";
    base::AppendJsonString(body, doc.name, base::JsonEscape::kMinimal);
    body += ",\"versions\":" + std::to_string(doc.versions);
    body += ",\"deleted\":";
    body += Exists(store, doc.name) ? "false" : "true";
    body += '}';
  }
  body += ']';
  SendJson(w, std::move(body));
}

void ListVersions(http::ReplyWriter& w, const storage::Storage& store, storage::History& history,
                  const std::string& name) {
  const auto versions = history.versions(name);
  // A document that is there simply has no earlier version yet.
  if (versions.empty() && !Exists(store, name))
    return sendError(w, 404, "history not found: " + name);
  std::string body = "[";
  for (const auto& v : versions) {
    if (body.size() > 1) body += ',';
    body += "{\"id\":";
    base::AppendJsonString(body, v.id, base::JsonEscape::kMinimal);
    body += ",\"time\":\"" + base::FormatRfc3339Millis(v.timeMs) +
            "\",\"size\":" + std::to_string(v.size);
    body += v.checksummed ? ",\"checksum\":true" : ",\"checksum\":false";
    body += v.damaged ? ",\"damaged\":true}" : ",\"damaged\":false}";
  }
  body += ']';
  SendJson(w, std::move(body));
}

void SendVersion(http::ReplyWriter& w, storage::History& history, const std::string& name,
                 std::string_view id) {
  auto content = history.read(name, id);
  // A damaged version ("version damaged: ...") as much as one the system failed to read.
  if (!content) return sendError(w, 500, content.error().message());
  if (!*content) return sendError(w, 404, "version not found: " + name + "/" + std::string(id));
  w.header().set("Content-Type", "text/markdown; charset=utf-8");
  w.writeHeader(200);
  w.writeOwned(std::move(**content));
}

}  // namespace

http::Handler HistoryHandler(const storage::Storage& store) {
  return [&store](http::ReplyWriter& w, const http::Request& r) {
    if (r.method != "GET") return sendError(w, 405, "method not allowed");
    // Saves go on without history; what asks for it is told why there is none.
    if (store.history() == nullptr) return sendError(w, 503, store.historyOff());
    storage::History& history = *store.history();
    std::string_view rest = r.path;
    rest.remove_prefix(std::min(rest.size(), kHistoryPath.size()));
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return ListDocuments(w, store, history);
    // Names are single path elements, so the first "/" ends the name.
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    const std::string_view id =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (id.empty()) return ListVersions(w, store, history, name);
    SendVersion(w, history, name, id);
  };
}

}  // namespace api
