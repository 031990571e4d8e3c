// paks: what reaches the terminal. Errors are one line on stderr; packed
// names are converted between the archive's GBK and the local charset (the
// locale's, or --codepage) at the tool's edges; long work draws one progress
// line on stderr when that is a terminal. The conversion and the terminal
// test are the only platform calls of the tool.
#include "tools/paks.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#endif

namespace {

volatile sig_atomic_t interrupted_flag = 0;

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
  if (interrupted_flag) ExitProcess(PAKS_FAILED);
  interrupted_flag = 1;
  // Windows ends the process once this returns from a close, logoff or
  // shutdown event: wait here, and the main thread's exit ends both.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}
#else
void on_signal(int) {
  if (interrupted_flag) _exit(PAKS_FAILED);
  interrupted_flag = 1;
}
#endif

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

void append_escaped(std::string* out, unsigned char byte) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", byte);
  *out += hex;
}

}  // namespace

int paks_error(std::string_view what, std::string_view problem) {
  std::string line = "paks: ";
  line.append(what);
  line += ": ";
  line.append(problem);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return PAKS_FAILED;
}

int paks_usage_error(std::string_view command, std::string_view problem) {
  std::string line = "paks ";
  line.append(command);
  line += ": ";
  line.append(problem);
  line += " (see paks ";
  line.append(command);
  line += " --help)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return PAKS_USAGE;
}

#ifdef _WIN32

namespace {
bool utf8_names = false;
}  // namespace

// The ANSI code page is the archive's: names pass unchanged, and only --utf8
// shows them converted.
int paks_set_names(const std::string* codepage, bool raw, bool utf8, std::string* problem) {
  (void)codepage;
  (void)raw;
  (void)problem;
  utf8_names = utf8;
  return 0;
}

bool paks_to_archive(std::string_view local, std::string* out, std::string* bad) {
  (void)bad;
  out->assign(local);
  return true;
}

bool paks_to_local(std::string_view archive, std::string* out) {
  out->assign(archive);
  return true;
}

std::string paks_show_name(std::string_view name) {
  return utf8_names ? paks_gbk_to_utf8(name) : std::string(name);
}

std::string paks_gbk_to_utf8(std::string_view gbk) {
  // One byte or one double-byte character at a time, so a bad byte is
  // escaped on its own and the rest still converts.
  std::string out;
  size_t i = 0;
  while (i < gbk.size()) {
    unsigned char b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int len = (i + 1 < gbk.size()) ? 2 : 1;
    wchar_t wide[2];
    int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data() + i, len, wide, 2);
    if (n == 1) {
      char utf8[8];
      int m = WideCharToMultiByte(CP_UTF8, 0, wide, 1, utf8, sizeof utf8, nullptr, nullptr);
      if (m > 0) {
        out.append(utf8, static_cast<size_t>(m));
        i += static_cast<size_t>(len);
        continue;
      }
    }
    append_escaped(&out, b);
    ++i;
  }
  return out;
}

#else

namespace {

// The conversions of the run: none (raw names, or a local charset that is
// the archive's own), or a pair of iconv descriptors kept open for the run.
bool convert_names = false;
iconv_t to_archive_cd = reinterpret_cast<iconv_t>(-1);
iconv_t to_local_cd = reinterpret_cast<iconv_t>(-1);

bool same_as_archive(std::string charset) {
  for (char& c : charset) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return charset == "GBK" || charset == "CP936" || charset == "MS936" || charset == "WINDOWS-936";
}

// Converts all of in; false at the first sequence that cannot be converted,
// with *at its offset in the input.
bool convert(iconv_t cd, std::string_view in, std::string* out, size_t* at) {
  out->clear();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string copy(in);
  char* src = copy.data();
  size_t left = copy.size();
  char buf[256];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      *at = static_cast<size_t>(src - copy.data());
      return false;
    }
  }
  char* dst = buf;
  size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &room);  // a stateful charset's closing bytes
  out->append(buf, static_cast<size_t>(dst - buf));
  return true;
}

// The local character that starts at in[at], for a message: a UTF-8
// sequence whole, any other byte alone.
std::string local_char_at(std::string_view in, size_t at) {
  size_t len = 1;
  const auto lead = static_cast<unsigned char>(in[at]);
  if (lead >= 0xC0) len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return std::string(in.substr(at, len));
}

}  // namespace

