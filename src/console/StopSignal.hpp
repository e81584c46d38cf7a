#pragma once

namespace flipwatch {

// Installs the handler of SIGABRT, SIGINT and SIGTERM: it raises the stop
// flag and prints the closing notice; after SIGABRT the process still ends as
// an abort does.
void installStopSignalHandlers();

}  // namespace flipwatch
