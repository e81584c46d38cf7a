/*
 * Walks directories from a stack of pending ones. Each popped directory is opened through the
 * chain, shown to the visitor, listed in full and then offered entry by entry; the visitor's
 * answers decide what is pushed and when the walk ends. walkEveryEntry runs on the same loop with
 * callbacks that carry no watches.
 */
#include "inotify/TreeWalk.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "DescentChain.hpp"
#include "PathForms.hpp"

namespace efsw::detail {

void walkTree(const WalkStart& start, bool followLinks, const TreeWalkVisitor& visitor) {
  struct Pending {
    int wd;
    dev_t parentDevice;
    std::string relative;  // kept here, not rebuilt per level
  };
  DescentChain chain(start.fd, followLinks);
  std::vector<Pending> stack;
  stack.push_back({start.wd, start.parentDevice, {}});
  std::vector<ListedEntry> entries;
  while (!stack.empty()) {
    // Moved off the stack first: dir holds references into current and path, which must survive
    // the pushes below.
    const Pending current = std::move(stack.back());
    stack.pop_back();
    const int dirFd = chain.open(current.relative);
    struct stat info {};
    // A directory that is gone or cannot be opened is passed over; the rest of the stack is still
    // walked.
    if (dirFd < 0 || ::fstat(dirFd, &info) != 0) {
      continue;
    }
    const std::string path = start.path + current.relative;
    const WalkedDirectory dir{current.wd, dirFd, path, current.relative, info.st_dev, current.parentDevice};
    const DirectoryStep step = visitor.directory(dir);
    if (step == DirectoryStep::Stop) {
      return;
    }
    entries.clear();
    if (step == DirectoryStep::Skip || !listDirectory(dirFd, entries)) {
      continue;
    }
    for (const ListedEntry& entry : entries) {
      const EntryStep next = visitor.entry(dir, entry);
      if (next.kind == EntryStep::Kind::Stop) {
        return;
      }
      if (next.kind == EntryStep::Kind::Enter) {
        // The last directory entered is walked first: after entering a and then b, everything in b
        // precedes the contents of a.
        stack.push_back({next.wd, info.st_dev, childDirectoryText(current.relative, entry.name)});
      }
    }
  }
}

void walkEveryEntry(int dirFd, const std::string& path, bool recursive, const std::function<bool()>& stopped,
                    const std::function<void(const WalkedDirectory&, const ListedEntry&)>& each) {
  const auto directory = [&](const WalkedDirectory& /*dir*/) {
    return stopped() ? DirectoryStep::Stop : DirectoryStep::List;
  };
  const auto entry = [&](const WalkedDirectory& walked, const ListedEntry& listed) {
    if (stopped()) {
      return EntryStep::stop();
    }
    each(walked, listed);
    return listed.type == EntryType::Directory && recursive ? EntryStep::enter(-1) : EntryStep::next();
  };
  // The 0 given as parent device is harmless, as this directory callback ignores devices.
  walkTree({-1, dirFd, path, 0}, false, {directory, entry});
}

}  // namespace efsw::detail