int paks_set_names(const std::string* codepage, bool raw, bool utf8, std::string* problem) {
  convert_names = false;
  if (raw) return 0;
  std::string local;
  if (codepage) {
    local = *codepage;
  } else if (utf8) {
    local = "UTF-8";
  } else {
    std::setlocale(LC_CTYPE, "");
    local = nl_langinfo(CODESET);
    // The C locale says ASCII; file names on such systems are UTF-8 all the same.
    if (local.empty() || local == "ANSI_X3.4-1968" || local == "ASCII") local = "UTF-8";
  }
  if (same_as_archive(local)) return 0;
  to_archive_cd = iconv_open("GBK", local.c_str());
  to_local_cd = iconv_open(local.c_str(), "GBK");
  if (to_archive_cd == reinterpret_cast<iconv_t>(-1) || to_local_cd == reinterpret_cast<iconv_t>(-1)) {
    *problem = "no conversion between " + local + " and GBK";
    return -1;
  }
  convert_names = true;
  return 0;
}

bool paks_to_archive(std::string_view local, std::string* out, std::string* bad) {
  if (!convert_names) {
    out->assign(local);
    return true;
  }
  size_t at = 0;
  if (convert(to_archive_cd, local, out, &at)) return true;
  *bad = local_char_at(local, at);
  return false;
}

bool paks_to_local(std::string_view archive, std::string* out) {
  if (!convert_names) {
    out->assign(archive);
    return true;
  }
  size_t at = 0;
  return convert(to_local_cd, archive, out, &at);
}

std::string paks_show_name(std::string_view name) {
  if (!convert_names) return std::string(name);
  std::string out;
  std::string part;
  while (!name.empty()) {
    size_t at = 0;
    if (convert(to_local_cd, name, &part, &at)) {
      out += part;
      break;
    }
    // What comes before the bad byte converts; the byte shows as \xNN.
    size_t ignored = 0;
    if (at > 0 && convert(to_local_cd, name.substr(0, at), &part, &ignored)) out += part;
    append_escaped(&out, static_cast<unsigned char>(name[at]));
    name.remove_prefix(at + 1);
  }
  return out;
}

std::string paks_gbk_to_utf8(std::string_view gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter: show every non-ASCII byte escaped rather than raw.
    std::string out;
    for (char c : gbk) {
      unsigned char b = static_cast<unsigned char>(c);
      if (b < 0x80) out += c;
      else append_escaped(&out, b);
    }
    return out;
  }
  std::string out;
  std::string in(gbk);
  char* src = in.data();
  size_t left = in.size();
  char buf[256];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or cut-off sequence: escape its first byte, go on after it.
      append_escaped(&out, static_cast<unsigned char>(*src));
      ++src;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

#endif

void paks_catch_signals() {
#ifdef _WIN32
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(sig, &sa, nullptr);
#endif
}

bool paks_interrupted() { return interrupted_flag != 0; }

void paks_binary_stdio() {
#ifdef _WIN32
  // The same bytes on both targets: lines end in "\n" and cat copies exactly.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

int paks_write_stdout(const void* data, size_t len) {
  return std::fwrite(data, 1, len, stdout) == len ? 0 : -1;
}

void paks_stdout_utf8() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
}

PaksProgress::PaksProgress(std::string label, int64_t total)
    : label_(std::move(label)), total_(total), enabled_(stderr_is_terminal()) {
  draw(true);
}

PaksProgress::~PaksProgress() { done(); }

void PaksProgress::set_label(std::string label) {
  label_ = std::move(label);
  draw(true);
}

void PaksProgress::advance(int64_t amount) {
  done_ += amount;
  draw(false);
}

void PaksProgress::draw(bool force) {
  if (!enabled_) return;
  int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 0;
  if (percent > 100) percent = 100;
  if (!force && percent == last_percent_) return;
  last_percent_ = percent;
  // Long labels keep their end, where the file name is.
  std::string text;
  if (label_.size() > 60) text.append("...").append(label_, label_.size() - 57, 57);
  else text = label_;
  if (total_ > 0) {
    char tail[16];
    std::snprintf(tail, sizeof tail, " %d%%", percent);
    text += tail;
  }
  std::fprintf(stderr, "\rpaks: %-70s", text.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void PaksProgress::done() {
  if (!shown_) return;
  std::fprintf(stderr, "\r%-77s\r", "");
  std::fflush(stderr);
  shown_ = false;
  enabled_ = false;
}
