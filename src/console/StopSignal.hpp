#pragma once

// Prints the closing notice and raises the stop flag. Installed for SIGABRT,
// SIGINT and SIGTERM; after SIGABRT the process still ends as an abort does.
void onStopSignal(int signalNumber);

void installStopSignalHandlers();
