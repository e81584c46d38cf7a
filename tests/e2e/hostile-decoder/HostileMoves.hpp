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
  hostileHold = 206,    // waits in the box for ever
  hostileCrash = 207,   // an illegal instruction
};
