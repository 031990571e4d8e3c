// Child processes: runs a program from an argument vector, never through a
// shell, with empty standard input and its output captured. One file per
// platform (proc_posix.cpp, proc_win32.cpp); builds on nothing above the C
// and C++ runtimes.
#pragma once

#include <cstdint>

// proc_run's result when the program is not found.
constexpr int32_t PROC_NOT_FOUND = -2;

// Receives what the child writes, in pieces as they come.
using ProcSink = void (*)(void* context, const char* data, int32_t len);

// Runs argv[0] (looked up in PATH when it has no folder) with the arguments
// argv[0..] (argv ends in a null), standard input empty, standard output and
// standard error both passed to sink in the order they come. Waits for the
// child. Its exit code (128 + the signal's number when a signal ended it);
// PROC_NOT_FOUND when there is no such program; -1 when it cannot be
// started.
int32_t proc_run(const char* const* argv, ProcSink sink, void* context);
