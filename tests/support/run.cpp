/*
 * Runs built programs through proc_run with an argument vector. Standard output is gathered into a
 * string by a callback, and standard error goes through a file that is read and then removed.
 * built_program gives the path of a built program in the form this test program must use.
 */
#include "tests/support/run.h"

#include "kit/proc.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstdio>

namespace {

void append_output(void* context, const char* data, int32_t len) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(len));
}

}  // namespace

std::string built_program(const char* host_path) {
  std::string exe = host_path;
#ifdef _WIN32
  // The build system names it in the build host's form; under Wine the
  // host's root is drive Z:.
  if (!exe.empty() && exe[0] == '/') {
    // For example, /home/b/paks becomes Z:\home\b\paks.
    exe = "Z:" + exe;
    std::replace(exe.begin(), exe.end(), '/', '\\');
  }
#endif
  return exe;
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& err_path) {
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  RunResult r;
  const int32_t code = proc_run(args.data(), append_output, &r.out, err_path.c_str());
  // Every negative result from proc_run becomes -1, the "could not start" value of RunResult.
  r.code = code < 0 ? -1 : code;
  const Bytes err = read_file(err_path);
  r.err.assign(err.begin(), err.end());
  std::remove(err_path.c_str());
  return r;
}

RunResult run_paks(const std::string& exe, const std::vector<std::string>& args,
                   const std::string& err_path) {
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, err_path);
}

void set_env(const char* name, const std::string& value) { (void)proc_set_env(name, value.c_str()); }
