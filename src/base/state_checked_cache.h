// Entries by path, each used only while a stat of its file still shows the state the entry
// was made from (see file_state.h), bounded in count and in bytes. Not thread-safe: meant to
// be one per thread, so that lookups take no lock.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/file_state.h"

namespace base {

// Entry has a member `struct stat st`: the state its content was read in.
template <class Entry>
class StateCheckedCache {
 public:
  struct Limits {
    size_t maxTotalBytes;
    size_t maxEntries;
  };
  explicit StateCheckedCache(Limits limits) : limits_(limits) {}

  // The entry under path when statNow(path, entry, st) fills st and it shows the entry's
  // state; nullptr otherwise, having dropped a stale entry. statNow returns false when the
  // file cannot be stat'ed (gone, say).
  template <class StatNow>
  std::shared_ptr<const Entry> lookup(std::string_view path, StatNow&& statNow) {
    if (entries_.empty()) return nullptr;
    const auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    struct stat st {};
    if (!statNow(path, *it->second.entry, st) || !SameFileState(st, it->second.entry->st)) {
      erase(it);
      return nullptr;
    }
    return it->second.entry;
  }

  // Keeps entry (of the given size in bytes) under path in place of any earlier one, making
  // room first.
  void insert(std::string_view path, std::shared_ptr<const Entry> entry, size_t bytes) {
    if (const auto old = entries_.find(path); old != entries_.end()) erase(old);
    makeRoom(bytes);
    bytes_ += bytes;
    entries_.emplace(std::string(path), Slot{std::move(entry), bytes});
  }

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    size_t bytes;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Slot, Hash, std::equal_to<>>;

  void erase(typename Map::iterator it) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }

  // Drops entries in the table's order, not by age: the budget is far above what a site
  // serves often, and bounding memory is what matters when it is reached.
  void makeRoom(size_t bytes) {
    while (!entries_.empty() &&
           (bytes_ + bytes > limits_.maxTotalBytes || entries_.size() >= limits_.maxEntries))
      erase(entries_.begin());
  }

  Limits limits_;
  Map entries_;
  size_t bytes_ = 0;
};

}  // namespace base
