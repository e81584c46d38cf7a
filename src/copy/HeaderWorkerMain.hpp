#pragma once

namespace flipwatch {

// The header worker as its process runs it: shuts out every descriptor but
// its socket to the program, enters the sandbox, then, for each input the
// program hands over on `channelFd`, runs the decoder's header reader on it,
// closes it and answers. Ends once the program closes its end. Returns the
// exit status.
int runHeaderWorker(int channelFd);

}  // namespace flipwatch
