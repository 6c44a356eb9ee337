#include <gtest/gtest.h>

#include <string_view>

#include "text/utf8.hpp"

namespace {

// The JSON reader and the lossy decoder walk text with the same sequence rule, so the
// boundaries of that rule are what both depend on.
TEST(Utf8SequenceLength, MeasuresWellFormedAndRejectsTheRest) {
  // code_point: what utf8_code_point reads there, where the sequence is well-formed.
  const struct {
    std::string_view bytes;
    std::size_t length;
    char32_t code_point;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},  // last code point before the surrogates
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},  // U+10FFFF
      {"\xE2\x82\xAC rest", 3, 0x20AC},   // only the first sequence counts
      {"", 0, 0},
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},      // cut short
      {"\xF0\x90\x80", 0, 0},  // cut short
      {"\xE2\x28\xA1", 0, 0},  // broken by an ASCII byte
  };
  for (const auto& c : cases) {
    const auto shown = testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(text::utf8_sequence_length(c.bytes), c.length) << shown;
    const auto read = text::utf8_code_point(c.bytes);
    ASSERT_EQ(read.has_value(), c.length > 0) << shown;
    if (read) {
      EXPECT_EQ(read->length, c.length) << shown;
      EXPECT_EQ(read->value, c.code_point) << shown;
    }
  }
}

}  // namespace
