/*
 * Checks the integer parser from both sides: one table of texts with the value each must give, and
 * one of texts it must refuse with the error code for each. The limits of int64_t appear in both,
 * the last value that fits in the first table and its neighbour beyond in the second.
 */
#include "common/parse.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brimfetch::common {
namespace {

// "010" is 10 when base 10 is given but 8 under base 0, where the leading zero selects octal.
TEST(ParseInt64, ValuesAndLimits) {
  struct Case {
    std::string text;
    int base;
    int64_t want;
  } cases[] = {
      {"0", 10, 0},
      {"42", 10, 42},
      {"+7", 10, 7},
      {"-13", 10, -13},
      {"9223372036854775807", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
      {"010", 10, 10},
      {"010", 0, 8},
      {"0x1F", 0, 31},
      {"-0x8000000000000000", 0, INT64_MIN},
      {"0", 0, 0},
      {"ff", 16, 255},
  };
  for (const auto& c : cases) {
    auto v = ParseInt64(c.text, c.base);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(ParseInt64, RefusesInsteadOfSaturating) {
  struct Case {
    std::string text;
    int base;
    int code;
  } cases[] = {
      {"9223372036854775808", 10, ERANGE},
      {"-9223372036854775809", 10, ERANGE},
      {"99999999999999999999", 10, ERANGE},
      {"0x10000000000000000", 0, ERANGE},
      {"", 10, EINVAL},
      {"-", 10, EINVAL},
      {" 1", 10, EINVAL},
      {"1 ", 10, EINVAL},
      {"12a", 10, EINVAL},
      {"0x", 0, EINVAL},
      {"08", 0, EINVAL},
      {"1e3", 10, EINVAL},
      {"true", 10, EINVAL},
      // A syntax fault anywhere wins over a range fault before it.
      {"99999999999999999999x", 10, EINVAL},
  };
  for (const auto& c : cases) {
    auto v = ParseInt64(c.text, c.base);
    // Stops the test here if a value came back, as error() below needs a failed result.
    ASSERT_FALSE(v.has_value()) << c.text << " gave " << *v;
    EXPECT_EQ(v.error().Code(), c.code) << c.text;
    EXPECT_EQ(v.error().Text(), c.code == ERANGE ? "value out of range" : "invalid syntax") << c.text;
  }
}

}  // namespace
}  // namespace brimfetch::common
