/*
 * Checks the nesting limit of JsonCodec on raw bytes, first by the scan alone and then through the
 * record reader that must apply it. Texts are built by repeating brackets around the limit
 * constant, so the expected columns follow the limit if it changes.
 */
#include "platform/json_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// With depth 3 and square brackets this gives [[[0]]]; an empty inner text leaves the innermost
// container empty.
std::string nested(int depth, char open, char close, const std::string& inner = "0") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(JsonNesting, LimitCountsContainersNotBracketsInStrings) {
  // The error column is that of the first bracket too many. In the two-line case the object is
  // level one and a blank fills column 1, so the last opening bracket is level limit + 1 at column
  // limit + 1.
  const int limit = JsonCodec::kMaxNestingDepth;
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"arrays at the limit", nested(limit, '[', ']'), std::nullopt},
      {"arrays one deeper", nested(limit + 1, '[', ']'),
       "recursion limit exceeded at line 1 column " + std::to_string(limit + 1)},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\\\"[\"]", std::nullopt},
      {"escaped quote keeps the string open", "[\"\\\"{{{{\"]", std::nullopt},
      {"line and column of a later line", "{\"a\":\n " + nested(limit, '[', ']') + "}",
       "recursion limit exceeded at line 2 column " + std::to_string(limit + 1)},
      {"closing brackets alone never go below zero", std::string(500, ']') + nested(limit, '{', '}', ""),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonCodec::nesting_error(bytes_of(c.text)), c.error) << c.name;
}

TEST(JsonNesting, RecordReaderRefusesDeepDocumentsWithoutParsingThem) {
  const std::string_view members[] = {"version", "sha256"};
  const auto deep = bytes_of("{\"version\":\"1\",\"sha256\":\"x\",\"extra\":" + nested(100000, '[', ']') + "}");
  auto result = JsonCodec::read_text_record(deep, members);
  ASSERT_FALSE(result);
  // rfind from position 0 tests the prefix only, leaving the column open.
  EXPECT_EQ(result.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << result.error();

  // The unrequested member may nest within the limit and is left out of the result.
  const auto shallow = bytes_of("{\"version\":\"1\",\"sha256\":\"x\",\"extra\":" + nested(100, '[', ']') + "}");
  EXPECT_EQ(JsonCodec::read_text_record(shallow, members), (std::vector<std::string>{"1", "x"}));
}

}  // namespace
}  // namespace tavrin
