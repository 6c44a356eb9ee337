#include <gtest/gtest.h>

#include "framework/json.hpp"

using framework::strict_parse;

TEST(StrictParse, AcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {R"({"a":1,"a":2})", false},                 // repeated member
      {R"({"x":{"k":1,"k":1}})", false},           // repeated member, nested
      {R"([{"k":1},{"k":1}])", true},              // same name in sibling objects
      {"{\"a\":\"\xff\"}", false},                 // invalid UTF-8
      {R"({"a":1} x)", false},                     // trailing garbage
      {R"({"a":1}   )", true},
      {"", false},
      {"nul", false},
      {R"("\ud800")", false},                      // lone surrogate escape
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_parse(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(StrictParse, BoundsNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(strict_parse(deep).has_value());
  std::string shallow(100, '[');
  shallow += std::string(100, ']');
  EXPECT_TRUE(strict_parse(shallow).has_value());
}

TEST(StrictParse, KeepsValues) {
  auto v = strict_parse(R"({"n":-3,"u":18446744073709551615,"f":1.5,"s":"é"})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["n"].get<int>(), -3);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ((*v)["s"].get<std::string>(), "é");
}
