#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FlipwatchProcess.hpp"
#include "TestImages.hpp"
#include "WatchedFolder.hpp"

// After `name` was dropped into the folder: the program announces it once
// with its size, ends with status 0 and nothing on standard error, and
// `outputName` beside it is an 8-bit PNG of the matching colour type holding
// `decoded` upside down. `timeout` bounds the wait for the announcement.
testing::AssertionResult madeFlippedCopy(FlipwatchProcess& process, const WatchedFolder& folder,
                                         const std::string& name, const std::string& outputName,
                                         const Pixels& decoded, std::chrono::milliseconds timeout = 10s);

// After `rejected` was reported and should have been passed over: drops a
// valid image and checks that the program, still running, flips that one
// correctly and makes nothing for `rejected` (whose copy would be `rejectedOutput`).
// `timeout` bounds the wait for the next image's announcement.
testing::AssertionResult flipsTheNextImage(FlipwatchProcess& process, const WatchedFolder& folder,
                                           const std::string& rejectedOutput,
                                           std::chrono::milliseconds timeout = 10s);
