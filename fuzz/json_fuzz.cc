// base::DecodeJsonFields on the input as a request body, with the create request's fields and
// with the update request's one field.
//
// Checks: every decoded field is valid UTF-8; the order of the field names does not change
// what each field receives; a body that decodes with both fields also decodes with "content"
// alone, to the same content (a member that matches no field is never examined).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/text.h"
#include "fuzz/fuzz_support.h"

namespace {

void checkUtf8(const std::string& s, const char* field) {
  std::string_view rest = s;
  while (!rest.empty()) {
    const size_t n = base::Utf8SequenceLength(rest);
    if (n == 0 || n > rest.size()) {
      fuzz::Fail("field %s holds invalid UTF-8 at byte %zu", field, s.size() - rest.size());
    }
    rest.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  static constexpr std::array<std::string_view, 2> kCreate = {"content", "name"};
  std::array<std::string, 2> create;
  const bool created = base::DecodeJsonFields(body, kCreate, create);

  static constexpr std::array<std::string_view, 2> kSwapped = {"name", "content"};
  std::array<std::string, 2> swapped;
  if (base::DecodeJsonFields(body, kSwapped, swapped) != created) {
    fuzz::Fail("the order of the field names changed the outcome");
  }

  static constexpr std::array<std::string_view, 1> kUpdate = {"content"};
  std::array<std::string, 1> update;
  const bool updated = base::DecodeJsonFields(body, kUpdate, update);
  if (updated) checkUtf8(update[0], "content (alone)");

  if (!created) return 0;
  checkUtf8(create[0], "content");
  checkUtf8(create[1], "name");
  if (swapped[0] != create[1] || swapped[1] != create[0]) {
    fuzz::Fail("the order of the field names changed the values");
  }
  if (!updated) fuzz::Fail("decodes with content and name but not with content alone");
  if (update[0] != create[0]) fuzz::Fail("content differs when name is not a field");
  return 0;
}
