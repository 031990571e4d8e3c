// Windows child processes through CreateProcessA and a pipe; contract in
// kit/proc.h.
#include "kit/proc.h"

#include "kit/scope.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a blank or a quote, backslashes doubled only where
// they precede a quote.
void append_quoted(std::string* line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    *line += std::string(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  *line += std::string(backslashes * 2, '\\');
  *line += '"';
}

}  // namespace

int32_t proc_run(const char* const* argv, ProcSink sink, void* context, const char* err_path) {
  if (!argv || !argv[0]) return -1;
  std::string line;
  for (const char* const* a = argv; *a; ++a) {
    if (!line.empty()) line += ' ';
    append_quoted(&line, *a);
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
  auto close_read = on_scope_exit([&] { CloseHandle(read_end); });
  auto close_write = on_scope_exit([&] { CloseHandle(write_end); });
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return -1;
  auto close_in = on_scope_exit([&] { CloseHandle(in); });
  HANDLE err = write_end;
  if (err_path) {
    err = CreateFileA(err_path, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err == INVALID_HANDLE_VALUE) return -1;
  }
  auto close_err = on_scope_exit([&] {
    if (err != write_end) CloseHandle(err);
  });
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = write_end;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  std::vector<char> mutable_line(line.begin(), line.end());
  mutable_line.push_back(0);
  if (!CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi))
    return GetLastError() == ERROR_FILE_NOT_FOUND ? PROC_NOT_FOUND : -1;
  close_write.release();
  CloseHandle(write_end);  // the pipe ends when the child's copy closes
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0)
    sink(context, buf, static_cast<int32_t>(got));
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int32_t>(code);
}

int32_t proc_set_env(const char* name, const char* value) {
  return _putenv_s(name, value ? value : "") == 0 ? 0 : -1;
}
