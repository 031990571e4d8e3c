// Windows child processes through CreateProcessA and a pipe; contract in
// kit/proc.h.
#include "kit/proc.h"

#include "kit/scope.h"
#include "kit/sys.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a blank or a quote, backslashes doubled only where
// they precede a quote. The parser reads a double-byte character of the
// ANSI code page as one, so its second byte is never a backslash, even as
// 0x5C (a folder ending in such a character, quoted, must not end in \").
void append_quoted(std::string* line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    *line += std::string(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    *line += c;
    if (sys_is_lead_byte(c) && i + 1 < arg.size()) *line += arg[++i];
  }
  *line += std::string(backslashes * 2, '\\');
  *line += '"';
}

// Handles opened with these pass to the child.
SECURITY_ATTRIBUTES inherit_attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// The handles the child gets, opened here; nullptr when not open.
struct ChildHandles {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  HANDLE pipe_read = nullptr;
  HANDLE pipe_write = nullptr;
};

void close_all(ChildHandles* h) {
  for (HANDLE* handle : {&h->in, &h->out, &h->err, &h->pipe_read, &h->pipe_write}) {
    if (*handle && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
  }
}

// Opens where one output stream goes: *child is the handle the child gets
// (a file kept in *owned, the pipe's write end, or this process's own
// stream std_id). false when it cannot be opened.
bool open_output(int32_t to, const char* path, DWORD std_id, HANDLE* owned, ChildHandles* h,
                 HANDLE* child) {
  switch (to) {
    case PROC_TO_FILE:
    case PROC_TO_NOTHING:
      if (to == PROC_TO_FILE && !path) return false;
      *owned = CreateFileA(to == PROC_TO_FILE ? path : "NUL", GENERIC_WRITE, FILE_SHARE_READ,
                           &inherit_attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (*owned == INVALID_HANDLE_VALUE) {
        *owned = nullptr;
        return false;
      }
      *child = *owned;
      return true;
    case PROC_TO_PARENT:
      *child = GetStdHandle(std_id);
      return true;
    default:
      if (!h->pipe_write) {
        if (!CreatePipe(&h->pipe_read, &h->pipe_write, &inherit_attributes, 0)) return false;
        SetHandleInformation(h->pipe_read, HANDLE_FLAG_INHERIT, 0);
      }
      *child = h->pipe_write;
      return true;
  }
}

int64_t ticks(const FILETIME& t) {
  return static_cast<int64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

}  // namespace

int32_t proc_run_with(const char* const* argv, const ProcOptions* options, ProcUsage* usage) {
  if (usage) *usage = {-1, -1, -1};
  if (!argv || !argv[0] || !options) return -1;
  std::string line;
  for (const char* const* a = argv; *a; ++a) {
    if (!line.empty()) line += ' ';
    append_quoted(&line, *a);
  }
  ChildHandles h;
  auto close_handles = on_scope_exit([&] { close_all(&h); });
  h.in = CreateFileA(options->in_path ? options->in_path : "NUL", GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit_attributes, OPEN_EXISTING, 0, nullptr);
  if (h.in == INVALID_HANDLE_VALUE) return -1;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  if (!open_output(options->out_to, options->out_path, STD_OUTPUT_HANDLE, &h.out, &h, &out) ||
      !open_output(options->err_to, options->err_path, STD_ERROR_HANDLE, &h.err, &h, &err))
    return -1;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = h.in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  std::vector<char> mutable_line(line.begin(), line.end());
  mutable_line.push_back(0);
  const auto start = std::chrono::steady_clock::now();
  if (!CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      options->folder, &si, &pi))
    return GetLastError() == ERROR_FILE_NOT_FOUND ? PROC_NOT_FOUND : -1;
  auto close_process = on_scope_exit([&] {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  });
  if (h.pipe_write) {
    CloseHandle(h.pipe_write);  // the pipe ends when the child's copy closes
    h.pipe_write = nullptr;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h.pipe_read, buf, sizeof buf, &got, nullptr) && got > 0)
      if (options->sink) options->sink(options->context, buf, static_cast<int32_t>(got));
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  if (usage) {
    usage->wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    FILETIME created, ended, kernel, user;
    if (GetProcessTimes(pi.hProcess, &created, &ended, &kernel, &user))
      usage->cpu_us = (ticks(kernel) + ticks(user)) / 10;  // 100 ns ticks
    // The peak would need psapi; benchmarks that measure memory run on Linux.
  }
  return static_cast<int32_t>(code);
}

int32_t proc_set_env(const char* name, const char* value) {
  return _putenv_s(name, value ? value : "") == 0 ? 0 : -1;
}
