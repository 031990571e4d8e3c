// Test support: the built programs started as processes, as their users
// start them (kit/proc.h: an argument vector, no shell), their exit code and
// output kept; and the environment they inherit.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int code = -1;  // the exit code; -1 when the program could not be started
  std::string out;
  std::string err;
};

// The path of a program the build made, as this test program must name it:
// in the host's form natively, under Wine on drive Z: in Windows form.
std::string built_program(const char* host_path);

// Runs argv (argv[0] looked up on PATH when it names no folder) with
// standard input empty; standard error passes through the file err_path,
// which is removed again.
RunResult run_program(const std::vector<std::string>& argv, const std::string& err_path);

// paks (the program exe) with args; err_path as for run_program.
RunResult run_paks(const std::string& exe, const std::vector<std::string>& args,
                   const std::string& err_path);

// Sets the variable for the programs started from now on; empty removes it.
void set_env(const char* name, const std::string& value);
