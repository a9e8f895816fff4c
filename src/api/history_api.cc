#include "api/history_api.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "base/dates.h"
#include "storage/document_name.h"

namespace api {
namespace {

constexpr std::string_view kHistoryPath = "/api/history";

// A name that does not make a valid DocumentName counts as absent, without asking the store.
bool Exists(const storage::Storage& store, const std::string& name) {
  const auto valid = storage::DocumentName::Make(name);
  return valid && store.DocumentExists(*valid);
}

void ListDocuments(http::ReplyWriter& w, const storage::Storage& store,
                   const storage::History& history) {
  JsonReply reply(kListingReply);
  reply.beginArray();
  for (const auto& doc : history.documents()) {
    reply.beginObject().key("name").string(doc.name).key("versions").number(doc.versions);
    reply.key("deleted").boolean(!Exists(store, doc.name)).endObject();
  }
  reply.endArray();
  std::move(reply).send(w);
}

void ListVersions(http::ReplyWriter& w, const storage::Storage& store, storage::History& history,
                  const std::string& name) {
  const auto versions = history.versions(name);
  // A document that is there simply has no earlier version yet.
  if (versions.empty() && !Exists(store, name))
    return sendError(w, 404, "history not found: " + name);
  JsonReply reply(kListingReply);
  reply.beginArray();
  for (const auto& v : versions) {
    reply.beginObject().key("id").string(v.id).key("time").string(
        base::FormatRfc3339Millis(v.timeMs));
    reply.key("size").number(v.size).key("checksum").boolean(v.checksummed);
    reply.key("damaged").boolean(v.damaged).endObject();
  }
  reply.endArray();
  std::move(reply).send(w);
}

// The version's bytes; a version that is not there is ErrorKind::kNotFound.
base::Result<std::string> ReadVersion(storage::History& history, const std::string& name,
                                      std::string_view id) {
  auto content = history.read(name, id);
  if (!content) return content.error();
  if (!*content)
    return base::Error(base::ErrorKind::kNotFound,
                       "version not found: " + name + "/" + std::string(id));
  return std::move(**content);
}

void SendVersion(http::ReplyWriter& w, storage::History& history, const std::string& name,
                 std::string_view id) {
  auto content = ReadVersion(history, name, id);
  // A damaged version (ErrorKind::kDamaged, "version damaged: ...") is 500 as much as one the
  // system failed to read.
  if (!content) return sendStoreError(w, content.error(), kMissingAs404);
  w.header().set("Content-Type", "text/markdown; charset=utf-8");
  w.writeHeader(200);
  w.writeOwned(std::move(*content));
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
