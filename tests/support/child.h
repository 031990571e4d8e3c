// Test support: a program started as a user at a terminal starts it, its
// standard input and output pipes that the test writes and reads as it
// goes, its standard error a file or a terminal of its own, and its end
// awaited. POSIX only (child_posix.cpp): the terminal tests run natively.
#pragma once

#include <string>
#include <vector>

struct ChildStart {
  std::string program;           // run as it is named: no PATH lookup, no shell
  std::string folder;            // its working folder; empty: this process's
  std::vector<std::string> env;  // "NAME=value" set, "NAME" removed, the rest inherited
  bool err_terminal = false;     // standard error a terminal of its own...
  std::string err_path;          // ...else this file (created or emptied)
};

struct Child {
  int pid = -1;  // -1 when it did not start
  int in = -1;   // the write end of its standard input
  int out = -1;  // the read end of its standard output
  int err = -1;  // the terminal side the test reads, when it has one
};

struct ChildEnd {
  int code = -1;    // its exit code; 128 + the signal's number when one ended it
  std::string out;  // what was read from its standard output, all of it
  std::string err;  // what its terminal holds, when it had one
};

// Starts the program; Child::pid is -1 when it could not be started. A write
// to a program that has already ended fails rather than ending the test.
Child child_start(const ChildStart& how);

// Writes text to its standard input. false when not all of it went.
bool child_write(Child& c, const std::string& text);

// Reads its standard output, appending to *out, until *out holds what or
// timeout_s seconds pass. false on the timeout or the output's end first.
bool child_read_until(const Child& c, std::string* out, const std::string& what, int timeout_s = 60);

// Closes its standard input, reads the rest of its output (after *out when
// given), waits for its end and closes everything.
ChildEnd child_finish(Child& c, const std::string& out_so_far = "");
