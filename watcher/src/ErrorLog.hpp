// Process-wide text of the most recent failed add.
#pragma once

#include <string>

namespace efsw::detail {

void setLastError(std::string text);

// Text for a failed add of `path` with code `error` (an Errors::Error value);
// `systemError` is the errno behind it, or 0.
std::string describeError(int error, const std::string& path, int systemError);

}  // namespace efsw::detail
