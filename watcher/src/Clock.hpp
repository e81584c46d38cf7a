// The clock every timeout and wait of the watcher is measured with.
#pragma once

#include <chrono>

namespace efsw::detail {

using Clock = std::chrono::steady_clock;

}  // namespace efsw::detail
