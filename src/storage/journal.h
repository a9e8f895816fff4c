// The save journal: before a document is rewritten in place, its whole new content goes to an
// entry of its own in the store's hidden folder, so that a save cut short by a crash can be
// finished at the next start.
//
// One entry per document name, a file "<hash of the name>.jnl" in the journal directory. Its
// bytes: the magic "inkpotJ1", the name's length (4 bytes) and the content's length (8 bytes,
// both little-endian), an XXH3-64 checksum over those lengths, the name and the content
// (8 bytes), then the name and the content. An entry whose size or checksum does not match was
// cut short while it was written, before the document was touched, and counts as absent.
//
// The entry's file stays from one save of the document to the next (a small one, marked
// finished by zeroing its magic; a large one emptied), so that a save usually overwrites it in
// place. Bytes after the entry's content are the tail of an earlier, longer one.
//
// Whoever writes or replays an entry holds an exclusive open-file-description lock on it, so
// a second process never takes a live entry for a torn one; writers take the document's lock
// first, then the entry's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "storage/fs.h"

namespace storage {

struct JournalRecord {
  std::string name;
  std::string content;
};

// A change of several documents as one unit: its writes (names as they are once the rename is
// done) and at most one rename (from, to), applied rename first.
struct BatchEntry {
  std::vector<JournalRecord> writes;
  std::optional<std::pair<std::string, std::string>> rename;
};

// A batch's entry is a file of its own, "<unique stem>.jbt", removed (durably) once the batch
// is done. Its bytes: the magic "inkpotB1", the body's length (8 bytes, little-endian), an
// XXH3-64 checksum of the body (8 bytes), then the body: the number of writes (4 bytes), each
// write's name length (4) and content length (8) followed by the name and the content, a byte
// that says whether a rename follows, and then the two names' lengths (4 each) and the names.
// An entry shorter than its length, or whose checksum fails, was cut short before any document
// was touched and counts as absent.
std::string EncodeBatchEntry(const BatchEntry& entry);
// Fails with kind kNotFound for an empty file, kInvalid when it is torn or not an entry.
base::Result<BatchEntry> ReadBatchEntry(int fd);
inline constexpr std::string_view kBatchSuffix = ".jbt";

// The entry's file name for a document name; never ends in ".md".
std::string JournalEntryName(std::string_view documentName);

// The entry's bytes before the content: magic, lengths, checksum and name.
std::string EncodeJournalHead(std::string_view name, std::string_view content);

// Reads and checks a whole entry from fd (from offset 0). Fails with kind kNotFound for an
// empty or finished entry, and kInvalid when it is torn or not an entry at all.
base::Result<JournalRecord> ReadJournalEntry(int fd);

// The file names in dir that end in suffix (".jnl" for entries, kBatchSuffix for batches),
// sorted; empty when dir is
// missing or cannot be read (nothing to replay then).
std::vector<std::string> ListJournalFiles(const FileSystem& fs, const std::string& dir,
                                          std::string_view suffix);

}  // namespace storage
