#pragma once

#include <string>

#include "copy/CopyOutcome.hpp"

namespace flipwatch {

// Whether FLIPWATCH_DEBUG is 1. Read once, at start-up, before any other
// thread runs.
bool copyDiagnosticsRequested();

// One line on standard error: the change's path, its outcome and the reason.
void printCopyDiagnostic(const std::string& path, const CopyOutcome& outcome);

}  // namespace flipwatch
