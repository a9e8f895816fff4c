// The files API under "/api/files": list, read, create, replace and delete documents.
#include <array>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/text.h"
#include "logger/logger.h"

namespace api {
namespace {

constexpr std::string_view kApiPath = "/api/files";

bool EndsWithMd(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

}  // namespace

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
  const std::string name = base::BaseName(r.path);
  if (r.path != kApiPath) {
    auto content = storage_->GetFile(name);
    if (!content) return sendError(w, 404, content.error().message());
    w.header().set("Content-Type", "text/markdown");
    w.writeHeader(200);
    w.writeOwned(std::move(*content));
    return;
  }
  auto names = storage_->ListFiles();
  if (!names) return sendError(w, 500, names.error().message());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // Piece by piece, as the reply is built: the writer coalesces these small writes.
  w.write("[");
  std::string quoted;
  for (size_t i = 0; i < names->size(); ++i) {
    quoted.clear();
    if (i > 0) quoted.push_back(',');
    base::AppendJsonString(quoted, (*names)[i], base::JsonEscape::kMinimal);
    w.write(quoted);
  }
  w.write("]");
}

void Server::handleCreateFile(http::ReplyWriter& w, const http::Request& r) {
  // Field order of the create body: content, then name.
  static constexpr std::array<std::string_view, 2> kFields = {"content", "name"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  const std::string& content = values[0];
  if (values[1].empty()) return sendError(w, 400, "filename is required");
  const std::string name = base::BaseName(values[1]);
  if (!EndsWithMd(name)) return sendError(w, 400, "filename must end with .md");
  if (auto saved = storage_->SaveFile(name, content); !saved)
    return sendError(w, 500, saved.error().message());
  logger::Infof("Created file: %s", name.c_str());
  w.writeHeader(201);
}

void Server::handleUpdateFile(http::ReplyWriter& w, const http::Request& r) {
  const std::string name = base::BaseName(r.path);
  if (!EndsWithMd(name)) return sendError(w, 400, "filename must end with .md");
  static constexpr std::array<std::string_view, 1> kFields = {"content"};
  std::array<std::string, 1> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  if (auto saved = storage_->SaveFile(name, values[0]); !saved)
    return sendError(w, 500, saved.error().message());
  logger::Infof("Updated file: %s", name.c_str());
  w.writeHeader(200);
}

void Server::handleDeleteFile(http::ReplyWriter& w, const http::Request& r) {
  const std::string name = base::BaseName(r.path);
  if (!EndsWithMd(name)) return sendError(w, 400, "filename must end with .md");
  if (auto deleted = storage_->DeleteFile(name); !deleted)
    return sendError(w, 500, deleted.error().message());
  logger::Infof("Deleted file: %s", name.c_str());
  w.writeHeader(200);
}

}  // namespace api
