#pragma once

#include <cstdint>
#include <string>

#include "copy/CopyOutcome.hpp"
#include "copy/HeaderWorker.hpp"
#include "tree/WatchedRoot.hpp"

namespace flipwatch {

// Whether the watcher reports a file again once its writer closes it (the
// kernel's notification does), so that a decode that failed while a writer
// held the file is sure to get another attempt of its own.
enum class WriterCloses : std::uint8_t { Reported, MaybeUnseen };

// What every copy works with, made at start-up: the watched directory, which
// every file is reached from, and the header worker, which tests every input
// before an attempt's child is started for it.
struct CopySetting {
  const WatchedRoot& root;
  HeaderWorker& headerWorker;
  // Whether each change's outcome is printed on standard error.
  bool printsOutcomes = false;
};

// Decodes the entry `filename` of `dir` as an image and, when that works,
// writes it upside down as a PNG beside itself. Both files are reached from
// the setting's root, in the directory that holds the entry as it was when the attempt
// began, and nothing outside the watched tree is read or written. A failed
// decode is tried once more, 300 ms later, only where a writer holds the file
// or nobody can say whether one does, and only when `closes` says that the
// writer's close might go unseen. With the setting's printsOutcomes, the
// outcome is printed on standard error as well.
CopyOutcome writeFlippedCopy(const CopySetting& setting, const std::string& dir, const std::string& filename,
                             WriterCloses closes);

}  // namespace flipwatch
