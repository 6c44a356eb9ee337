#include <gtest/gtest.h>

#include <string_view>

#include "text/utf8.hpp"

namespace {

// The JSON reader and the lossy decoder walk text with the same sequence rule, so the
// boundaries of that rule are what both depend on.
TEST(Utf8SequenceLength, MeasuresWellFormedAndRejectsTheRest) {
  const struct {
    std::string_view bytes;
    std::size_t length;
  } cases[] = {
      {"a", 1},
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3},          // last code point before the surrogates
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},      // U+10FFFF
      {"\xE2\x82\xAC" "rest", 3},  // only the first sequence counts
      {"", 0},
      {"\x80", 0},                  // a lone continuation byte
      {"\xC0\xAF", 0},              // overlong
      {"\xE0\x9F\xBF", 0},          // overlong
      {"\xED\xA0\x80", 0},          // surrogate
      {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xE2\x82", 0},              // cut short
      {"\xF0\x90\x80", 0},          // cut short
      {"\xE2\x28\xA1", 0},          // broken by an ASCII byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_sequence_length(c.bytes), c.length) << testing::PrintToString(std::string(c.bytes));
  }
}

}  // namespace
