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
// argv[0..] (argv ends in a null) and standard input empty. Standard output
// goes to sink as it comes; standard error too, in the order they come, or,
// when err_path is not null, into the file err_path (created or emptied).
// Waits for the child. Its exit code (128 + the signal's number when a
// signal ended it); PROC_NOT_FOUND when there is no such program; -1 when it
// cannot be started.
int32_t proc_run(const char* const* argv, ProcSink sink, void* context, const char* err_path);

// Sets the environment variable name to value for the children started from
// now on; an empty value removes it. 0, or -1.
int32_t proc_set_env(const char* name, const char* value);
