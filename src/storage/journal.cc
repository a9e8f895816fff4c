/*
 * Encodes and decodes the two kinds of journal entry: one document's (a head, then the content the
 * caller writes after it) and a batch's. The readers report kNotFound where nothing is pending and
 * kInvalid, through Torn, for bytes that fail a check. Lengths from the file are compared with the
 * bytes at hand before they are used to cut anything out, and checksums are verified before a
 * record is built. Nothing here locks or writes a file.
 */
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

// Covering the lengths fixes where the name ends: without them "ab" + "c" and "a" + "bc" would
// give the same sum.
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

// Two 64-bit halves, high first, each from its top four bits down: 32 hex digits whatever the
// name's length or characters. Changing the order would leave existing entries unfound under their
// document's name.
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

// The content is only hashed here. With a 5-byte name the head is 28 + 5 = 33 bytes, so the
// content belongs at offset 33.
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
  // A zeroed magic means finished whatever follows it; an all-zero file gives npos, which also
  // passes. This has to come before the magic check, which would call such an entry torn.
  if (data.size() >= 8 && data.find_first_not_of('\0', 0) >= 8)
    return base::Error(base::ErrorKind::kNotFound, "finished journal entry");
  if (data.size() < kHeadSize || std::string_view(data).substr(0, 8) != kMagic)
    return Torn("no header");
  // The lengths are compared with what remains rather than added up, since a sum could wrap. In a
  // 40-byte file 12 bytes follow the head, so a 5-byte name leaves at most 7 for the content.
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
  // Copied before data is changed below, because name and content are views into it.
  record.name = std::string(name);
  // The content is the tail of the buffer: move it rather than copy a large document twice.
  data.resize(kHeadSize + nameLen + contentLen);
  data.erase(0, kHeadSize + nameLen);
  record.content = std::move(data);
  return record;
}

namespace {

constexpr std::string_view kBatchMagic = "inkpotB1";
constexpr size_t kBatchHeadSize = 8 + 8 + 8;

// Reads the body's fields in order; any read past its end marks it torn.
class BodyReader {
 public:
  // The body is not copied and must outlive the reader. Once a read fails ok_ stays false, so a
  // caller can read several fields and check once at the end.
  explicit BodyReader(std::string_view body) : rest_(body) {}
  uint64_t number(int bytes) {
    const auto n = static_cast<size_t>(bytes);
    if (rest_.size() < n) {
      ok_ = false;
      return 0;
    }
    const uint64_t v = GetLe(rest_.data(), bytes);
    rest_.remove_prefix(n);
    return v;
  }
  std::string bytes(uint64_t n) {
    if (rest_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }
  bool ok() const { return ok_; }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

std::string EncodeBatchEntry(const BatchEntry& entry) {
  std::string body;
  // The exact body size: one write with a 4-byte name and 10 bytes of content, and no rename,
  // gives 5 + 12 + 14 = 31.
  size_t size = 4 + 1;
  for (const auto& w : entry.writes) size += 12 + w.name.size() + w.content.size();
  if (entry.rename) size += 8 + entry.rename->first.size() + entry.rename->second.size();
  body.reserve(size);
  PutLe(body, entry.writes.size(), 4);
  for (const auto& w : entry.writes) {
    PutLe(body, w.name.size(), 4);
    PutLe(body, w.content.size(), 8);
    body += w.name;
    body += w.content;
  }
  body.push_back(entry.rename ? 1 : 0);
  if (entry.rename) {
    PutLe(body, entry.rename->first.size(), 4);
    PutLe(body, entry.rename->second.size(), 4);
    body += entry.rename->first;
    body += entry.rename->second;
  }
  std::string out(kBatchMagic);
  out.reserve(kBatchHeadSize + body.size());
  PutLe(out, body.size(), 8);
  PutLe(out, XXH3_64bits(body.data(), body.size()), 8);
  out += body;
  return out;
}

base::Result<BatchEntry> ReadBatchEntry(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error(base::ErrorKind::kIo, "fstat", errno);
  if (st.st_size == 0) return base::Error(base::ErrorKind::kNotFound, "empty journal entry");
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t used = 0;
  // Explicit offsets make the read start at 0 wherever the descriptor stands. If the file shrank
  // since fstat, the loop ends early and the checks below judge the bytes that were read.
  while (used < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(base::ErrorKind::kIo, "read", errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  if (data.size() < kBatchHeadSize || std::string_view(data).substr(0, 8) != kBatchMagic)
    return Torn("no header");
  const uint64_t bodyLen = GetLe(data.data() + 8, 8);
  // An exact match, unlike in ReadJournalEntry: no tail of an earlier entry is accepted after a
  // batch.
  if (bodyLen != data.size() - kBatchHeadSize) return Torn("length mismatch");
  const std::string_view body = std::string_view(data).substr(kBatchHeadSize);
  if (XXH3_64bits(body.data(), body.size()) != GetLe(data.data() + 16, 8))
    return Torn("checksum mismatch");
  BodyReader in(body);
  BatchEntry entry;
  const uint64_t count = in.number(4);
  // Stopping at the first failed read keeps a wrong count from running on; the partly read record
  // is thrown away by the final check.
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    const uint64_t nameLen = in.number(4);
    const uint64_t contentLen = in.number(8);
    JournalRecord record;
    record.name = in.bytes(nameLen);
    record.content = in.bytes(contentLen);
    entry.writes.push_back(std::move(record));
  }
  if (in.number(1) == 1) {
    const uint64_t fromLen = in.number(4);
    const uint64_t toLen = in.number(4);
    std::string from = in.bytes(fromLen);
    std::string to = in.bytes(toLen);
    entry.rename.emplace(std::move(from), std::move(to));
  }
  // Leftover bytes are refused as well as missing ones, so a rename flag other than 1 with names
  // behind it fails here.
  if (!in.ok() || !in.done()) return Torn("malformed body");
  return entry;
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
