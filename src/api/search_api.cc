/*
 * Answers the read-only queries on the document index: text search, the tag list and the links of
 * one document. Each handler refuses other methods than GET with 405, checks its input, asks the
 * index, and only then starts a JsonReply, so a refusal never follows a half-written body. No
 * state is kept here between requests.
 */
#include "api/search_api.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "api/reply.h"
#include "base/path.h"
#include "base/text.h"
#include "http/query.h"
#include "index/query.h"
#include "storage/document_name.h"

namespace api {
namespace {

constexpr size_t kDefaultLimit = 50;
constexpr size_t kMaxLimit = 1000;

// The first value of a query parameter, form-decoded ("+" is a blank), or nullopt. A value
// with a malformed escape is searched for with its "%" as typed.
std::optional<std::string> QueryParam(std::string_view query, std::string_view key) {
  auto value = http::FindQueryValue(query, key, http::Plus::kSpace);
  if (!value) return std::nullopt;
  if (value->decoded) return std::move(value->decoded);
  // The raw value skipped form decoding, so "+" is turned into a blank by hand: "100%+sure" is
  // searched for as "100% sure".
  std::string typed(value->raw);
  std::replace(typed.begin(), typed.end(), '+', ' ');
  return typed;
}

// Writes the array as the value of the key the caller has just written; an empty list gives []
// rather than null.
void AppendNames(base::JsonWriter& json, const std::vector<std::string>& names) {
  json.beginArray();
  for (const auto& name : names) json.string(name);
  json.endArray();
}

}  // namespace

void HandleSearch(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  const auto q = QueryParam(r.rawQuery, "q");
  // A missing q becomes an empty Query, so the one check below answers for it and for a q that
  // holds nothing to search for.
  const auto query = q ? docindex::ParseSearch(*q) : docindex::Query{};
  if (query.empty()) return sendError(w, 400, "q is required");
  size_t limit = kDefaultLimit;
  if (const auto l = QueryParam(r.rawQuery, "limit")) {
    uint64_t v = 0;
    // The whole value must be digits: "20x" stops before its end and "-1" does not parse as
    // unsigned, so both get 400, as does "0". "5000" is cut to 1000, and a number too large for 64
    // bits leaves v unset but reports out of range, which also gives 1000.
    const auto res = std::from_chars(l->data(), l->data() + l->size(), v);
    if (l->empty() || res.ec == std::errc::invalid_argument || res.ptr != l->data() + l->size() ||
        (res.ec == std::errc() && v == 0))
      return sendError(w, 400, "limit must be a whole number from 1 to 1000");
    // Above the cap (or too large to read): the cap.
    limit = res.ec == std::errc() ? std::min<uint64_t>(v, kMaxLimit) : kMaxLimit;
  }
  const auto hits = index.Search(query, limit);
  JsonReply reply(kIndexReply);
  reply.beginArray();
  for (const auto& h : hits) {
    reply.beginObject().key("name").string(h.name).key("score").number(h.score());
    reply.key("matches").beginArray();
    for (const auto& m : h.lines)
      reply.beginObject().key("line").number(m.line).key("text").string(m.text).endObject();
    reply.endArray().endObject();
  }
  reply.endArray();
  std::move(reply).send(w);
}

void HandleTags(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  JsonReply reply(kIndexReply);
  reply.beginArray();
  for (const auto& t : index.Tags())
    reply.beginObject().key("tag").string(t.tag).key("count").number(t.count).endObject();
  reply.endArray();
  std::move(reply).send(w);
}

void HandleLinks(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  // The document is named by the last element of the path alone, and a name that is not a
  // document's is refused before the index is asked.
  const std::string name = base::BaseName(r.path);
  if (!storage::IsDocumentName(name)) return sendError(w, 400, "filename must end with .md");
  const auto links = index.LinksOf(name);
  JsonReply reply(kIndexReply);
  reply.beginObject().key("outgoing");
  AppendNames(reply, links.outgoing);
  reply.key("incoming");
  AppendNames(reply, links.incoming);
  reply.endObject();
  std::move(reply).send(w);
}

}  // namespace api
