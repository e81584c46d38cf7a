#include <gtest/gtest.h>

#include <string>

#include "TestNames.hpp"
#include "copy/OutputName.hpp"

using namespace flipwatch;

namespace {

struct NameCase {
  std::string name;
  std::string expected;
};

class OutputNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(OutputNameTest, ReplacesTheLastThreeCharactersWithPng) {
  EXPECT_EQ(outputNameFor(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OutputNameTest,
    testing::Values(NameCase{"cat.jpg", "flipped_cat.png"}, NameCase{"photo.jpeg", "flipped_photo.jpng"},
                    NameCase{"x.png", "flipped_x.png"}, NameCase{"abc", "flipped_png"},
                    NameCase{"ab", "flipped_abpng"}, NameCase{"a", "flipped_apng"},
                    NameCase{"", "flipped_png"}, NameCase{"Flipped_cat.gif", "flipped_Flipped_cat.png"},
                    NameCase{"archive.tar.gz", "flipped_archive.tarpng"},
                    NameCase{"no extension", "flipped_no extenspng"},
                    // Characters, not bytes: a UTF-8 name is never cut
                    // inside a character.
                    NameCase{"фото.jpg", "flipped_фото.png"}, NameCase{"фото", "flipped_фpng"},
                    NameCase{"кот", "flipped_png"}, NameCase{"日本", "flipped_日本png"},
                    NameCase{"猫.jpeg", "flipped_猫.jpng"}, NameCase{"a😀bc", "flipped_apng"}),
    [](const testing::TestParamInfo<NameCase>& testInfo) { return readableTestName(testInfo.param.name); });

// Names that are not valid UTF-8: every byte outside a valid sequence is a
// character of its own, so no more than three bytes of such a tail are cut.
struct InvalidNameCase {
  const char* label;
  std::string name;
  std::string expected;
};

class InvalidUtf8NameTest : public testing::TestWithParam<InvalidNameCase> {};

TEST_P(InvalidUtf8NameTest, CountsEachStrayByteAsOneCharacter) {
  EXPECT_EQ(outputNameFor(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, InvalidUtf8NameTest,
    testing::Values(
        // A Latin-1 ending: three stray continuation bytes.
        InvalidNameCase{"StrayContinuationBytes", "img.\xB5\xB5\xB5", "flipped_img.png"},
        InvalidNameCase{"StrayContinuationAfterCharacter", "\xD1\x84\xB5.x", "flipped_\xD1\x84png"},
        InvalidNameCase{"LatinOneLetters", "caf\xE9.jpg", "flipped_caf\xE9.png"},
        InvalidNameCase{"LatinOneTail", "pic\xE9\xE9\xE9", "flipped_picpng"},
        InvalidNameCase{"BytesNeverLeadingSequences", "ab\xFF\xFE\xF8", "flipped_abpng"},
        // A lead byte whose sequence is cut short by the end or by another byte.
        InvalidNameCase{"TruncatedAtEnd", "name\xE6\x97", "flipped_nampng"},
        InvalidNameCase{"TruncatedBeforeAscii", "ab\xE6\x97.x", "flipped_ab\xE6png"},
        InvalidNameCase{"TruncatedFourByteSequence", "ab\xF0\x9F\x98", "flipped_abpng"},
        // Overlong forms, surrogates and code points past U+10FFFF are not
        // valid sequences: each of their bytes counts.
        InvalidNameCase{"OverlongSlash", "ab\xC0\xAF", "flipped_apng"},
        InvalidNameCase{"OverlongThreeBytes", "ab\xE0\x80\xAF", "flipped_abpng"},
        InvalidNameCase{"OverlongFourBytes", "ab\xF0\x80\x80\xAF", "flipped_ab\xF0png"},
        InvalidNameCase{"Surrogate", "ab\xED\xA0\x80", "flipped_abpng"},
        InvalidNameCase{"PastLastCodePoint", "ab\xF4\x90\x80\x80", "flipped_ab\xF4png"},
        // Valid sequences next to invalid bytes keep their length.
        InvalidNameCase{"ValidCharacterAfterStrayByte", "ab\xB5\xE6\x97\xA5", "flipped_apng"},
        // Shorter than three characters: kept whole.
        InvalidNameCase{"TwoStrayBytes", "\xB5\xB5", "flipped_\xB5\xB5png"},
        InvalidNameCase{"TwoByteCharacterAndStrayByte", "\xD1\x84\xB5", "flipped_\xD1\x84\xB5png"}),
    [](const testing::TestParamInfo<InvalidNameCase>& testInfo) {
      return std::string(testInfo.param.label);
    });

}  // namespace
