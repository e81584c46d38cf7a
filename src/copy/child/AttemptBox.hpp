#pragma once

// Shuts an attempt's child in before it reads the first byte of the image:
// closes every descriptor it inherited but the standard streams (the null
// device by then), the input and the socket to the program, then enters the
// system-call filter, which lets it read the input, talk to the program and
// write the output file the program will hand over. False when either step
// failed; the child must then leave without decoding.
bool enterAttemptBox(int inputFd, int channelFd);
