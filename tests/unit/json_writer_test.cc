/*
 * Compares the writer's whole output with expected JSON, so a misplaced comma, colon or escape
 * fails the test. One test nests containers; the other sends the same key and value through both
 * escaping modes.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace {

TEST(JsonWriter, CommasAndColonsAtEveryDepth) {
  base::JsonWriter json(base::JsonEscape::kMinimal);
  json.beginObject().key("a").beginArray().number(1).beginObject().key("b").boolean(true);
  json.endObject().beginArray().endArray().number(-2).endArray();
  json.key("c").string("x").key("d").beginObject().endObject().key("n").null();
  // This value does not fit int64_t, so narrowing it to a signed number would show in the text.
  json.key("big").number(std::numeric_limits<uint64_t>::max()).endObject();
  EXPECT_EQ(json.text(),
            R"({"a":[1,{"b":true},[],-2],"c":"x","d":{},"n":null,"big":18446744073709551615})");

  base::JsonWriter list(base::JsonEscape::kMinimal, "data: ");
  list.beginArray().string("a").string("b").endArray().raw("\n");
  EXPECT_EQ(std::move(list).take(), "data: [\"a\",\"b\"]\n");
}

TEST(JsonWriter, EveryStringAndKeyTakesTheWritersEscaping) {
  const std::string text = "<a href=\"x\">&\xFF\n";
  base::JsonWriter minimal(base::JsonEscape::kMinimal);
  minimal.beginObject().key("<k>").string(text).endObject();
  EXPECT_EQ(minimal.text(), "{\"<k>\":\"<a href=\\\"x\\\">&\xFF\\n\"}");
  base::JsonWriter htmlSafe(base::JsonEscape::kHtmlSafe);
  htmlSafe.beginObject().key("<k>").string(text).endObject();
  EXPECT_EQ(htmlSafe.text(), R"({"\u003ck\u003e":"\u003ca href=\"x\"\u003e\u0026\ufffd\n"})");
}

}  // namespace
