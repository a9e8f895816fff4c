// Versioned writes: the check a save or a delete runs under the document's exclusive lock,
// before anything is written. It evaluates the write's precondition against the current
// content (a failure has kind kConflict and leaves the document as it is) and keeps the
// content about to be replaced in the history.
#pragma once

#include <string_view>

#include "storage/document_name.h"
#include "storage/history.h"
#include "storage/storage.h"
#include "storage/version.h"

namespace storage {

// Options for store.SaveFile writing next over name, keeping versions in store.history()
// (none when it is null). Everything passed must outlive the save; outcome tells a refused
// precondition and the current tag.
SaveOptions VersionedSave(const Storage& store, const DocumentName& name, std::string_view next,
                          const WriteOptions& options, WriteOutcome& outcome);

// The same for store.DeleteFile.
DeleteOptions VersionedDelete(const Storage& store, const DocumentName& name,
                              const WriteOptions& options, WriteOutcome& outcome);

// The same check for one document of a batch (BatchOptions::check and checkRenamed), under the
// batch's lock: next is the content it gets, or null for a document that is only renamed,
// whose precondition is tested but of which no version is kept.
base::Result<void> CheckBatchDocument(const Storage& store, const DocumentName& name,
                                      const CurrentDocument& doc, const std::string_view* next,
                                      const WriteOptions& options, WriteOutcome& outcome);

}  // namespace storage
