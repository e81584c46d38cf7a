/*
 * Keeps one error text for the whole process behind a mutex, and words the failures of adding a
 * directory. describeError() only builds a string; setLastError() replaces the stored text, and
 * getLastErrorLog() returns a copy of it.
 */
#include "ErrorLog.hpp"

#include <mutex>
#include <utility>

#include <efsw/efsw.hpp>

#include "SystemErrorText.hpp"

namespace efsw {
namespace {

// A function-local static is built on first use, so it is ready even during another file's static
// initialisation.
std::mutex& errorMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& errorText() {
  static std::string text;
  return text;
}

}  // namespace

std::string Errors::Log::getLastErrorLog() {
  try {
    const std::lock_guard lock(errorMutex());
    return errorText();
  } catch (...) {
    // A failed lock or copy gives an empty text, which looks the same as no failure yet.
    return {};
  }
}

namespace detail {

void setLastError(std::string text) {
  const std::lock_guard lock(errorMutex());
  errorText() = std::move(text);
}

std::string describeError(int error, const std::string& path, int systemError) {
  const std::string reason = systemError != 0 ? " (" + systemErrorText(systemError) + ")" : std::string();
  switch (error) {
    case Errors::NotFound:
      return "Directory not found: " + path + reason;
    case Errors::AlreadyWatched:
      return "Directory is already watched: " + path;
    case Errors::OutOfScope:
      return "Directory lies outside the watched tree: " + path;
    case Errors::NotReadable:
      return "Directory is not readable: " + path + reason;
    case Errors::RemoteFileSystem:
      return "Directory is on a remote file system that cannot be watched: " + path;
    case Errors::BackendFailed:
      return "Directory cannot be watched: " + path + reason;
    default:
      return "Directory cannot be added: " + path + reason;
  }
}

}  // namespace detail
}  // namespace efsw
