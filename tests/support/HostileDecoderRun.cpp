/*
 * Starts the program with the decoder library preloaded and looks at the resulting processes
 * through /proc. A test first gets a running watch, then gives it a trigger image, then looks for
 * the boxed child, which is found by combining the child list, the status fields and the open
 * descriptors. The lookups are snapshots of processes that can end at any moment, so a vanished
 * process yields empty results.
 */
#include "HostileDecoderRun.hpp"

#include <filesystem>
#include <fstream>

#include "TestImages.hpp"

std::unique_ptr<FlipwatchProcess> startWithHostileDecoder(const WatchedFolder& folder,
                                                          const std::string& mark,
                                                          const std::string& executable,
                                                          const std::vector<std::string>& settings) {
  std::vector<std::string> environment{std::string("LD_PRELOAD=") + HOSTILE_DECODER,
                                       "HOSTILE_DECODER_MARK=" + mark,
                                       // The address sanitizer's runtime, in a sanitizer build,
                                       // otherwise insists on being the first library loaded.
                                       "ASAN_OPTIONS=verify_asan_link_order=0"};
  environment.insert(environment.end(), settings.begin(), settings.end());
  auto process = std::make_unique<FlipwatchProcess>(std::vector<std::string>{folder.path()}, executable,
                                                    std::nullopt, std::nullopt, OutputPipe{}, environment);
  // Returning null here also destroys the process object, which kills a program that started but
  // never reported its watch.
  if (!process->waitForExactLine("Watching directory: " + folder.path())) {
    return nullptr;
  }
  return process;
}

// The move is appended as decimal digits, so move 2 ends the file with the marker and "2".
std::string triggerImage(HostileMove move, const Pixels& pixels) {
  return encodePng(pixels) + hostileMarker + std::to_string(move);
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // The error code keeps a thread or process that ends meanwhile from throwing; the loop then
  // stops with the children found so far.
  for (auto it = std::filesystem::directory_iterator(tasks, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream list(it->path() / "children");
    pid_t child = 0;
    while (list >> child) {
      children.push_back(child);
    }
  }
  return children;
}

std::optional<std::string> statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching from position 0 accepts a match only at the line's start, and the colon keeps
    // "Seccomp" from matching "Seccomp_filters". For "Seccomp:\t2" the seven letters and two
    // separators are skipped, leaving "2".
    if (line.rfind(field + ":\t", 0) == 0) {
      return line.substr(field.size() + 2);
    }
  }
  return std::nullopt;
}

namespace {

bool holds(pid_t pid, const std::string& path) {
  for (const auto& [fd, target] : descriptorsOf(pid)) {
    if (target == path) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<pid_t> boxedChildOf(pid_t pid, const std::string& seccomp, const std::string& holding) {
  for (const pid_t child : childrenOf(pid)) {
    // A child that has already ended has no status fields, and an empty optional equals neither
    // text, so it is passed over.
    if (statusField(child, "NoNewPrivs") == "1" && statusField(child, "Seccomp") == seccomp &&
        (holding.empty() || holds(child, holding))) {
      return child;
    }
  }
  return std::nullopt;
}

std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> descriptors;
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
    // A descriptor closed between listing and reading its link keeps its entry, with "?" as the
    // target.
    descriptors[std::stoi(it->path().filename().string())] = linkError ? "?" : target.string();
  }
  return descriptors;
}
