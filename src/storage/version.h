// Versions of a document as HTTP sees them: the entity tag of its exact bytes, and the
// conditions a write may carry (If-Match, If-None-Match) checked against the current bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace storage {

// The strong entity tag of exactly these bytes: a quotation mark, 32 lower-case hexadecimal
// digits of their XXH3-128 hash, a quotation mark. A function of the bytes alone, so any change
// (by this server or by another program, however quick and whatever the size) changes it.
std::string ContentTag(std::string_view bytes);
// The same tag from the two halves of an XXH3-128 hash computed elsewhere (in pieces).
std::string ContentTagOfHash(uint64_t high64, uint64_t low64);
// The same tag for the first size bytes of the file open at fd, read with pread (the file
// offset is left alone). Error: the error number of the read that failed.
base::Result<std::string> ContentTagOfFile(int fd, uint64_t size);

// What a write asks of the document's current state. Empty: no condition.
struct Precondition {
  // If-Match: the write proceeds only when the current tag is one of these (strong
  // comparison), or, with matchAny ("*"), when the document exists.
  bool hasIfMatch = false;
  bool matchAny = false;
  std::vector<std::string> matchTags;
  // If-None-Match: the write proceeds only when the document is missing ("*"), or when its
  // tag is none of these.
  bool hasIfNoneMatch = false;
  bool noneMatchAny = false;
  std::vector<std::string> noneMatchTags;

  bool empty() const { return !hasIfMatch && !hasIfNoneMatch; }
};

// Reads the two header values (pass nullopt for a header that was not sent). Elements that
// are not entity tags are ignored; a weak tag is kept and never matches strongly.
Precondition ParsePrecondition(std::optional<std::string_view> ifMatch,
                               std::optional<std::string_view> ifNoneMatch);

enum class Check {
  kPass,
  kChanged,  // If-Match failed
  kExists,   // If-None-Match failed
};

// What a save or a delete asks beyond the content.
struct WriteOptions {
  Precondition precondition;
  // The user chose this save over the version it replaces (a conflict): that version is kept
  // in the history whatever the retention tiers say.
  bool conflictChoice = false;
};

struct WriteOutcome {
  Check check = Check::kPass;  // anything but kPass: nothing was written
  // When the check failed: the document's current tag (nullopt: it is missing).
  std::optional<std::string> currentTag;
  // After a save: the tag of the content written.
  std::string newTag;
};

// Evaluates the condition against the current tag (nullopt: the document is missing).
// If-Match is decided first, as RFC 9110 orders them.
Check Evaluate(const Precondition& pre, const std::optional<std::string>& currentTag);

}  // namespace storage
