// paks: code signatures of update packages. Windows trusts a downloaded
// program by its signature, so makers sign the package itself; signing and
// checking a signature are osslsigncode's work, started as a program with an
// argument vector, never through a shell, its output read through a pipe
// (kit/proc.h). Where the signature lies comes from the archive file
// system's own PE reader.
#include "kit/proc.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "tools/paks.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char SIGNER[] = "osslsigncode";

void append_output(void* context, const char* data, int32_t len) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(len));
}

int run_program(const std::vector<std::string>& argv, std::string* output) {
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  return proc_run(args.data(), append_output, output, nullptr);
}

// Runs osslsigncode with args; what it printed in *log. The exit code,
// PROC_NOT_FOUND when the tool is not installed, -1 when it cannot be started.
int run_signer(const std::vector<std::string>& args, std::string* log) {
  std::vector<std::string> argv = {SIGNER};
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

std::string paks_sign_file(const PaksSigning& s, const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"sign", "-certs", s.cert, "-key", s.key, "-h", "sha256"};
  // The passphrase reaches the tool through the maker's file, never on a
  // command line where other users of the machine could read it.
  if (!s.pass_file.empty()) args.insert(args.end(), {"-readpass", s.pass_file});
  if (!s.timestamp.empty()) args.insert(args.end(), {"-ts", s.timestamp});
  args.insert(args.end(), {"-in", in, "-out", out});
  (void)sys_force_delete(out.c_str());
  std::string log;
  const int code = run_signer(args, &log);
  if (code == 0) return {};
  (void)sys_force_delete(out.c_str());
  if (code == PROC_NOT_FOUND) return "cannot sign: osslsigncode is not installed (Debian package osslsigncode)";
  if (code < 0) return "cannot sign: osslsigncode could not be started";
  return "signing failed: " + signer_reason(log);
}

int paks_check_signature(const std::string& path, const std::string& ca, std::string* verdict) {
  std::vector<std::string> args = {"verify"};
  if (!ca.empty()) args.insert(args.end(), {"-CAfile", ca});
  args.insert(args.end(), {"-in", path});
  std::string log;
  const int code = run_signer(args, &log);
  if (code == PROC_NOT_FOUND) {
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
