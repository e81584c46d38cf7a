/*
 * Defines the one shared atomic flag, which starts out false.
 */
#include "StopFlag.hpp"

std::atomic<bool> stopRequested{false};
