#pragma once

#include <string>

// One attempt as its child process runs it: decode the input, report the
// size on `channelFd`, wait there for the go-ahead, then flip, encode and
// write the output, reporting each step. Returns the exit status.
int runCopyChild(int channelFd, const std::string& inputPath, const std::string& outputPath);
