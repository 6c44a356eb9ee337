/*
 * Tests strict_parse, a JSON reader that refuses repeated member names, invalid UTF-8, lone
 * surrogates, bad escapes and numbers, text after the value and nesting past a depth bound. For
 * documents it accepts, the values must equal what Json::parse gives, including whether each
 * number is read as signed, unsigned or float. strict_sax_parse is checked through a Recorder
 * consumer that logs each event it is handed, in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "framework/json.hpp"

using framework::Json;
using framework::strict_parse;

namespace {

// Builds the string from an explicit length so that embedded NUL bytes are kept; a plain const
// char* would end at the first NUL.
std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

}  // namespace

// Each case gives the text and whether strict_parse returns a value; the failure message prints
// the text through gtest so control and high bytes can be read.
TEST(StrictParse, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {R"({"a":1,"a":2})", false},                 // repeated member
      {R"({"x":{"k":1,"k":1}})", false},           // repeated member, nested
      {R"([{"k":1},{"k":1}])", true},              // same name in sibling objects
      {R"({"a":1,"\u0061":2})", false},            // repeated once unescaped
      {"{\"a\":\"\xff\"}", false},                 // invalid UTF-8
      {"\"\xc0\xaf\"", false},                     // overlong form
      {"\"\xed\xa0\x80\"", false},                 // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", false},             // above U+10FFFF
      {"\"\xe2\x98\"", false},                     // cut short before the quote
      {"\"\xe2\x98\x83\xf0\x9f\x98\x80\"", true},  // snowman and emoji
      {R"({"a":1} x)", false},                     // trailing garbage
      {R"({"a":1}   )", true},
      {" \t\r\n[1]\n", true},
      {"\f[1]", false},  // not JSON whitespace
      {"[1]\v", false},
      {"", false},
      {"   ", false},
      {"nul", false},
      {"nulll", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"'a'", false},
      {R"("\ud800")", false},  // lone surrogate escape
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {R"("\ud83d\ude00")", true},  // escaped pair
      {R"("\x41")", false},
      {R"("\u00e9\/\b\f\n\r\t\"\\")", true},
      {R"("\u12")", false},
      {"\"a\tb\"", false},  // raw control character
      {"\"a\x7f\"", true},
      {"\"abc", false},
      {"01", false},
      {"-", false},
      {"-01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"1e400", false},  // overflows a double
      {"-1e400", false},
      {"1e-400", true},  // underflows to zero
      {"NaN", false},
      {"Infinity", false},
      {"\xEF\xBB\xBF{}", true},  // a leading byte-order mark
      {"{}\xEF\xBB\xBF", false},
      // The value ends where the text ends, not at a NUL.
      {bytes("{\"a\":1}\0junk", 12), false},
      {bytes("{\"a\":1}\0", 8), false},
      {bytes("[1]\n\0", 5), false},
      {bytes("\0{}", 3), false},
      {bytes("\"a\0b\"", 5), false},
      {bytes("[\"\\u0000\"]", 10), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_parse(c.text).has_value(), c.ok) << testing::PrintToString(c.text);
  }
}

// The default bound admits 128 nested arrays and refuses 129, and objects count toward the same
// depth. The second argument replaces the bound: "[[1]]" has depth 2, so it passes with 2 and
// fails with 1.
TEST(StrictParse, BoundsNesting) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(strict_parse(deep).has_value());
  std::string limit(128, '[');
  limit += std::string(128, ']');
  EXPECT_TRUE(strict_parse(limit).has_value());
  std::string objects;
  // Each "{\"a\":" opens one level, giving 129 nested objects around the 1.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(129, '}');
  EXPECT_FALSE(strict_parse(objects).has_value());
  EXPECT_TRUE(strict_parse("[[1]]", 2).has_value());
  EXPECT_FALSE(strict_parse("[[1]]", 1).has_value());
}

// Checks how numbers are typed: -3 is signed, the largest uint64 is unsigned, one past it falls
// back to a float, INT64_MIN stays a signed integer and -0 stays an integer.
TEST(StrictParse, KeepsValues) {
  auto v = strict_parse(R"({"n":-3,"u":18446744073709551615,"f":1.5,"s":"é","z":-0,"big":18446744073709551616,
                            "min":-9223372036854775808,"e":"\u00e9\ud83d\ude00\u0000x","k":[true,false,null]})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["n"].get<int>(), -3);
  EXPECT_TRUE((*v)["n"].is_number_integer() && !(*v)["n"].is_number_unsigned());
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ((*v)["s"].get<std::string>(), "é");
  EXPECT_TRUE((*v)["z"].is_number_integer());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_DOUBLE_EQ((*v)["big"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ((*v)["min"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ((*v)["e"].get<std::string>(), std::string("\xC3\xA9\xF0\x9F\x98\x80\0x", 8));
  EXPECT_EQ((*v)["k"], Json::parse("[true,false,null]"));
}

// The same documents as the library's own parser reads them, values and types alike.
TEST(StrictParse, AgreesWithTheLibraryOnValidDocuments) {
  // Json's equality treats an integer and a float of equal value as equal, so the dumps are
  // compared too; they differ when a number was read as the other type.
  const char* docs[] = {
      R"({"a":[1,-2,3.25,-0.0,1e3,1E-3,12345678901234567890],"b":{"":"","c d":"\u20ac"}})",
      R"([0,-0,1.0,2.5e+10,-7e-5,9007199254740993,-9223372036854775809])",
      R"("long string with \"escapes\" and a tab\t and unicode é 中文 😀")",
      R"([[],{},[{}],{"x":[]}])",
      "  true ",
      "false",
      "null",
      "0",
      "-1",
      "1.7976931348623157e308",
      "5e-324",
  };
  for (const char* doc : docs) {
    const auto ours = strict_parse(doc);
    ASSERT_TRUE(ours) << doc;
    const Json theirs = Json::parse(doc);
    EXPECT_EQ(*ours, theirs) << doc;
    EXPECT_EQ(ours->dump(), theirs.dump()) << doc;
  }
}

TEST(StrictParse, LongStringsKeepEveryByte) {
  // Runs longer than a word, with the special bytes at every offset of one.
  for (std::size_t pad = 0; pad < 9; ++pad) {
    // With pad running from 0 to 8, the escape, the multi-byte sequence and the bad bytes are
    // moved across every offset within an 8-byte word.
    const std::string head(pad, 'x');
    const std::string text = "\"" + head + "\\n" + head + "\xC3\xA9" + head + "\"";
    const auto v = strict_parse(text);
    ASSERT_TRUE(v) << pad;
    EXPECT_EQ(v->get<std::string>(), head + "\n" + head + "\xC3\xA9" + head);
    // A raw control byte and a stray high byte must still be refused wherever they fall.
    EXPECT_FALSE(strict_parse("\"" + head + "\x01" + head + "\"")) << pad;
    EXPECT_FALSE(strict_parse("\"" + head + "\xFF" + head + "\"")) << pad;
  }
  // A 1 MiB string checks that long values come through whole; get_ref compares the stored string
  // without copying it.
  const std::string big(1 << 20, 'a');
  const auto v = strict_parse("{\"s\":\"" + big + "\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["s"].get_ref<const std::string&>(), big);
}

namespace {

// Records what a consumer is told, in order.
class Recorder : public nlohmann::json_sax<Json> {
 public:
  // Holds one token per event, each followed by a space: the event's tag and then its value, such
  // as "u1 " for the unsigned 1 or "ka " for the key a.
  std::string log;
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("i", std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("u", std::to_string(v)); }
  // Logs the number's source text, so "1.5e0" appears as written and not as a reformatted double.
  bool number_float(number_float_t, const string_t& s) override { return add("f", s); }
  bool string(string_t& v) override { return add("s", v); }
  // binary and parse_error return false, which tells the parser to stop.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& k) override { return add("k", k); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Each recorded event returns true so that parsing continues.
  bool add(std::string_view event, std::string_view value = {}) {
    log.append(event).append(value) += ' ';
    return true;
  }
};

}  // namespace

// The SAX form passes the repeated key "a" to the consumer, as the two "ka" tokens show.
// Non-negative integers are reported as unsigned and negative ones as signed.
TEST(StrictSaxParse, ReportsEventsAndEndsAtTheLastByte) {
  Recorder r;
  ASSERT_TRUE(framework::strict_sax_parse(R"({"a":[1,-2,1.5e0,"x",null],"a":true})", r));
  EXPECT_EQ(r.log, "{ ka [ u1 i-2 f1.5e0 sx null ] ka true } ");
  Recorder trailing;
  // Five bytes with a NUL in the middle: the second {} after the NUL must make the parse fail,
  // because the value has to end at the last byte.
  EXPECT_FALSE(framework::strict_sax_parse(std::string_view("{}\0{}", 5), trailing));
}
