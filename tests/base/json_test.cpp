/*
 * Checks that both JSON parsers turn bad input into an error value instead of an exception, and
 * that the limits on size, depth and trailing text work as set. The failure table runs through
 * ParseJson and ParseOrderedJson alike; the later tests pin down where the limits begin to bite.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/support.h"

namespace lv {
namespace {

TEST(ParseJsonTest, EveryFailureIsAnErrorValue) {
  // The brackets balance, so the nesting alone must be refused; a parser that recursed for each
  // level could run out of stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string long_number = "1e" + std::string(5000, '9');
  struct Case {
    std::string text;
    JsonLimits limits;
  };
  const Case cases[] = {
      {"1e400", {}},
      {"-1e999", {}},
      {R"({"a":[0,{"b":1e309}]})", {}},
      {long_number, {}},
      {"{\"a\":\"\xff\"}", {}},
      {"{", {}},
      {"", {}},
      {"[] []", {}},
      {std::string("[1]\0[", 5), {}},
      {deep, {}},
      {"[[1]]", {.max_depth = 1}},
      {"[1, 2]", {.max_bytes = 5}},
      {R"({"a":"[[[{{{"})", {.max_depth = 0}},
      {"[1] x", {}},
  };
  for (const Case& c : cases) {
    // Starts as a success, so a parse that left it unassigned would fail the check below.
    Result<nlohmann::json> plain = nlohmann::json();
    ASSERT_NO_THROW(plain = ParseJson(c.text, c.limits)) << c.text.substr(0, 40);
    EXPECT_FALSE(plain.ok()) << c.text.substr(0, 40);
    Result<nlohmann::ordered_json> ordered = nlohmann::ordered_json();
    ASSERT_NO_THROW(ordered = ParseOrderedJson(c.text, c.limits)) << c.text.substr(0, 40);
    EXPECT_FALSE(ordered.ok()) << c.text.substr(0, 40);
    // The library's text quotes the token; a long one is cut.
    EXPECT_LE(plain.error().message().size(), 400u);
  }
}

TEST(ParseJsonTest, WithinTheLimits) {
  // The outer object is level 1, the array 2 and the inner object 3, exactly max_depth. The
  // numbers are the largest double and the smallest int64, and both must survive unchanged.
  ASSIGN_OR_FAIL(nlohmann::ordered_json doc,
                 ParseOrderedJson(R"({"z":[1,{"y":1.7976931348623157e308}],"a":-9223372036854775808})",
                                  {.max_bytes = 100, .max_depth = 3}));
  EXPECT_EQ(doc.begin().key(), "z");
  EXPECT_EQ(doc["a"].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(doc["z"][1]["y"].get<double>(), 1.7976931348623157e308);
}

TEST(ParseJsonTest, DepthCountsValuesNotBracketsInStrings) {
  EXPECT_OK(ParseJson(R"({"a":"[[[{{{"})", {.max_depth = 1}));
  EXPECT_OK(ParseJson(R"({"a":[1,{"b":[]}]})", {.max_depth = 4}));
  EXPECT_FALSE(ParseJson(R"({"a":[1,{"b":[]}]})", {.max_depth = 3}).ok());
}

TEST(ParseJsonTest, FirstValueOnlyLooksNoFurther) {
  ASSIGN_OR_FAIL(nlohmann::json doc, ParseJson(R"({"version":"0.6.7"} trailing)", {.whole = false}));
  EXPECT_EQ(doc["version"], "0.6.7");
  // The first value is still read in full, so a number too large for a double fails even with
  // whole off.
  EXPECT_FALSE(ParseJson(R"({"version":1e400} trailing)", {.whole = false}).ok());
  EXPECT_FALSE(ParseJson(R"({"version":"0.6.7"} trailing)").ok());
}

}  // namespace
}  // namespace lv
