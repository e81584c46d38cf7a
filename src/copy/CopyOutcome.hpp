#pragma once

#include <cstdint>
#include <string>

#include "sandbox/ProgressDeadline.hpp"

namespace flipwatch {

// Why a change handed to the copy step came to its outcome.
enum class CopyReason : std::uint8_t {
  CopyWritten,
  StopRequested,
  DirectoryNotOpened,
  NotARegularFile,
  InputNotOpened,
  TooShortForAnyHeader,
  NoFormatSignature,
  BeingWritten,
  HeaderNotAnImage,
  HeaderCutShort,
  SizeRefused,
  HeaderWorkerSilent,
  ChildSilent,
  // A child, the header worker or an attempt's, gave no answer within the
  // processor time of its step, or made no progress for the limit.
  DeadlinePassed,
  NoProgress,
  DecodeCutShort,
  DecodeNotAnImage,
  ChildSizeRefused,
  FileSizeNotLimited,
  EncodeFailed,
  OutputNotMade,
  WriteFailed,
  NotTheAnnouncedPng,
  ImageAccessUnread,
  NameNotGiven,
};

// What became of one change handed to the copy step, and why: a reason code
// and, where a system call explains it, its errno (0 otherwise).
struct CopyOutcome {
  enum class Kind : std::uint8_t {
    // Decoded, announced, and the copy written under its name.
    Copied,
    // Decoded and announced, but no copy was written (its name too long or
    // taken by a directory, the directory not writable, the disk full...).
    LoadedNotCopied,
    // Not decoded, but a later attempt may be: a writer has the file open,
    // or nobody can say whether one has.
    NotYet,
    // Not decoded, and waiting cannot change that until a writer opens the
    // file again, whose close brings a change of its own.
    NotAnImage,
    // Not tried, or not tried again: a stop was requested first.
    NotTried,
  };

  Kind kind = Kind::NotYet;
  CopyReason reason = CopyReason::ChildSilent;
  int error = 0;

  // Whether an image was found, whatever became of its copy: that ends the run.
  bool imageLoaded() const { return kind == Kind::Copied || kind == Kind::LoadedNotCopied; }
};

// Why a wait for a child was given up: its deadline or the no-progress
// limit; `otherwise` where it was not given up for either (the child ended,
// or a stop came first).
CopyReason reasonForOverrun(ProgressDeadline::Overrun overrun, CopyReason otherwise);

// "copied", "not an image"... and the reason, in a few words, followed by
// the system's text for the error where there is one.
std::string describeCopyOutcome(const CopyOutcome& outcome);

}  // namespace flipwatch
