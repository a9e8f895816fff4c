// Lets this process's saves and deletes of a document go before its later readers of it.
//
// The file locks alone do not: a waiting exclusive lock lets new shared ones through, so
// readers that follow each other closely (clients polling a large document, each holding the
// shared lock for its copy) could hold a save off for ever. A writer announces itself here
// before it asks for the file lock and leaves when it is done; a reader waits for the writers
// announced when it looked, and only then asks for its shared lock. Nobody waits here while
// holding a file lock, so this adds no lock-order cycle; and a reader waits only for writers
// that came before it, so a stream of saves cannot hold a reader off either.
//
// So a writer must not read a document through the store while it is announced: a reader in
// its own slot would wait for it.
//
// Documents share a fixed number of slots by the hash of their name: a reader may also wait
// for a save of another document in its slot, which is as short as any save.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace storage {

class WritersFirst {
  struct Slot {
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> finished{0};
  };

 public:
  // Held by a save or delete until it has let go of the document's file lock.
  class Announcement {
   public:
    explicit Announcement(Slot& slot) : slot_(slot) {
      slot_.started.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Announcement() {
      slot_.finished.fetch_add(1, std::memory_order_acq_rel);
      slot_.finished.notify_all();
    }
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

   private:
    Slot& slot_;
  };

  // The same for several names at once (a batch's documents).
  class Announcements {
   public:
    Announcements(WritersFirst& writers, const std::vector<std::string_view>& names) {
      for (const auto name : names) slots_.push_back(&writers.slotOf(name));
      for (Slot* s : slots_) s->started.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Announcements() {
      for (Slot* s : slots_) {
        s->finished.fetch_add(1, std::memory_order_acq_rel);
        s->finished.notify_all();
      }
    }
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;

   private:
    std::vector<Slot*> slots_;
  };

  [[nodiscard]] Announcement announce(std::string_view name) { return Announcement(slotOf(name)); }

  // Whether a writer of name's slot has announced itself and not left yet. Never blocks.
  bool writerAnnounced(std::string_view name) const {
    const Slot& s = slotOf(name);
    return s.finished.load(std::memory_order_acquire) != s.started.load(std::memory_order_acquire);
  }

  // Blocks until as many writers of name's slot have left as had announced themselves when it
  // was called.
  void waitForAnnouncedWriters(std::string_view name) const {
    const Slot& s = slotOf(name);
    const uint32_t target = s.started.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t done = s.finished.load(std::memory_order_acquire);
      // The counters wrap: compared by distance.
      if (static_cast<int32_t>(done - target) >= 0) return;
      s.finished.wait(done, std::memory_order_acquire);
    }
  }

 private:
  static constexpr size_t kSlots = 256;

  Slot& slotOf(std::string_view name) { return slots_[Index(name)]; }
  const Slot& slotOf(std::string_view name) const { return slots_[Index(name)]; }
  static size_t Index(std::string_view name) {
    return std::hash<std::string_view>()(name) % kSlots;
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace storage
