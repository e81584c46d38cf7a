// A change of the image's attributes while it is decoded (its mode, owner,
// links or access time) changes no pixel, and the copy is made all the same.
// The copy's access (mode, owner, ACL) follows the image as it is when the
// copy gets its name.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include "FlippedCopyChecks.hpp"
#include "SeamControl.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

namespace {

struct AttributeCase {
  const char* label;
  // Changes an attribute of the image at `path`, differently for each
  // `round`; `spare` is a free name beside the watched tree.
  std::function<bool(const std::string& path, const std::string& spare, int round)> change;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const AttributeCase& c) { return out << c.label; }

bool toggleMode(const std::string& path, int round) {
  return ::chmod(path.c_str(), round % 2 == 0 ? 0600 : 0644) == 0;
}

bool sameMode(const std::string& path) { return ::chmod(path.c_str(), 0644) == 0; }

bool toggleOwner(const std::string& path, int round) {
  return ::chown(path.c_str(), round % 2 == 0 ? 4242 : 0, static_cast<gid_t>(-1)) == 0;
}

bool toggleLink(const std::string& path, const std::string& spare, int round) {
  return round % 2 == 0 ? ::link(path.c_str(), spare.c_str()) == 0 : ::unlink(spare.c_str()) == 0;
}

// Sets the access time only, leaving the modification time as it is.
bool touchAccessTime(const std::string& path, int round) {
  const std::array<timespec, 2> times{timespec{1000000 + round, 0}, timespec{0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, path.c_str(), times.data(), 0) == 0;
}

// The ACL the image gets at the last moment: its mode 0640 and one more
// reader.
constexpr const char* publishAcl = "user::rw-,user:12345:r--,group::r--,mask::r--,other::---";

struct AclFree {
  void operator()(acl_t acl) const { acl_free(acl); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool setAcl(const std::string& path, const char* text) {
  const AclHandle acl(acl_from_text(text));
  return acl && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) == 0;
}

std::string aclText(const std::string& path) {
  const AclHandle acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  char* text = acl ? acl_to_any_text(acl.get(), nullptr, ',', 0) : nullptr;
  std::string result = text != nullptr ? text : "(none)";
  acl_free(text);
  return result;
}

class AttributeChangedDuringDecode : public testing::TestWithParam<AttributeCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "giving the image another owner needs root";
    }
  }
};

// The change is repeated from the moment the image arrives until the copy is
// encoded, so that it falls inside the decode however fast that is; at the
// last moment before the copy gets its name the image is given a new mode.
TEST_P(AttributeChangedDuringDecode, CopyIsMadeWithTheModeTheImageHasThen) {
  // Noise does not compress: the decode takes a while.
  const Pixels pixels = noisePixels(1200, 1200, 3);
  WatchedFolder folder;
  SeamControl seam;
  const auto process = folder.startWatching({}, FLIPWATCH_SEAM_BINARY, seam.programEnd());
  ASSERT_TRUE(process);
  seam.programStarted();
  const std::string image = folder.file("photo.png");
  const std::string spare = folder.outside("photo-link.png");
  ASSERT_TRUE(folder.drop("photo.png", encodePng(pixels)));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int round = 0;
  while (!seam.pointReached("output") && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(GetParam().change(image, spare, round++));
  }
  // Takes the point that was reached off the line, where it is still held.
  ASSERT_TRUE(seam.waitUntilHeldAt("output", 1s)) << "the attempt never got to its output";
  ASSERT_TRUE(seam.letGo());
  ASSERT_TRUE(seam.waitUntilHeldAt("publish", 30s));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::chown(image.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(image.c_str(), 0640), 0);
  ASSERT_TRUE(setAcl(image, publishAcl));
  seam.releaseForGood();
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "photo.png", "flipped_photo.png", pixels, 30s));
  struct stat copy {};
  ASSERT_EQ(::lstat(folder.file("flipped_photo.png").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, 0640 & ~mask);
  EXPECT_EQ(copy.st_uid, 4242U);
  EXPECT_EQ(copy.st_gid, 4343U);
  EXPECT_EQ(aclText(folder.file("flipped_photo.png")), publishAcl);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AttributeChangedDuringDecode,
    testing::Values(AttributeCase{"ModeChanged", [](const std::string& path, const std::string&,
                                                    int round) { return toggleMode(path, round); }},
                    AttributeCase{"SameModeSetAgain", [](const std::string& path, const std::string&,
                                                         int) { return sameMode(path); }},
                    AttributeCase{"OwnerChanged", [](const std::string& path, const std::string&,
                                                     int round) { return toggleOwner(path, round); }},
                    AttributeCase{"HardLinked", [](const std::string& path, const std::string& spare,
                                                   int round) { return toggleLink(path, spare, round); }},
                    AttributeCase{"AccessTimeSet", [](const std::string& path, const std::string&,
                                                      int round) { return touchAccessTime(path, round); }}),
    [](const testing::TestParamInfo<AttributeCase>& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
