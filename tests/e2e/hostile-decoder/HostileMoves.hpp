#pragma once

// What the stand-in for a taken-over decoder does, named by the number after
// hostileMarker in the file it reads.
inline constexpr const char* hostileMarker = "hostile-decoder-move:";

enum HostileMove : int {
  hostileOpen = 201,  // open("/etc/passwd")
  // execve("/bin/sh"), the descriptors kept open first; the shell creates
  // the file HOSTILE_DECODER_MARK names
  hostileExec = 202,
  hostileSocket = 203,  // socket(AF_INET, SOCK_STREAM)
  hostileKill = 204,    // kill(the program, SIGTERM)
  hostilePtrace = 205,  // ptrace(PTRACE_SEIZE, the program)
  hostileHold = 206,    // waits in the box for ever, before the decode ends
  // Waits for ever once it comes to write the copy (the child's first
  // write(2)), so that it never reports the write.
  hostileHoldAtWrite = 207,
  // Waits for ever once it comes to end (_exit), after its last report.
  hostileHoldAtExit = 208,
  // In place of the flipped copy's one write, it writes:
  hostileNotAPng = 209,          // 9 bytes that are no PNG
  hostileOversized = 210,        // the copy's signature and header, then 64 MiB
  hostileOtherWidth = 211,       // the copy with another width in its header
  hostileOtherColourType = 212,  // the copy with another colour type in its header
  hostileTrailingBytes = 213,    // the copy and a few bytes after its end
  hostileCrash = 214,            // an illegal instruction
  // In place of the copy's one write: the copy written, then the output
  // mapped shared and writable, through which it could change after the write
  hostileSharedMapping = 215,
};
