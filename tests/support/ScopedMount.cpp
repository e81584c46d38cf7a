#include "ScopedMount.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "SystemErrorText.hpp"
#include "TempDirectory.hpp"

namespace {

// Reads errno, so it must run before another call can overwrite it.
std::string describe(const char* what, const std::string& target) {
  return std::string(what) + " on " + target + " failed: " + systemErrorText(errno);
}

}  // namespace

ScopedMount::ScopedMount(std::string mountTarget, bool mountedNow, std::string why)
    : target(std::move(mountTarget)), isMounted(mountedNow), failure(std::move(why)) {}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : target(std::move(other.target)),
      isMounted(std::exchange(other.isMounted, false)),
      failure(std::move(other.failure)) {}

ScopedMount ScopedMount::tmpfs(const std::string& target) {
  const bool done = ::mount("flipwatch-test", target.c_str(), "tmpfs", 0, "size=16m") == 0;
  return {target, done, done ? std::string() : describe("tmpfs mount", target)};
}

ScopedMount ScopedMount::bind(const std::string& source, const std::string& target) {
  const bool done = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  return {target, done, done ? std::string() : describe("bind mount", target)};
}

ScopedMount ScopedMount::overlay(const std::string& lower, const std::string& upper, const std::string& work,
                                 const std::string& target) {
  const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  const bool done = ::mount("flipwatch-test", target.c_str(), "overlay", 0, options.c_str()) == 0;
  return {target, done, done ? std::string() : describe("overlay mount", target)};
}

bool ScopedMount::unmount() {
  if (!isMounted) {
    return false;
  }
  // A watcher reading the tree holds a directory in it open for a moment
  // now and then, as any reader of the tree does: busy is tried again.
  constexpr int busyTries = 500;
  int tries = 0;
  while (::umount2(target.c_str(), 0) != 0) {
    if (errno != EBUSY || ++tries == busyTries) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  isMounted = false;
  return true;
}

ScopedMount::~ScopedMount() {
  // Detached if still busy (a process of the failed test still inside), so
  // nothing is left mounted in any case.
  if (isMounted && ::umount2(target.c_str(), 0) != 0) {
    static_cast<void>(::umount2(target.c_str(), MNT_DETACH));
  }
}

std::string mountsUnavailable() {
  if (::geteuid() != 0) {
    return "needs root to mount";
  }
  // Even root can lack the right to mount, as in a container, so a real mount is tried. The
  // directory is declared first so that the mount is gone before the directory object is
  // destroyed.
  const TempDirectory probe;
  const ScopedMount mount = ScopedMount::tmpfs(probe.path());
  return mount.mounted() ? std::string() : mount.error();
}
