#pragma once

#include <sys/types.h>

#include <functional>

// Forks a child of the program that first cuts itself off from the
// program's signal handlers, terminal and console, ties its life to the
// thread that forked it and bounds what it may consume (ChildIsolation),
// then runs `body` and exits with what it returns, never coming back. The
// fork happens with every signal blocked, so that none of the program's
// handlers can run in the child before it has reset them. Returns the
// child's id, or -1 when it could not be started.
pid_t forkIsolatedChild(const std::function<int()>& body);
