// paks: code signatures of update packages. Windows trusts a downloaded
// program by its signature, so makers sign the package itself; signing and
// checking a signature are osslsigncode's work, started as a program with an
// argument vector, never through a shell, its output read through a pipe. Where the signature lies comes from the archive file
// system's own PE reader. Process start-up is the platform part of this file.
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "tools/paks.h"

#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr char signer[] = "osslsigncode";
constexpr int run_not_found = -2;

#ifdef _WIN32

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

int run_program(const std::vector<std::string>& argv, std::string* output) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    append_quoted(&line, a);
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
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi = {};
  std::vector<char> mutable_line(line.begin(), line.end());
  mutable_line.push_back(0);
  if (!CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi))
    return GetLastError() == ERROR_FILE_NOT_FOUND ? run_not_found : -1;
  close_write.release();
  CloseHandle(write_end);  // the pipe ends when the child's copy closes
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0) output->append(buf, got);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

#else

int run_program(const std::vector<std::string>& argv, std::string* output) {
  std::vector<std::string> copies(argv);
  std::vector<char*> args;
  for (std::string& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  bool write_open = true;
  auto close_fds = on_scope_exit([&] {
    close(fds[0]);
    if (write_open) close(fds[1]);
  });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto destroy = on_scope_exit([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  if (spawned != 0) return spawned == ENOENT ? run_not_found : -1;
  close(fds[1]);  // the pipe ends when the child's copies close
  write_open = false;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got > 0) output->append(buf, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

// Runs osslsigncode with args; what it printed in *log. The exit code,
// run_not_found when the tool is not installed, -1 when it cannot be started.
int run_signer(const std::vector<std::string>& args, std::string* log) {
  std::vector<std::string> argv = {signer};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, log);
}

std::string trimmed(const std::string& s) {
  size_t from = s.find_first_not_of(" \t\r");
  size_t to = s.find_last_not_of(" \t\r");
  return from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
}

// The line of the tool's output that says best what went wrong.
std::string signer_reason(const std::string& log) {
  std::string fallback;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = trimmed(log.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    if (line.rfind("Error", 0) == 0 || line.find("Unable") != std::string::npos ||
        line.find("Failed to") != std::string::npos || line.find("No signature") != std::string::npos ||
        line.find("Unrecognized") != std::string::npos || line.find("Corrupt") != std::string::npos)
      return line;
    if (line != "Failed" && line != "Succeeded") fallback = line;
  }
  return fallback.empty() ? std::string("no reason given") : fallback;
}

}  // namespace

int paks_signature_state(const std::string& path, int32_t* table_at, int32_t* table_size) {
  const FileHandle f = sys_open(path.c_str(), SYS_READ);
  if (f == -1) return PAK_PE_NOT_PE;
  const int32_t size = sys_size(f);
  const int32_t state = size < 0 ? PAK_PE_NOT_PE : pak_pe_cert_table(f, size, table_at, table_size);
  (void)sys_close(f);
  if (state == PAK_PE_SIGNED && static_cast<int64_t>(*table_at) + *table_size != size)
    return PAKS_SIGNED_INSIDE;
  return state;
}

int paks_sign_file(const PaksSigning& s, const std::string& in, const std::string& out,
                   std::string* problem) {
  std::vector<std::string> args = {"sign", "-certs", s.cert, "-key", s.key, "-h", "sha256"};
  // The passphrase reaches the tool through the maker's file, never on a
  // command line where other users of the machine could read it.
  if (!s.pass_file.empty()) args.insert(args.end(), {"-readpass", s.pass_file});
  if (!s.timestamp.empty()) args.insert(args.end(), {"-ts", s.timestamp});
  args.insert(args.end(), {"-in", in, "-out", out});
  (void)sys_force_delete(out.c_str());
  std::string log;
  const int code = run_signer(args, &log);
  if (code == 0) return 0;
  (void)sys_force_delete(out.c_str());
  if (code == run_not_found)
    *problem = "cannot sign: osslsigncode is not installed (Debian package osslsigncode)";
  else if (code < 0)
    *problem = "cannot sign: osslsigncode could not be started";
  else
    *problem = "signing failed: " + signer_reason(log);
  return -1;
}

int paks_check_signature(const std::string& path, const std::string& ca, std::string* verdict) {
  std::vector<std::string> args = {"verify"};
  if (!ca.empty()) args.insert(args.end(), {"-CAfile", ca});
  args.insert(args.end(), {"-in", path});
  std::string log;
  const int code = run_signer(args, &log);
  if (code == run_not_found) {
    *verdict = "osslsigncode is not installed; the signature was not checked";
    return PAKS_SIGNATURE_UNCHECKED;
  }
  if (code == 0) {
    *verdict = "osslsigncode verify: ok";
    return PAKS_SIGNATURE_OK;
  }
  if (code < 0) {
    *verdict = "osslsigncode could not be started; the signature was not checked";
    return PAKS_SIGNATURE_UNCHECKED;
  }
  if (log.find("MISMATCH") != std::string::npos)
    *verdict = "osslsigncode verify: failed: the file was changed after it was signed";
  else
    *verdict = "osslsigncode verify: failed: " + signer_reason(log);
  return PAKS_SIGNATURE_FAILED;
}
