// Child processes: runs a program from an argument vector, never through a
// shell, with its standard streams where the caller says (empty standard
// input and captured output unless told otherwise), and reports what it
// used. One file per platform (proc_posix.cpp, proc_win32.cpp) beneath a
// shared one (proc.cpp); builds on nothing above the C and C++ runtimes.
#pragma once

#include <cstdint>

// proc_run's result when the program is not found.
constexpr int32_t PROC_NOT_FOUND = -2;

// Where a child's standard output or standard error goes.
constexpr int32_t PROC_TO_SINK = 0;     // to the sink, in pieces as they come
constexpr int32_t PROC_TO_FILE = 1;     // into the file named beside it (created or emptied)
constexpr int32_t PROC_TO_NOTHING = 2;  // discarded
constexpr int32_t PROC_TO_PARENT = 3;   // this process's own stream

// Receives what the child writes, in pieces as they come.
using ProcSink = void (*)(void* context, const char* data, int32_t len);

// How to start a child; zero-initialised it is proc_run's way without an
// error file (no sink: what would go to it is discarded).
struct ProcOptions {
  const char* folder;   // its working folder; null: this process's
  const char* in_path;  // standard input from this file; null: empty
  int32_t out_to;       // PROC_TO_*
  const char* out_path; // the file when out_to is PROC_TO_FILE
  int32_t err_to;       // PROC_TO_*; PROC_TO_SINK interleaves it with the output
  const char* err_path; // the file when err_to is PROC_TO_FILE
  ProcSink sink;
  void* context;
};

// What a finished child used; -1 in a field the platform does not tell.
// Linux counts into a child's peak the resident size of the process that
// started it (the high-water mark carries over the start), so a small
// process of its own is the place to start a program whose memory is
// measured.
struct ProcUsage {
  int64_t peak_kib;  // its peak resident memory, KiB
  int64_t cpu_us;    // its user + system CPU time, microseconds
  int64_t wall_us;   // from its start to its end, microseconds
};

// Runs argv[0] (looked up in PATH when it has no folder) with the arguments
// argv[0..] (argv ends in a null) and standard input empty. Standard output
// goes to sink as it comes; standard error too, in the order they come, or,
// when err_path is not null, into the file err_path (created or emptied).
// Waits for the child. Its exit code (128 + the signal's number when a
// signal ended it); PROC_NOT_FOUND when there is no such program; -1 when it
// cannot be started (a file of the options cannot be opened, the working
// folder is not there).
int32_t proc_run(const char* const* argv, ProcSink sink, void* context, const char* err_path);

// proc_run with the streams and working folder of options; when usage is
// not null it receives what the child used (all -1 when it did not run).
// Results as proc_run's.
int32_t proc_run_with(const char* const* argv, const ProcOptions* options, ProcUsage* usage);

// Sets the environment variable name to value for the children started from
// now on; an empty value removes it. 0, or -1.
int32_t proc_set_env(const char* name, const char* value);
