/*
 * Weighs a request's conditional fields against a resource's entity tag and modification time, to
 * decide whether the request proceeds and whether its Range counts. Field text goes through one
 * scanner for tag lists or through the date parser, and the result becomes a three-valued
 * condition that keeps "nothing to decide" apart from "false". The evaluators pick their outcome
 * from these values. No state is kept between calls; the text is passed as views into the
 * request's headers or a caller's string, which must outlive them.
 */
#include "http/conditional.h"

#include <string>

#include "base/ascii.h"
#include "base/dates.h"

namespace http {
namespace {

using Field = boost::beast::http::field;

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

bool isUnset(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

std::string_view fieldValue(const Request& r, Field name) {
  if (r.headers == nullptr) return {};
  const auto it = r.headers->find(name);
  if (it == r.headers->end()) return {};
  return {it->value().data(), it->value().size()};
}

// Every line of a list field as one value: the first line as it is (the usual case, no
// copy), several joined by "," into joined.
std::string_view fieldList(const Request& r, Field name, std::string& joined) {
  if (r.headers == nullptr) return {};
  auto it = r.headers->find(name);
  const auto end = r.headers->end();
  if (it == end) return {};
  const std::string_view first = it->value();
  const std::string_view fieldName = boost::beast::http::to_string(name);
  bool several = false;
  for (++it; it != end; ++it) {
    // The walk covers every field after the first match, so lines with other names have to be
    // skipped.
    if (!base::EqualsIgnoreCase(it->name_string(), fieldName)) continue;
    if (!several) joined.assign(first);
    several = true;
    joined += ',';
    joined.append(it->value());
  }
  // The view points into joined or into the headers, so the caller keeps both alive while using
  // it.
  return several ? std::string_view(joined) : first;
}

// Calls visit with each entity tag of the list up to its first malformed element, until it
// returns true. Returns whether the list holds "*" there.
template <typename Visit>
bool scanTagList(std::string_view list, Visit visit) {
  while (true) {
    list = base::TrimOws(list);
    if (list.empty()) return false;
    // Commas are dropped one by one, so empty elements as in "a",,"b" do no harm.
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    const size_t n = EntityTagLength(list);
    if (n == 0) return false;
    // Stopping early also returns false; the visitor records its own match, which is why
    // listMatches combines both results.
    if (visit(list.substr(0, n))) return false;
    list.remove_prefix(n);
  }
}

bool listMatches(std::string_view list, std::string_view etag, base::TagComparison how) {
  bool matched = false;
  const bool any = scanTagList(list, [&](std::string_view tag) {
    matched = base::EntityTagsMatch(tag, etag, how);
    return matched;
  });
  return any || matched;
}

std::optional<base::EntityTagList> tagList(const Request& r, Field name) {
  std::string joined;
  const std::string_view value = fieldList(r, name, joined);
  if (value.empty()) return std::nullopt;
  return ParseEntityTagList(value);
}

// kNone means the field decides nothing, which lets the evaluator fall back to the matching date
// field.
enum class Cond { kNone, kTrue, kFalse };

// Whether the field's list names etag; kNone when the field is absent or empty.
Cond checkTagList(const Request& r, Field name, std::string_view etag, base::TagComparison how) {
  std::string joined;
  const std::string_view value = fieldList(r, name, joined);
  // A value of just "," is not empty: it names no tag and gives kFalse, not kNone.
  if (value.empty()) return Cond::kNone;
  return listMatches(value, etag, how) ? Cond::kTrue : Cond::kFalse;
}

// Whether the resource was modified after the field's date; kNone without a date to compare.
Cond modifiedSince(const Request& r, Field name, const timespec& modtime) {
  const std::string_view v = fieldValue(r, name);
  if (v.empty() || isUnset(modtime)) return Cond::kNone;
  const auto date = base::ParseHttpDate(v);
  if (!date) return Cond::kNone;
  // Only whole seconds are compared, as HTTP dates carry no fraction: a file changed at 100.9 s is
  // unmodified since 100.
  return modtime.tv_sec <= *date ? Cond::kFalse : Cond::kTrue;
}

Cond negate(Cond c) {
  // An absent or unreadable date must stay undecided; flipping it would fail or pass a request
  // without grounds.
  if (c == Cond::kNone) return c;
  return c == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

}  // namespace

// For W/"a" the opening quote is at 2 and the closing one at 4, so the length is 5; "" gives 2.
size_t EntityTagLength(std::string_view s) {
  const size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return 0;
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Spaces and control characters end the attempt. A backslash is an ordinary character here and
    // does not escape a quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
  }
  return 0;
}

base::EntityTagList ParseEntityTagList(std::string_view value) {
  base::EntityTagList list;
  list.any = scanTagList(value, [&](std::string_view tag) {
    list.tags.emplace_back(tag);
    return false;
  });
  return list;
}

std::optional<base::EntityTagList> IfMatchList(const Request& r) {
  return tagList(r, Field::if_match);
}

std::optional<base::EntityTagList> IfNoneMatchList(const Request& r) {
  return tagList(r, Field::if_none_match);
}

Precondition EvaluatePreconditions(const Request& r, std::string_view etag,
                                   const timespec& modtime) {
  Cond c = checkTagList(r, Field::if_match, etag, base::TagComparison::kStrong);
  // Negated because the field asks for the opposite: modified at 200 with a date of 100 gives
  // kTrue, hence kFalse and a failed precondition.
  if (c == Cond::kNone) c = negate(modifiedSince(r, Field::if_unmodified_since, modtime));
  if (c == Cond::kFalse) return Precondition::kFailed;
  switch (checkTagList(r, Field::if_none_match, etag, base::TagComparison::kWeak)) {
    case Cond::kTrue:  // a listed tag matched: the condition is false
      return isGetOrHead(r) ? Precondition::kNotModified : Precondition::kFailed;
    case Cond::kNone:
      if (isGetOrHead(r) && modifiedSince(r, Field::if_modified_since, modtime) == Cond::kFalse)
        return Precondition::kNotModified;
      break;
    // Tags were sent and none matched, so If-Modified-Since is not consulted.
    case Cond::kFalse:
      break;
  }
  return Precondition::kProceed;
}

bool NotModifiedSince(const Request& r, const timespec& modtime) {
  return isGetOrHead(r) && modifiedSince(r, Field::if_modified_since, modtime) == Cond::kFalse;
}

bool RangeAllowed(const Request& r, std::string_view etag, const timespec& modtime) {
  if (!isGetOrHead(r)) return true;
  const std::string_view v = fieldValue(r, Field::if_range);
  if (v.empty()) return true;
  const std::string_view trimmed = base::TrimOws(v);
  // A value that starts with a tag is settled by that tag alone and never read as a date.
  if (const size_t n = EntityTagLength(trimmed); n != 0)
    return base::EntityTagsMatch(trimmed.substr(0, n), etag, base::TagComparison::kStrong);
  if (isUnset(modtime)) return false;
  const auto date = base::ParseHttpDate(v);
  // Equality, not the "no later than" of modifiedSince: modified at 200 with a date of 300 refuses
  // the range.
  return date && *date == modtime.tv_sec;
}

}  // namespace http
