#pragma once

#include "UniqueFd.hpp"

namespace flipwatch {

// One attempt as its child process runs it: decode the input the program
// opened, report the size on `channelFd`, flip and encode, report that, then
// write the PNG to the output file the program hands over there, and report
// how that went. It is given no path: it opens neither file itself. Returns
// the exit status.
int runAttemptChild(int channelFd, UniqueFd inputFd);

}  // namespace flipwatch
