/*
 * Checks the text of an event report and the choice of which events lead to a flipped copy. Three
 * tables drive it: each row is a struct, a parameterized test makes one call with it, and a lambda
 * names the case. The rows hold action codes as plain ints and cast them at the call, so codes
 * that stand for no action fit in the same tables.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestNames.hpp"
#include "changes/ReportLine.hpp"
#include "changes/UpdateListener.hpp"

using namespace flipwatch;

namespace {

struct LabelCase {
  int code;
  const char* label;
};

class ActionLabelTest : public testing::TestWithParam<LabelCase> {};

TEST_P(ActionLabelTest, NamesEachCodeAndRejectsTheRest) {
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(actionLabel(static_cast<efsw::Action>(GetParam().code)), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(AllCodes, ActionLabelTest,
                         testing::Values(LabelCase{1, "Add"}, LabelCase{2, "Delete"},
                                         LabelCase{3, "Modified"}, LabelCase{4, "Moved"},
                                         LabelCase{0, "Bad Action"}, LabelCase{5, "Bad Action"},
                                         LabelCase{-1, "Bad Action"}, LabelCase{1000, "Bad Action"}),
                         [](const testing::TestParamInfo<LabelCase>& testInfo) {
                           // The code has to be in the name: four rows share the label "Bad
                           // Action", and GoogleTest wants names unique within a suite.
                           return "code" + signedTestName(testInfo.param.code) + "_" +
                                  readableTestName(testInfo.param.label);
                         });

struct LineCase {
  efsw::WatchID watchId;
  const char* dir;
  const char* filename;
  int action;
  // Empty when the event brought no old name; otherwise FILE reads "from file cat.jpg to dog.jpg".
  const char* oldFilename;
  // The whole line, with no newline at its end. Empty parts keep their parentheses, as in "DIR ()
  // FILE ()".
  const char* expected;
};

class ReportLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReportLineTest, ConcatenatesItsPartsExactly) {
  const LineCase& c = GetParam();
  EXPECT_EQ(reportLine(c.watchId, c.dir, c.filename, static_cast<efsw::Action>(c.action), c.oldFilename),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReportLineTest,
    testing::Values(
        LineCase{1, "/srv/in/", "cat.jpg", 1, "", "Watch ID 1 DIR (/srv/in/) FILE (cat.jpg) has event Add"},
        LineCase{1, "/srv/in/", "dog.jpg", 4, "cat.jpg",
                 "Watch ID 1 DIR (/srv/in/) FILE (from file cat.jpg to dog.jpg) has event Moved"},
        // The old name is shown whenever one came, whatever the action.
        LineCase{7, "/a/", "b", 3, "c", "Watch ID 7 DIR (/a/) FILE (from file c to b) has event Modified"},
        LineCase{12, "/srv/in/sub/", "x y(1).png", 2, "",
                 "Watch ID 12 DIR (/srv/in/sub/) FILE (x y(1).png) has event Delete"},
        LineCase{-3, "", "", 9, "", "Watch ID -3 DIR () FILE () has event Bad Action"},
        // A move between directories carries names relative to the watched directory.
        LineCase{1, "/w/", "b/x.jpg", 4, "a/x.jpg",
                 "Watch ID 1 DIR (/w/) FILE (from file a/x.jpg to b/x.jpg) has event Moved"}),
    [](const testing::TestParamInfo<LineCase>& testInfo) {
      const LineCase& c = testInfo.param;
      // Id and action alone would collide: two rows are moves under watch 1, told apart by dog.jpg
      // and b/x.jpg.
      return "id" + signedTestName(c.watchId) + "_action" + signedTestName(c.action) + "_" +
             readableTestName(c.filename);
    });

struct DispatchCase {
  int action;
  const char* filename;
  // True for codes 1 and 3 unless the name starts with exactly "flipped_"; "Flipped_cat.png",
  // "flipped" and an empty name still count as inputs.
  bool copied;
};

class DispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, CopiesOnlyAddedOrModifiedEntriesThatAreNotOutputs) {
  // Without the name rule, an added flipped_cat.png would itself be copied, as
  // flipped_flipped_cat.png.
  EXPECT_EQ(shouldMakeFlippedCopy(static_cast<efsw::Action>(GetParam().action), GetParam().filename),
            GetParam().copied);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTest,
    testing::Values(DispatchCase{1, "cat.jpg", true}, DispatchCase{3, "cat.jpg", true},
                    DispatchCase{2, "cat.jpg", false}, DispatchCase{4, "cat.jpg", false},
                    DispatchCase{0, "cat.jpg", false}, DispatchCase{5, "cat.jpg", false},
                    DispatchCase{1, "flipped_cat.png", false}, DispatchCase{3, "flipped_", false},
                    DispatchCase{1, "Flipped_cat.png", true}, DispatchCase{1, "flipped", true},
                    DispatchCase{1, "my_flipped_cat.png", true}, DispatchCase{1, "", true}),
    [](const testing::TestParamInfo<DispatchCase>& testInfo) {
      // Two of these names differ only in the case of one letter, flipped_cat.png and
      // Flipped_cat.png, so the readable form must keep case.
      return "action" + signedTestName(testInfo.param.action) + "_" +
             readableTestName(testInfo.param.filename);
    });

}  // namespace
