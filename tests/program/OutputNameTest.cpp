#include "copy/OutputName.hpp"

#include <gtest/gtest.h>

#include <string>

#include "TestNames.hpp"

namespace {

struct NameCase {
  const char* name;
  const char* expected;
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
                    NameCase{"猫.jpeg", "flipped_猫.jpng"}),
    [](const testing::TestParamInfo<NameCase>& testInfo) { return readableTestName(testInfo.param.name); });

}  // namespace
