#include "common/fold.h"

#include <gtest/gtest.h>

#include <string>

namespace brimfetch::common {
namespace {

TEST(CaseFold, CodePoints) {
  struct Case {
    char32_t in;
    char32_t want;
  } cases[] = {
      {U'A', U'a'},         {U'z', U'z'},         {U'@', U'@'},         {U'[', U'['},
      {U'\u00C9', U'\u00E9'},  // É
      {U'\u00D7', U'\u00D7'},  // ×, between two folding runs
      {U'\u0100', U'\u0101'}, {U'\u0101', U'\u0101'},  // alternating upper/lower pairs
      {U'\u012E', U'\u012F'}, {U'\u0130', U'\u0130'},  // İ has only a full fold
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u017F', U's'},       // long s
      {U'\u03A3', U'\u03C3'}, {U'\u03C2', U'\u03C3'},  // Σ and final ς
      {U'\u0401', U'\u0451'},  // Ё
      {U'\u1E9E', U'\u00DF'},  // capital sharp s: simple fold only
      {U'\u00DF', U'\u00DF'},
      {U'\uAB70', U'\u13A0'},  // Cherokee folds to the capitals
      {U'\U00010400', U'\U00010428'},  // Deseret
      {U'\U0001E900', U'\U0001E922'},  // Adlam
      {U'\U0001F600', U'\U0001F600'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(CaseFold, Strings) {
  EXPECT_EQ(FoldCase("MÜNCHEN.Example.DE"), "münchen.example.de");
  EXPECT_EQ(FoldCase("\u212A.com"), "k.com");  // shrinks from 3 bytes to 1
  EXPECT_EQ(FoldCase("ΣΊΣΥΦΟΣ"), "σίσυφοσ");
  // Invalid UTF-8 passes through byte for byte; what follows still folds.
  EXPECT_EQ(FoldCase("A\xff\xc3(B\xed\xa0\x80"), "a\xff\xc3(b\xed\xa0\x80");
  EXPECT_EQ(FoldCase(""), "");

  EXPECT_TRUE(IsFoldedASCII("music.example.com"));
  EXPECT_TRUE(IsFoldedASCII(""));
  EXPECT_FALSE(IsFoldedASCII("Example.com"));
  EXPECT_FALSE(IsFoldedASCII("münchen.de"));
}

}  // namespace
}  // namespace brimfetch::common
