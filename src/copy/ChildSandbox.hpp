#pragma once

#include "sandbox/ChildSetUp.hpp"
#include "sandbox/Sandbox.hpp"

namespace flipwatch {

// The limits of every sandboxed child of the copy step (an attempt's child,
// the header worker), chosen from the largest image the size check lets
// through, so that they only ever stop a runaway decoder.
SandboxLimits childSandboxLimits();

// The sandbox's options: in the test build, FLIPWATCH_SEAM_NO_FILTER=1 asks
// for the sandbox without its system-call filter.
SandboxOptions childSandboxOptions();

}  // namespace flipwatch
