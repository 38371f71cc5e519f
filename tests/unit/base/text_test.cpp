#include "corvel/text.h"

#include <gtest/gtest.h>

namespace corvel::text {
namespace {

TEST(Utf8, ValidityTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xEF\xBF\xBF", true},       // U+FFFF is a valid scalar
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_utf8(bytes), valid) << bytes;
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, then the next character.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCharacterOnly) {
  EXPECT_EQ(trim_unicode_space("\t\n\v\f\r x \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF"
                               "\xE2\x81\x9F\xE3\x80\x80"),
            "x");
  // Zero-width space and the byte-order mark are not white space.
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"
                               "x\xEF\xBB\xBF"),
            "\xE2\x80\x8B"
            "x\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode_space(" a b "), "a b");
  EXPECT_EQ(trim_unicode_space("   "), "");
  // A trailing character whose last byte looks like a space byte is not cut.
  EXPECT_EQ(trim_unicode_space("\xC3\xA0"), "\xC3\xA0");
}

}  // namespace
}  // namespace corvel::text
