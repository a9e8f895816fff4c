/*
 * Handles two edits that touch many notes at once: renaming a tag, and renaming a note together
 * with the links to it. Both ask the index which notes may be affected, list them as writes with
 * empty content and hand them to ApplyBatch(). The new content is made only in the check that
 * RewriteUnderLock() supplies, from what each note holds at that moment. The index therefore only
 * proposes candidates, and a note that no longer needs the change is left out.
 */
#include "api/batch_api.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "http/conditional.h"
#include "index/links.h"
#include "index/query.h"
#include "index/tags.h"
#include "logger/logger.h"
#include "storage/document_name.h"
#include "storage/version.h"
#include "storage/versioned.h"

namespace api {
namespace {

// A batch's failures: kConflict is the rename's taken target here (a refused If-Match is
// answered before, from the outcome).
int BatchStatusFor(const base::Error& error) {
  // Kinds not listed are treated as the server's own failures and become 500.
  switch (error.kind()) {
    case base::ErrorKind::kInvalid:
      return 400;
    case base::ErrorKind::kNotFound:
      return 404;
    case base::ErrorKind::kConflict:
      return 409;
    default:
      return 500;
  }
}

// The batch's check of one note: what it holds now, under the batch's lock, rewritten by
// rewrite (nullopt: nothing to change, the note is left out); its old version kept as a save
// would keep it.
template <typename Rewrite>
storage::BatchOptions RewriteUnderLock(const storage::Storage& store, Rewrite rewrite) {
  // The returned options refer to the store, and the callers' rewrites refer to their local names,
  // so they must not outlive the handler that asked for them.
  storage::BatchOptions options;
  // Returning true writes the note, false leaves it out of the batch, and an error reports a
  // failure.
  options.check = [&store, rewrite](storage::BatchWrite& write,
                                    const storage::CurrentDocument& doc) -> base::Result<bool> {
    if (!doc.exists()) return false;  // deleted since it was found
    auto current = doc.read();
    if (!current) return current.error().wrap("failed to read file " + write.name.str());
    std::optional<std::string> next = rewrite(*current);
    if (!next) return false;
    write.content = std::move(*next);
    // Taken only after the move above, so that the view refers to the text that will be written.
    const std::string_view content = write.content;
    // Needed by the call but not read afterwards: no conditions are passed for these notes, and a
    // failure comes back in kept.
    storage::WriteOutcome outcome;
    if (auto kept = storage::CheckBatchDocument(store, write.name, doc, &content, {}, outcome);
        !kept)
      return kept.error();
    return true;
  };
  return options;
}

}  // namespace

void HandleTagRename(const storage::Storage& store, const docindex::Index& index,
                     http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "POST") return sendError(w, 405, "method not allowed");
  static constexpr std::array<std::string_view, 2> kFields = {"from", "to"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  const std::string& from = values[0];
  const std::string& to = values[1];
  if (!docindex::IsTag(from)) return sendError(w, 400, "from is not a tag");
  if (!docindex::IsTag(to)) return sendError(w, 400, "to is not a tag");

  docindex::Query query;
  query.tags.push_back(docindex::TagKey(from));
  std::vector<storage::BatchWrite> writes;
  // Renaming a tag to itself leaves the list empty, so no note is rewritten.
  if (from != to) {
    // SIZE_MAX lifts the limit on hits; with a smaller one, notes beyond it would keep the old
    // tag. Hits whose name is not a valid document name are skipped.
    for (auto& hit : index.Search(query, SIZE_MAX)) {
      if (auto name = storage::DocumentName::Make(hit.name)) writes.push_back({*name, {}});
    }
  }
  const storage::BatchOptions options = RewriteUnderLock(
      store, [&](std::string_view current) { return docindex::RenameTag(current, from, to); });
  // No rename accompanies this batch, hence nullopt. The number reported below is taken from the
  // result, not from the count of hits.
  auto renamed = store.ApplyBatch(std::move(writes), std::nullopt, options);
  if (!renamed) return sendError(w, BatchStatusFor(renamed.error()), renamed.error().message());
  logger::Infof("Renamed tag %s to %s in %zu notes", from.c_str(), to.c_str(), renamed->size());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write("{\"renamed\":" + std::to_string(renamed->size()) + "}\n");
}

void HandleRename(const storage::Storage& store, docindex::Index& index, http::ReplyWriter& w,
                  const http::Request& r) {
  if (r.method != "POST") return sendError(w, 405, "method not allowed");
  static constexpr std::array<std::string_view, 2> kFields = {"from", "to"};
  std::array<std::string, 2> values;
  if (!base::DecodeJsonFields(r.body, kFields, values))
    return sendError(w, 400, "invalid request body");
  const auto from = storage::DocumentName::Make(values[0]);
  const auto to = storage::DocumentName::Make(values[1]);
  if (!from || !values[0].ends_with(".md"))
    return sendError(w, 400, "from must be a document name ending with .md");
  if (!to || !values[1].ends_with(".md"))
    return sendError(w, 400, "to must be a document name ending with .md");
  // Answered before the batch starts, with the same status as any other target that is already
  // taken.
  if (from->str() == to->str()) return sendError(w, 409, "file already exists: " + to->str());

  // The client's If-Match applies to the note being renamed, not to the notes that link to it,
  // whose versions the client did not name.
  storage::WriteOptions conditions;
  conditions.precondition.ifMatch = http::IfMatchList(r);
  storage::WriteOutcome outcome;
  // The notes that link to it, and the note itself where it links to itself.
  std::vector<storage::BatchWrite> writes{{*to, {}}};
  for (const std::string& name : index.LinksOf(from->str()).incoming) {
    // The renamed note is already in the list under its new name, so its old name must not be
    // added, nor the new one a second time.
    if (name == from->str() || name == to->str()) continue;
    if (auto linked = storage::DocumentName::Make(name)) writes.push_back({*linked, {}});
  }
  storage::BatchOptions options = RewriteUnderLock(store, [&](std::string_view current) {
    return docindex::RenameLinks(current, from->str(), to->str());
  });
  // Runs for the renamed note with no new content, since this step only tests the condition. It
  // fills outcome, which the failure branch below reads to tell a refused If-Match from other
  // errors.
  options.checkRenamed = [&](const storage::CurrentDocument& doc) {
    return storage::CheckBatchDocument(store, *from, doc, nullptr, conditions, outcome);
  };
  // Must come before the batch, so that the index knows of the rename when the files change. Each
  // failure has to take it back through CancelRename(), or the index would go on expecting it.
  index.ExpectRename(from->str(), to->str());
  auto done = store.ApplyBatch(std::move(writes), storage::BatchRename{*from, *to}, options);
  if (!done) {
    index.CancelRename(from->str(), to->str());
    // Answered as 412 and not through BatchStatusFor(), which would turn a conflict into 409. The
    // current tag, where known, lets the client see which version it is up against.
    if (outcome.check != storage::Check::kPass) {
      if (outcome.currentTag) w.header().set("ETag", *outcome.currentTag);
      return sendError(w, 412, done.error().message());
    }
    return sendError(w, BatchStatusFor(done.error()), done.error().message());
  }
  // Leaves out the renamed note itself, which is in the result only if it was rewritten. The
  // comparison counts as 1 or 0: three names including the new one make 2 relinked notes, three
  // without it make 3.
  const size_t relinked =
      done->size() - (std::find(done->begin(), done->end(), to->str()) != done->end());
  logger::Infof("Renamed file: %s to %s (%zu notes relinked)", from->str().c_str(),
                to->str().c_str(), relinked);
  std::string body = "{\"name\":";
  base::AppendJsonString(body, to->str(), base::JsonEscape::kMinimal);
  body += ",\"from\":";
  base::AppendJsonString(body, from->str(), base::JsonEscape::kMinimal);
  // Read again because the rewrite may have changed the note's own links, and with them its tag.
  // If the read fails, the reply merely lacks the tag, as the rename has already taken place.
  if (auto now = store.GetFile(*to)) {
    const std::string tag = storage::ContentTag(*now);
    w.header().set("ETag", tag);
    body += ",\"etag\":";
    base::AppendJsonString(body, tag, base::JsonEscape::kMinimal);
  }
  body += ",\"relinked\":" + std::to_string(relinked) + "}\n";
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

}  // namespace api
