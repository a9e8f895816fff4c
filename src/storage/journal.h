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
// An entry is written under another name ("<hash>.new"), synced, and renamed into place, so a
// visible entry is always whole; the checksum still guards against damage. Both happen under
// the document's exclusive lock, so a process that finds an entry while it holds that lock
// knows that the save it belongs to has ended without finishing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace storage {

struct JournalRecord {
  std::string name;
  std::string content;
};

// The entry's file name for a document name, and the name it is written under before it
// takes its place; neither ends in ".md".
std::string JournalEntryName(std::string_view documentName);
std::string JournalDraftName(std::string_view documentName);

// The entry's bytes before the content: magic, lengths, checksum and name.
std::string EncodeJournalHead(std::string_view name, std::string_view content);

// Reads and checks a whole entry from fd (from offset 0). Fails with kind kInvalid when the
// entry is torn or not an entry at all.
base::Result<JournalRecord> ReadJournalEntry(int fd);

// The file names in dir that end in suffix (".jnl" for entries, ".new" for drafts), sorted;
// empty when dir is missing.
std::vector<std::string> ListJournalFiles(const std::string& dir, std::string_view suffix);

}  // namespace storage
