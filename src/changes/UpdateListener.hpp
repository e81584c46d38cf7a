#pragma once

#include <string>

#include <efsw/efsw.hpp>

#include "copy/WriteFlippedCopy.hpp"

namespace flipwatch {

// True for an added or modified entry whose name does not begin with
// "flipped_": the tool's own output is reported but never copied again.
bool shouldMakeFlippedCopy(efsw::Action action, const std::string& filename);

// Prints one report line per change and hands added or modified entries to
// the flipped-copy step, on the watcher's thread, before returning, until
// one of them has been decoded as an image: that ends the run, and nothing
// after it is decoded. What the setting refers to must outlive the listener.
class UpdateListener : public efsw::FileWatchListener {
 public:
  explicit UpdateListener(const CopySetting& copySetting) : setting(copySetting) {}

  // The watcher that calls this listener, asked whether it reports writers'
  // closes; until it is known, a failed decode may be retried. It must
  // outlive every call it makes.
  void calledBy(const efsw::FileWatcher& caller) { watcher = &caller; }

  void handleFileAction(efsw::WatchID watchid, const std::string& dir, const std::string& filename,
                        efsw::Action action, std::string oldFilename) override;

 private:
  const CopySetting setting;
  const efsw::FileWatcher* watcher = nullptr;
  // Only ever touched on the watcher's thread, one call at a time.
  bool imageLoaded = false;
};

}  // namespace flipwatch
