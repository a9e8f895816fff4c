/*
 * Gives each distinct tag key a number, its index in entries_, and counts the documents under it.
 * Entries are never removed, even at count zero, so numbers held in DocTags stay valid. Add raises
 * the counts of a document's tags and their parents, and Remove lowers the same ones.
 */
#include "index/tag_table.h"

#include <algorithm>

#include "index/tags.h"

namespace docindex {

uint32_t TagTable::intern(std::string_view spelling) {
  std::string key = TagKey(spelling);
  const auto [it, fresh] = ids_.try_emplace(std::move(key), static_cast<uint32_t>(entries_.size()));
  if (fresh) entries_.push_back(Entry{it->first, std::string(spelling), 0});
  // The reference is taken only after push_back, which may move the entries.
  Entry& e = entries_[it->second];
  // A tag nobody has any more takes the spelling of the next document that has it.
  if (e.count == 0) e.spelling = spelling;
  return it->second;
}

TagTable::DocTags TagTable::Add(const std::vector<std::string>& tags) {
  DocTags d;
  for (const auto& tag : tags) {
    const uint32_t own = intern(tag);
    if (std::find(d.own.begin(), d.own.end(), own) == d.own.end()) d.own.push_back(own);
    for (const std::string_view t : TagWithParents(tag)) {
      const uint32_t id = t.size() == tag.size() ? own : intern(t);
      // A document counts once per tag: with "a/b" and "a/c" it adds one to "a", not two.
      if (std::find(d.withParents.begin(), d.withParents.end(), id) != d.withParents.end())
        continue;
      d.withParents.push_back(id);
      ++entries_[id].count;
    }
  }
  std::sort(d.withParents.begin(), d.withParents.end());
  d.own.shrink_to_fit();
  d.withParents.shrink_to_fit();
  return d;
}

void TagTable::Remove(const DocTags& doc) {
  // Needs what Add returned, once per Add: count is unsigned and would wrap below zero.
  for (const uint32_t id : doc.withParents) --entries_[id].count;
}

std::optional<uint32_t> TagTable::Find(std::string_view key) const {
  const auto it = ids_.find(std::string(key));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::vector<TagCount> TagTable::Counts() const {
  std::vector<const Entry*> live;
  for (const Entry& e : entries_)
    if (e.count > 0) live.push_back(&e);
  std::sort(live.begin(), live.end(),
            [](const Entry* a, const Entry* b) { return a->key < b->key; });
  std::vector<TagCount> out;
  out.reserve(live.size());
  for (const Entry* e : live) out.push_back(TagCount{e->spelling, e->count});
  return out;
}

size_t TagTable::MemoryBytes() const {
  // An estimate: the key's text is counted twice, being held in both the entry and the map.
  size_t bytes = entries_.capacity() * sizeof(Entry) +
                 ids_.size() * (sizeof(std::string) + sizeof(uint32_t) + 2 * sizeof(void*)) +
                 ids_.bucket_count() * sizeof(void*);
  for (const Entry& e : entries_) bytes += 2 * e.key.capacity() + e.spelling.capacity();
  return bytes;
}

}  // namespace docindex
