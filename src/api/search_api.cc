#include "api/search_api.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "api/server.h"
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
  std::string typed(value->raw);
  std::replace(typed.begin(), typed.end(), '+', ' ');
  return typed;
}

void AppendNames(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, names[i], base::JsonEscape::kHtmlSafe);
  }
  out += ']';
}

void SendJson(http::ReplyWriter& w, std::string&& body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.writeOwned(std::move(body));
}

}  // namespace

void HandleSearch(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  const auto q = QueryParam(r.rawQuery, "q");
  const auto query = q ? docindex::ParseSearch(*q) : docindex::Query{};
  if (query.empty()) return sendError(w, 400, "q is required");
  size_t limit = kDefaultLimit;
  if (const auto l = QueryParam(r.rawQuery, "limit")) {
    uint64_t v = 0;
    const auto res = std::from_chars(l->data(), l->data() + l->size(), v);
    if (l->empty() || res.ec == std::errc::invalid_argument || res.ptr != l->data() + l->size() ||
        (res.ec == std::errc() && v == 0))
      return sendError(w, 400, "limit must be a whole number from 1 to 1000");
    // Above the cap (or too large to read): the cap.
    limit = res.ec == std::errc() ? std::min<uint64_t>(v, kMaxLimit) : kMaxLimit;
  }
  const auto hits = index.Search(query, limit);
  std::string body = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    if (i > 0) body += ',';
    body += "{\"name\":";
    base::AppendJsonString(body, h.name, base::JsonEscape::kHtmlSafe);
    body += ",\"score\":";
    body += std::to_string(h.score());
    body += ",\"matches\":[";
    for (size_t m = 0; m < h.lines.size(); ++m) {
      if (m > 0) body += ',';
      body += "{\"line\":";
      body += std::to_string(h.lines[m].line);
      body += ",\"text\":";
      base::AppendJsonString(body, h.lines[m].text, base::JsonEscape::kHtmlSafe);
      body += '}';
    }
    body += "]}";
  }
  body += ']';
  SendJson(w, std::move(body));
}

void HandleTags(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  std::string body = "[";
  bool first = true;
  for (const auto& t : index.Tags()) {
    if (!first) body += ',';
    first = false;
    body += "{\"tag\":";
    base::AppendJsonString(body, t.tag, base::JsonEscape::kHtmlSafe);
    body += ",\"count\":";
    body += std::to_string(t.count);
    body += '}';
  }
  body += ']';
  SendJson(w, std::move(body));
}

void HandleLinks(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  const std::string name = base::BaseName(r.path);
  if (!storage::IsDocumentName(name)) return sendError(w, 400, "filename must end with .md");
  const auto links = index.LinksOf(name);
  std::string body = "{\"outgoing\":";
  AppendNames(body, links.outgoing);
  body += ",\"incoming\":";
  AppendNames(body, links.incoming);
  body += '}';
  SendJson(w, std::move(body));
}

}  // namespace api
