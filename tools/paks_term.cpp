// paks: what reaches the terminal. Errors are one line on stderr; packed
// names stay bytes unless --utf8 asks for GBK to be shown as UTF-8; long work
// draws one progress line on stderr when that is a terminal. The conversion
// and the terminal test are the only platform calls of the tool.
#include "tools/paks.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <iconv.h>
#include <unistd.h>
#endif

namespace {

bool utf8_names = false;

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

void paks_set_utf8_names(bool on) { utf8_names = on; }

std::string paks_show_name(std::string_view name) {
  return utf8_names ? paks_gbk_to_utf8(name) : std::string(name);
}

#ifdef _WIN32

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
