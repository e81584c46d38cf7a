#pragma once

#include <cstdint>
#include <string>

#include "copy/HeaderWorker.hpp"
#include "tree/WatchedRoot.hpp"

// What became of one change handed to the copy step.
enum class CopyResult : std::uint8_t {
  // Decoded, announced, and the copy written under its name.
  Copied,
  // Decoded and announced, but no copy was written (its name too long or
  // taken by a directory, the directory not writable, the disk full...).
  LoadedNotCopied,
  // Not an image the decoder reads, now: the entry is no regular file, or
  // the file did not decode.
  NotAnImage,
  // Not tried, or not tried again: a stop was requested first.
  NotTried,
};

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
};

// Decodes the entry `filename` of `dir` as an image and, when that works,
// writes it upside down as a PNG beside itself. Both files are reached from
// the setting's root, in the directory that holds the entry as it was when the attempt
// began, and nothing outside the watched tree is read or written. A failed
// decode is tried once more, 300 ms later, only where a writer holds the file
// or nobody can say whether one does, and only when `closes` says that the
// writer's close might go unseen.
CopyResult writeFlippedCopy(const CopySetting& setting, const std::string& dir, const std::string& filename,
                            WriterCloses closes);
