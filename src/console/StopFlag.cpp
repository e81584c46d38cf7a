#include "console/StopFlag.hpp"

std::atomic<bool> stopRequested{false};
