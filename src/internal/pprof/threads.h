// What every thread of the process is doing: a symbolized stack of each, and
// the kernel's list of them.
#pragma once

#include <string>

namespace ostrel::internal::pprof {

// One block per thread: "thread <id> [<state>] <name>:" and then one line per
// frame, innermost first, with its function and "\t<file>:<line>". Other
// threads are asked for their stack by a real-time signal; a thread that
// blocks it or does not answer within a moment shows "(no stack)". One dump
// at a time; thread-safe.
std::string ThreadStacks();

// The real-time signal that asks a thread for its stack. A thread that must
// not see its system calls interrupted (one with socket timeouts) blocks it.
int StackSignal();

// The threads of /proc/self/task, one line each after a header: id, name,
// state and the user and system CPU seconds.
std::string ThreadList();

}  // namespace ostrel::internal::pprof
