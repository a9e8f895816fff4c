// Versions of a document: the entity tag of its exact bytes, and the conditions a write may
// carry (tag lists the caller has parsed) checked against the current bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/entity_tag.h"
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
  // The write proceeds only when the document exists and its tag is in this list (strong
  // comparison; "*": any tag).
  std::optional<base::EntityTagList> ifMatch;
  // The write proceeds only when the document is missing, or its tag is not in this list
  // (weak comparison; "*": every tag).
  std::optional<base::EntityTagList> ifNoneMatch;

  bool empty() const { return !ifMatch && !ifNoneMatch; }
};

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
};

// Evaluates the condition against the current tag (nullopt: the document is missing).
// If-Match is decided first, as RFC 9110 orders them.
Check Evaluate(const Precondition& pre, const std::optional<std::string>& currentTag);

}  // namespace storage
