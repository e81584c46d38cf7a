// The mount table as the native backend reads it: the mount point field of
// /proc/self/mountinfo, with its octal escapes undone.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "MountTable.hpp"

namespace {

using efsw::detail::MountEntry;
using efsw::detail::parseMountInfo;
using efsw::detail::unescapeMountField;

// One row of the table: `field` is the text as it stands in the mount table, `text` what must come
// out of it. In a C++ literal "\\040" is a backslash and three digits, the four characters the
// table holds; octal 040 is 32, a blank.
struct FieldCase {
  const char* label;
  std::string field;
  std::string text;
};

class MountFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(MountFieldTest, EscapesAreUndone) { EXPECT_EQ(unescapeMountField(GetParam().field), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Fields, MountFieldTest,
                         testing::Values(FieldCase{"Plain", "/srv/in", "/srv/in"},
                                         FieldCase{"Blank", "/srv/with\\040blank", "/srv/with blank"},
                                         FieldCase{"Tab", "/srv/a\\011b", "/srv/a\tb"},
                                         FieldCase{"Newline", "/srv/a\\012b", "/srv/a\nb"},
                                         FieldCase{"Backslash", "/srv/a\\134b", "/srv/a\\b"},
                                         FieldCase{"EscapeAtEnd", "/srv/a\\040", "/srv/a "},
                                         // Not an escape: fewer than three octal digits follow.
                                         FieldCase{"ShortEscape", "/srv/a\\04", "/srv/a\\04"},
                                         FieldCase{"NonOctalDigits", "/srv/a\\089", "/srv/a\\089"}),
                         [](const testing::TestParamInfo<FieldCase>& testInfo) {
                           // GoogleTest builds the test's name from the label, so labels must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(testInfo.param.label);
                         });

TEST(MountInfoTest, EachLineGivesItsIdAndMountPoint) {
  // The id is the first field and the mount point the fifth: the third line gives 36 and
  // "/srv/with blank/bound", not its parent 35 or the "/data" before the mount point. The last two
  // lines, one malformed and one cut short without a newline, must add no entry and not spoil the
  // others.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:31 / /srv/with\\040blank rw,nosuid - tmpfs tmpfs rw\n"
      "36 35 8:1 /data /srv/with\\040blank/bound rw - ext4 /dev/sda1 rw\n"
      "not a mount line\n"
      "37 22 0:32";
  const std::set<MountEntry> expected = {{22, "/"}, {35, "/srv/with blank"}, {36, "/srv/with blank/bound"}};
  EXPECT_EQ(parseMountInfo(text), expected);
}

}  // namespace
