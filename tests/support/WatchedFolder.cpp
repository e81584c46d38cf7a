/*
 * Makes a folder to watch inside a temporary directory, launches flipwatch on it and judges how
 * that process ended. Both ways of starting pass the folder's path first and hand the process over
 * only once it has printed its watching line, so a test can change the folder right after. Files
 * can also be staged beside the folder and renamed into it.
 */
#include "WatchedFolder.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

// `temp` is declared before `watched` and so is constructed first; this initialiser depends on
// that order.
WatchedFolder::WatchedFolder() : watched(temp.file("watched")) { ::mkdir(watched.c_str(), 0755); }

std::string WatchedFolder::file(const std::string& relative) const { return watched + "/" + relative; }

std::string WatchedFolder::outside(const std::string& name) const { return temp.file(name); }

bool WatchedFolder::drop(const std::string& relative, const std::string& content) const {
  // Shared by all folder objects of the process, so successive drops stage under staging-1,
  // staging-2 and so on.
  static int dropped = 0;
  const std::string staging = outside("staging-" + std::to_string(++dropped));
  // Both paths lie under `temp`; rename cannot cross filesystems. A failed write skips the rename.
  return writeFile(staging, content) && std::rename(staging.c_str(), file(relative).c_str()) == 0;
}

std::unique_ptr<FlipwatchProcess> WatchedFolder::startWatching(std::optional<uid_t> runAsUser) const {
  auto process =
      std::make_unique<FlipwatchProcess>(std::vector<std::string>{watched}, FLIPWATCH_BINARY, runAsUser);
  if (!process->waitForExactLine("Watching directory: " + watched)) {
    return nullptr;
  }
  return process;
}

std::unique_ptr<FlipwatchProcess> WatchedFolder::startWatching(
    const std::vector<std::string>& moreArguments, const std::string& executable,
    const std::optional<InheritedDescriptor>& inherited, const std::vector<std::string>& environment) const {
  std::vector<std::string> arguments{watched};
  arguments.insert(arguments.end(), moreArguments.begin(), moreArguments.end());
  auto process = std::make_unique<FlipwatchProcess>(arguments, executable, std::nullopt, inherited,
                                                    OutputPipe{}, environment);
  if (!process->waitForExactLine("Watching directory: " + watched)) {
    return nullptr;
  }
  return process;
}

std::string addedLine(const WatchedFolder& folder, const std::string& name) {
  return "Watch ID 1 DIR (" + folder.path() + "/) FILE (" + name + ") has event Add";
}

bool exitsWithZero(FlipwatchProcess& process, std::chrono::milliseconds timeout) {
  const std::optional<int> status = process.waitForExit(timeout);
  // No status at all, or an end by signal, counts as false.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}
