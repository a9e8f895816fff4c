#include "storage/journal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "storage/little_endian.h"

namespace storage {
namespace {

constexpr std::string_view kMagic = "inkpotJ1";
constexpr size_t kHeadSize = 8 + 4 + 8 + 8;

uint64_t Checksum(std::string_view lengths, std::string_view name, std::string_view content) {
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, lengths.data(), lengths.size());
  XXH3_64bits_update(state, name.data(), name.size());
  XXH3_64bits_update(state, content.data(), content.size());
  const uint64_t sum = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return sum;
}

base::Error Torn(std::string_view why) {
  return base::Error(base::ErrorKind::kInvalid, "torn journal entry: " + std::string(why));
}

}  // namespace

namespace {

std::string NameHash(std::string_view documentName) {
  const XXH128_hash_t h = XXH3_128bits(documentName.data(), documentName.size());
  std::string out;
  for (const uint64_t part : {h.high64, h.low64})
    for (int shift = 60; shift >= 0; shift -= 4)
      out.push_back(base::kLowerHexDigits[(part >> shift) & 0xF]);
  return out;
}

}  // namespace

std::string JournalEntryName(std::string_view documentName) {
  return NameHash(documentName) + ".jnl";
}

std::string EncodeJournalHead(std::string_view name, std::string_view content) {
  std::string lengths;
  PutLe(lengths, name.size(), 4);
  PutLe(lengths, content.size(), 8);
  std::string head(kMagic);
  head += lengths;
  PutLe(head, Checksum(lengths, name, content), 8);
  head += name;
  return head;
}

base::Result<JournalRecord> ReadJournalEntry(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error(base::ErrorKind::kIo, "fstat", errno);
  if (st.st_size == 0) return base::Error(base::ErrorKind::kNotFound, "empty journal entry");
  if (static_cast<uint64_t>(st.st_size) < 8) return Torn("short header");
  auto read = ReadAll(fd, "journal entry", static_cast<size_t>(st.st_size),
                      static_cast<size_t>(st.st_size));
  if (!read) return read.error();
  std::string data = std::move(read).value();
  if (data.size() >= 8 && data.find_first_not_of('\0', 0) >= 8)
    return base::Error(base::ErrorKind::kNotFound, "finished journal entry");
  if (data.size() < kHeadSize || std::string_view(data).substr(0, 8) != kMagic)
    return Torn("no header");
  const uint64_t nameLen = GetLe(data.data() + 8, 4);
  const uint64_t contentLen = GetLe(data.data() + 12, 8);
  const uint64_t sum = GetLe(data.data() + 20, 8);
  // An entry may be followed by the tail of a longer one written before it.
  if (nameLen > data.size() - kHeadSize || contentLen > data.size() - kHeadSize - nameLen)
    return Torn("length mismatch");
  const std::string_view all(data);
  const std::string_view name = all.substr(kHeadSize, nameLen);
  const std::string_view content = all.substr(kHeadSize + nameLen, contentLen);
  if (Checksum(all.substr(8, 12), name, content) != sum) return Torn("checksum mismatch");
  JournalRecord record;
  record.name = std::string(name);
  // The content is the tail of the buffer: move it rather than copy a large document twice.
  data.resize(kHeadSize + nameLen + contentLen);
  data.erase(0, kHeadSize + nameLen);
  record.content = std::move(data);
  return record;
}

std::vector<std::string> ListJournalFiles(const FileSystem& fs, const std::string& dir,
                                          std::string_view suffix) {
  std::vector<std::string> names;
  auto entries = fs.ListDir(dir);
  if (!entries) return names;
  for (auto& e : *entries)
    if (e.name.size() > suffix.size() && e.name.ends_with(suffix))
      names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace storage
