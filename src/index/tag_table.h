// The tags of many documents by number: each distinct tag (by TagKey) once, with its spelling
// and the number of documents that have it or a sub-tag of it. A document holds numbers, so a
// tag costs the index its text once, not once a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace docindex {

struct TagCount {
  std::string tag;   // the spelling of the first document counted since the tag had none
  size_t count = 0;  // documents with the tag or a sub-tag of it
};

class TagTable {
 public:
  struct DocTags {
    std::vector<uint32_t> own;          // the document's tags, in the order first written
    std::vector<uint32_t> withParents;  // and their parents, increasing
    bool empty() const { return own.empty(); }
  };

  // Counts a document's tags (ExtractTags) and gives their numbers.
  DocTags Add(const std::vector<std::string>& tags);
  // No longer counts a document's tags (what Add gave).
  void Remove(const DocTags& doc);

  // The number of the tag with this TagKey, when some document ever had it.
  std::optional<uint32_t> Find(std::string_view key) const;
  const std::string& Spelling(uint32_t id) const { return entries_[id].spelling; }
  // The tags some document has now, by TagKey.
  std::vector<TagCount> Counts() const;
  size_t MemoryBytes() const;

 private:
  struct Entry {
    std::string key;
    std::string spelling;
    size_t count = 0;
  };
  uint32_t intern(std::string_view spelling);

  std::vector<Entry> entries_;
  std::unordered_map<std::string, uint32_t> ids_;  // by key
};

}  // namespace docindex
