// The files API under "/api/files": list, read, create, replace and delete documents.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "api/server.h"
#include "base/ascii.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "http/conditional.h"
#include "logger/logger.h"
#include "storage/document_cache.h"
#include "storage/document_name.h"
#include "storage/version.h"
#include "storage/versioned.h"

namespace api {
namespace {

constexpr std::string_view kApiPath = "/api/files";
// Documents up to this size are answered from memory; larger ones from an unlinked copy sent
// with sendfile, so that slow readers of big documents hold no memory of the server's.
constexpr uint64_t kInMemoryReplyLimit = 1 << 20;
// Documents up to this size are tried on the I/O thread first: reading them from memory costs
// less than handing the request to the pool and back.
constexpr size_t kWithoutBlockingLimit = 64 << 10;

// Sent by the editor with a save the user chose over the version it replaces: "keep-mine" in
// a conflict, "restore" for an earlier version taken back. That version is kept in history.
constexpr std::string_view kConflictChoiceHeader = "Inkpot-Conflict-Choice";

storage::WriteOptions WriteOptionsOf(const http::Request& r) {
  storage::WriteOptions options;
  options.precondition.ifMatch = http::IfMatchList(r);
  options.precondition.ifNoneMatch = http::IfNoneMatchList(r);
  const std::string_view choice = base::TrimOws(r.header(kConflictChoiceHeader));
  options.conflictChoice =
      base::EqualsIgnoreCase(choice, "keep-mine") || base::EqualsIgnoreCase(choice, "restore");
  return options;
}

// A write refused by its precondition answers with the document's current tag (none when it
// is missing), so that the client can tell which version it would overwrite.
void sendWriteError(http::ReplyWriter& w, const base::Error& error,
                    const storage::WriteOutcome& outcome) {
  if (outcome.check != storage::Check::kPass && outcome.currentTag)
    w.header().set("ETag", *outcome.currentTag);
  sendStoreError(w, error, kFailsAs500);
}

void SetDocumentHeaders(http::ReplyWriter& w, const std::string& tag) {
  w.header().set("Content-Type", "text/markdown");
  w.header().set("ETag", tag);
  w.writeHeader(200);
}

}  // namespace

http::Attempt Server::tryGetFileWithoutBlocking(http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET" || r.path == kApiPath) return http::Attempt::kToPool;
  const auto name = storage::DocumentName::Make(base::BaseName(r.path));
  if (!name) return http::Attempt::kToPool;
  auto doc = storage_->ReadWithoutBlocking(*name, kWithoutBlockingLimit,
                                           &storage::ThisThreadDocumentCache());
  if (!doc) return http::Attempt::kToPool;
  SetDocumentHeaders(w, doc->tag);
  const std::string_view bytes = doc->bytes;
  w.writeShared(std::move(doc), bytes);
  return http::Attempt::kAnswered;
}

void Server::handleFiles(http::ReplyWriter& w, const http::Request& r) {
  if (r.method == "GET") {
    handleGetFiles(w, r);
  } else if (r.method == "POST") {
    handleCreateFile(w, r);
  } else if (r.method == "PUT") {
    handleUpdateFile(w, r);
  } else if (r.method == "DELETE") {
    handleDeleteFile(w, r);
  } else {
    sendError(w, 405, "method not allowed");
  }
}

void Server::handleGetFiles(http::ReplyWriter& w, const http::Request& r) {
  const std::string raw = base::BaseName(r.path);
  if (r.path != kApiPath) {
    const auto name = storage::DocumentName::Make(raw);
    if (!name) {
      return sendStoreError(w, storage_->NameRefused(storage::Operation::kRead, raw, name.error()),
                            kFailsAs404);
    }
    auto content = storage_->ReadDocument(*name, kInMemoryReplyLimit);
    if (!content) return sendStoreError(w, content.error(), kFailsAs404);
    // The tag of exactly the bytes sent: the copy is consistent however the document changes.
    auto tag = storage_->ContentTagOf(*content);
    if (!tag) return sendStoreError(w, tag.error(), kFailsAs404);
    SetDocumentHeaders(w, *tag);
    if (content->file.valid()) {
      const uint64_t size = content->size;
      w.adoptFile(std::move(content->file), std::move(content->hold));
      if (size > 0) w.writeFileRegion(0, size);
    } else {
      w.writeOwned(std::move(content->bytes));
    }
    return;
  }
  auto names = storage_->ListFiles();
  if (!names) return sendStoreError(w, names.error(), kFailsAs500);
  JsonReply reply(kListingReply);
  reply.beginArray();
  for (const auto& name : *names) reply.string(name);
  reply.endArray();
  std::move(reply).send(w);
}

void Server::handleCreateFile(http::ReplyWriter& w, const http::Request& r) {
  // Field order of the create body: content, then name.
  static constexpr std::array<std::string_view, 2> kFields = {"content", "name"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  const std::string& content = values[0];
  if (values[1].empty()) return sendError(w, 400, "filename is required");
  const std::string raw = base::BaseName(values[1]);
  const auto name = storage::DocumentName::Make(raw);
  if (!raw.ends_with(".md")) return sendError(w, 400, "filename must end with .md");
  if (!name) {
    return sendStoreError(w, storage_->NameRefused(storage::Operation::kSave, raw, name.error()),
                          kFailsAs500);
  }
  saveAndAnswer(w, r, *name, content, 201, "Created");
}

void Server::handleUpdateFile(http::ReplyWriter& w, const http::Request& r) {
  const std::string raw = base::BaseName(r.path);
  if (!raw.ends_with(".md")) return sendError(w, 400, "filename must end with .md");
  static constexpr std::array<std::string_view, 1> kFields = {"content"};
  std::array<std::string, 1> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  const auto name = storage::DocumentName::Make(raw);
  if (!name) {
    return sendStoreError(w, storage_->NameRefused(storage::Operation::kSave, raw, name.error()),
                          kFailsAs500);
  }
  saveAndAnswer(w, r, *name, values[0], 200, "Updated");
}

// The save both POST and PUT end in: the request's conditions checked under the document's
// lock, the log line ("Created file: a.md"), and the status with the new tag.
void Server::saveAndAnswer(http::ReplyWriter& w, const http::Request& r,
                           const storage::DocumentName& name, std::string_view content, int status,
                           const char* verb) {
  const storage::WriteOptions options = WriteOptionsOf(r);
  storage::WriteOutcome outcome;
  if (auto saved = storage_->SaveFile(
          name, content, storage::VersionedSave(*storage_, name, content, options, outcome));
      !saved)
    return sendWriteError(w, saved.error(), outcome);
  logger::Infof("%s file: %s", verb, name.str().c_str());
  w.header().set("ETag", storage::ContentTag(content));
  w.writeHeader(status);
}

void Server::handleDeleteFile(http::ReplyWriter& w, const http::Request& r) {
  const std::string raw = base::BaseName(r.path);
  if (!raw.ends_with(".md")) return sendError(w, 400, "filename must end with .md");
  const auto name = storage::DocumentName::Make(raw);
  if (!name) {
    return sendStoreError(w, storage_->NameRefused(storage::Operation::kDelete, raw, name.error()),
                          kFailsAs500);
  }
  const storage::WriteOptions options = WriteOptionsOf(r);
  storage::WriteOutcome outcome;
  if (auto deleted =
          storage_->DeleteFile(*name, storage::VersionedDelete(*storage_, *name, options, outcome));
      !deleted)
    return sendWriteError(w, deleted.error(), outcome);
  logger::Infof("Deleted file: %s", name->str().c_str());
  w.writeHeader(200);
}

}  // namespace api
