// A flipped copy is never readable by anyone who cannot read its image, also
// where access control lists decide who can: the copy gets the image's
// extended ACL, and an image without one gets a copy without one, whatever
// default ACL its directory hands to new files.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "FlippedCopyChecks.hpp"
#include "ProgramCopy.hpp"
#include "ScopedMount.hpp"
#include "TestImages.hpp"
#include "UniqueFd.hpp"
#include "WatchedFolder.hpp"

namespace {

constexpr uid_t imageOwner = 4242;
constexpr gid_t imageGroup = 4343;

struct AclFree {
  void operator()(acl_t acl) const { acl_free(acl); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Someone who may try to read the files.
struct Reader {
  const char* label;
  uid_t user;
  gid_t group;
};

constexpr std::array<Reader, 5> readers{{{"owner", imageOwner, 6000},
                                         {"named user", 12345, 12345},
                                         {"group member", 5555, imageGroup},
                                         {"named group member", 5556, 12346},
                                         {"anybody else", 6666, 6666}}};

// Whether `reader` can open `path` for reading, asked of the kernel by a
// child process that has become that user.
bool canRead(const Reader& reader, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool became =
        ::setgroups(0, nullptr) == 0 && ::setgid(reader.group) == 0 && ::setuid(reader.user) == 0;
    const int fd = became ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ::_exit(!became ? 2 : fd >= 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string aclText(const std::string& path) {
  const AclHandle acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) {
    return "(none)";
  }
  char* text = acl_to_any_text(acl.get(), nullptr, ',', 0);
  std::string result = text != nullptr ? text : "(unreadable)";
  acl_free(text);
  return result;
}

bool hasExtendedAcl(const std::string& path) {
  const AclHandle acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  return acl && acl_equiv_mode(acl.get(), nullptr) == 1;
}

struct AclCase {
  const char* label;
  // The image's access ACL; empty for an image with only its mode.
  const char* imageAcl;
  mode_t imageMode;  // for an image without an ACL
  // The directory's default ACL; empty for none.
  const char* directoryDefault;
};

enum class Storage : std::uint8_t { Ext4, Tmpfs };

struct AclPlace {
  AclCase acl;
  Storage storage;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const AclPlace& c) {
  return out << c.acl.label << (c.storage == Storage::Tmpfs ? " on tmpfs" : " on the test's file system");
}

const std::array<AclCase, 4> aclCases{{
    {"NamedUser", "u::rw-,u:12345:r--,g::r--,m::r--,o::---", 0, ""},
    {"GroupDeniedThroughTheMask", "u::rw-,u:12345:r--,g::---,m::r--,o::---", 0, ""},
    {"NamedGroup", "u::rw-,g::---,g:12346:r--,m::r--,o::---", 0, ""},
    {"DirectoryDefaultAcl", "", 0640, "u::rwx,u:12345:r--,g::r-x,m::r-x,o::---"},
}};

// Writes the image in place, with its owner and ACL (or only its mode)
// given before any byte of it: the close after writing makes the attempt.
bool writeImage(const std::string& path, const std::string& content, const AclCase& c) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid() || ::fchown(fd.get(), imageOwner, imageGroup) != 0) {
    return false;
  }
  const AclHandle acl(*c.imageAcl != '\0' ? acl_from_text(c.imageAcl) : acl_from_mode(c.imageMode));
  if (!acl || acl_set_fd(fd.get(), acl.get()) != 0) {
    return false;
  }
  return ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
}

class CopyAcl : public testing::TestWithParam<AclPlace> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "giving the image another owner needs root";
    }
    if (GetParam().storage == Storage::Tmpfs) {
      if (const std::string why = mountsUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
      }
      mount.emplace(ScopedMount::tmpfs(folder.path()));
      ASSERT_TRUE(mount->mounted()) << mount->error();
    }
    ASSERT_TRUE(allowTraversal(folder.root().path()));
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  }

  WatchedFolder folder;
  // Declared after `folder`: unmounted before its directories go.
  std::optional<ScopedMount> mount;
};

TEST_P(CopyAcl, CopyIsReadableByNobodyWhoCannotReadTheImage) {
  const AclCase& c = GetParam().acl;
  if (*c.directoryDefault != '\0') {
    const AclHandle directoryAcl(acl_from_text(c.directoryDefault));
    ASSERT_TRUE(directoryAcl);
    ASSERT_EQ(acl_set_file(folder.path().c_str(), ACL_TYPE_DEFAULT, directoryAcl.get()), 0);
  }
  const Pixels pixels = patternPixels(4, 3, 3);
  const auto process = folder.startWatching();
  ASSERT_TRUE(process);
  const std::string image = folder.file("cat.png");
  ASSERT_TRUE(writeImage(image, encodePng(pixels), c));
  ASSERT_EQ(hasExtendedAcl(image), *c.imageAcl != '\0') << aclText(image);
  EXPECT_TRUE(madeFlippedCopy(*process, folder, "cat.png", "flipped_cat.png", pixels));
  const std::string copy = folder.file("flipped_cat.png");
  for (const Reader& reader : readers) {
    if (!canRead(reader, image)) {
      EXPECT_FALSE(canRead(reader, copy)) << reader.label << " can read the copy (" << aclText(copy)
                                          << ") but not the image (" << aclText(image) << ")";
    }
  }
  if (*c.imageAcl != '\0') {
    EXPECT_EQ(aclText(copy), aclText(image));
  } else {
    EXPECT_FALSE(hasExtendedAcl(copy)) << aclText(copy);
  }
}

std::vector<AclPlace> aclPlaces() {
  std::vector<AclPlace> places;
  for (const Storage storage : {Storage::Ext4, Storage::Tmpfs}) {
    for (const AclCase& c : aclCases) {
      places.push_back({c, storage});
    }
  }
  return places;
}

INSTANTIATE_TEST_SUITE_P(Acls, CopyAcl, testing::ValuesIn(aclPlaces()),
                         [](const testing::TestParamInfo<AclPlace>& testInfo) {
                           return std::string(testInfo.param.acl.label) +
                                  (testInfo.param.storage == Storage::Tmpfs ? "OnTmpfs" : "OnLocalDisk");
                         });

}  // namespace
