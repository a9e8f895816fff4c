// Entity tags as preconditions compare them: the list a precondition names and the two
// comparisons. Reading the header fields is the HTTP facility's (http/conditional.h); the
// store takes the parsed list, so it checks a write under its lock without knowing HTTP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class TagComparison {
  kStrong,  // neither tag weak, and equal
  kWeak,    // the parts after "W/" equal
};

// Whether two entity tags ("..." or W/"...") match. An empty tag (a resource without one)
// never matches.
inline bool EntityTagsMatch(std::string_view a, std::string_view b, TagComparison how) {
  if (a.empty() || b.empty()) return false;
  const bool aWeak = a.starts_with("W/");
  const bool bWeak = b.starts_with("W/");
  if (how == TagComparison::kStrong && (aWeak || bWeak)) return false;
  return a.substr(aWeak ? 2 : 0) == b.substr(bWeak ? 2 : 0);
}

// "*" or a list of entity tags, as sent in If-Match or If-None-Match.
struct EntityTagList {
  bool any = false;  // "*": every current tag matches
  std::vector<std::string> tags;

  bool matches(std::string_view etag, TagComparison how) const {
    if (any) return true;
    for (const std::string& t : tags)
      if (EntityTagsMatch(t, etag, how)) return true;
    return false;
  }
};

}  // namespace base
