#pragma once

#include <string>

// Copies the built program into `directory` (as "flipwatch", mode 0755) and
// returns the copy's path, or an empty text on failure. A copy lets a test
// give the program a "test" folder of its own beside it.
std::string copyProgramInto(const std::string& directory);

// Opens `path` for traversal by other users (mode 0711), for tests that run
// the program as an unprivileged user.
bool allowTraversal(const std::string& path);
