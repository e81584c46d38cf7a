#pragma once

namespace flipwatch {

// Named points of the copy step at which the test build of the program
// (flipwatch_seam, compiled with FLIPWATCH_TEST_SEAM) stops until the test
// that runs it lets it go on, so that the test can change the tree at an
// exact moment instead of guessing one with a sleep:
//   "attempt"  before the change's directory is opened for an attempt;
//   "input"    after the entry was pinned and found to be a regular file, before it
//              is opened for reading;
//   "header"   after the input's first bytes passed the signature check,
//              before it is handed to the header worker;
//   "output"   after the encode, before the output file is opened;
//   "publish"  after a complete write, before the copy gets its name.
// In the program itself they do nothing. Only TestSeam.cpp differs between
// the two builds, so that the rest of the program is compiled once for both.
void holdAtTestSeam(const char* point);

// True in the test build when FLIPWATCH_SEAM_NO_FILTER is 1: the attempts'
// system-call filter is then treated as one that cannot be built, as on a
// kernel without seccomp filters. Always false in the program itself.
bool testSeamRefusesFilter();

}  // namespace flipwatch
