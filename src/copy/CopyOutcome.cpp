/*
 * Turns the outcome of a change into one line of text, and an overrun of a child's wait into a
 * reason code. The line joins up to three parts with colons: the kind, the reason and, for a
 * nonzero errno, the system's text. The two lookups are independent, so nothing here checks that a
 * kind and a reason belong together.
 */
#include "copy/CopyOutcome.hpp"

#include <string_view>

#include "SystemErrorText.hpp"

namespace flipwatch {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// kind added without its text. The last kind breaks out to the final return, which gives every
// path a value.
std::string_view kindText(CopyOutcome::Kind kind) {
  switch (kind) {
    case CopyOutcome::Kind::Copied:
      return "copied";
    case CopyOutcome::Kind::LoadedNotCopied:
      return "loaded, not copied";
    case CopyOutcome::Kind::NotYet:
      return "not decoded yet";
    case CopyOutcome::Kind::NotAnImage:
      return "not an image";
    case CopyOutcome::Kind::NotTried:
      break;
  }
  return "not tried";
}

// Built like kindText: a reason without a case of its own would read as a copy that could not be
// given its name.
std::string_view reasonText(CopyReason reason) {
  switch (reason) {
    case CopyReason::CopyWritten:
      return "copy written";
    case CopyReason::StopRequested:
      return "a stop was requested first";
    case CopyReason::DirectoryNotOpened:
      return "its directory could not be opened below the watched one";
    case CopyReason::NotARegularFile:
      return "not a regular file";
    case CopyReason::InputNotOpened:
      return "could not be opened for reading";
    case CopyReason::TooShortForAnyHeader:
      return "too short for any image header";
    case CopyReason::NoFormatSignature:
      return "its first bytes start no image format";
    case CopyReason::BeingWritten:
      return "a process has it open for writing";
    case CopyReason::HeaderNotAnImage:
      return "the header reader found no image format";
    case CopyReason::HeaderCutShort:
      return "cut short within its header";
    case CopyReason::SizeRefused:
      return "its header claims a size that is never decoded";
    case CopyReason::HeaderWorkerSilent:
      return "the header test gave no answer";
    case CopyReason::ChildSilent:
      return "the decoding child ended without a decode";
    case CopyReason::DeadlinePassed:
      return "the child used its step's processor time without answering";
    case CopyReason::NoProgress:
      // The figure is fixed text, not computed from the limit, so the two must be changed
      // together.
      return "the child made no progress for 10 seconds";
    case CopyReason::DecodeCutShort:
      return "cut short: the decoder needed bytes past its end";
    case CopyReason::DecodeNotAnImage:
      return "the decoder found no image";
    case CopyReason::ChildSizeRefused:
      return "the decoding child announced a size that is never decoded";
    case CopyReason::FileSizeNotLimited:
      return "the decoding child's file size could not be limited";
    case CopyReason::EncodeFailed:
      return "the encode failed";
    case CopyReason::OutputNotMade:
      return "the output file could not be made";
    case CopyReason::WriteFailed:
      return "the copy was not written whole";
    case CopyReason::NotTheAnnouncedPng:
      return "what was written is not the announced PNG";
    case CopyReason::ImageAccessUnread:
      return "the image's permissions could not be read";
    case CopyReason::NameNotGiven:
      break;
  }
  return "the copy could not be given its name";
}

}  // namespace

// With no overrun the caller's own reason stands: a header worker that simply died stays
// HeaderWorkerSilent.
CopyReason reasonForOverrun(ProgressDeadline::Overrun overrun, CopyReason otherwise) {
  switch (overrun) {
    case ProgressDeadline::Overrun::BudgetUsed:
      return CopyReason::DeadlinePassed;
    case ProgressDeadline::Overrun::NoProgress:
      return CopyReason::NoProgress;
    case ProgressDeadline::Overrun::None:
      break;
  }
  return otherwise;
}

std::string describeCopyOutcome(const CopyOutcome& outcome) {
  std::string text(kindText(outcome.kind));
  text += ": ";
  text += reasonText(outcome.reason);
  // Zero means no system call explains the outcome, so the text ends after the reason: a default
  // CopyOutcome gives "not decoded yet: the decoding child ended without a decode".
  if (outcome.error != 0) {
    text += ": ";
    text += systemErrorText(outcome.error);
  }
  return text;
}

}  // namespace flipwatch
