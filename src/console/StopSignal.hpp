#pragma once

// Raises the stop flag and prints the closing notice. Installed for SIGABRT,
// SIGINT and SIGTERM; after SIGABRT the process still ends as an abort does.
void onStopSignal(int signalNumber);

void installStopSignalHandlers();
