// POSIX console: signals through sigaction, charsets through iconv;
// contracts in kit/con.h.
#include "kit/con.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

namespace {

// Set by on_signal at the first caught signal; from then on any further signal ends the process at
// once.
volatile sig_atomic_t interrupted_flag = 0;
// Read by on_signal; con_catch_interrupts sets it before installing the handler, so the handler
// never sees it change.
int32_t second_signal_code = 1;

volatile sig_atomic_t first_signal = 0;

// The first call only records the signal and sets the flag. A later one calls _exit, which may be
// used inside a handler where exit may not.
void on_signal(int sig) {
  if (interrupted_flag) _exit(second_signal_code);
  first_signal = sig;
  interrupted_flag = 1;
}

// iconv_open's failure value, also meaning that no conversion was chosen.
const iconv_t NO_CD = reinterpret_cast<iconv_t>(-1);

// The conversions of the run: none (the local charset is the archive's
// own), or a pair of descriptors kept open for the run.
iconv_t to_archive_cd = NO_CD;
iconv_t to_local_cd = NO_CD;

// Compares an upper-cased copy, so "cp936" matches "CP936".
bool same_as_archive(std::string charset) {
  for (char& c : charset) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return charset == "GBK" || charset == "CP936" || charset == "MS936" || charset == "WINDOWS-936";
}

// Opened on first use and kept. If iconv lacks GBK it stays NO_CD, and con_convert then passes
// only ASCII.
iconv_t gbk_to_utf8_cd() {
  static const iconv_t cd = iconv_open("UTF-8", "GBK");
  return cd;
}

}  // namespace

void con_catch_interrupts(int32_t exit_code) {
  second_signal_code = exit_code;
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes reads and writes the signal interrupted instead of failing them with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(sig, &sa, nullptr);
}

bool con_interrupted() { return interrupted_flag != 0; }

// For example, SIGINT (2) gives 128 + 2 = 130.
int32_t con_interrupt_code() { return interrupted_flag ? 128 + static_cast<int32_t>(first_signal) : 0; }

bool con_stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

void con_binary_stdio() {}

int32_t con_write(int32_t stream, const char* text, int32_t len) {
  if (len <= 0) return len == 0 ? 0 : -1;
  FILE* f = stream == CON_STDERR ? stderr : stdout;
  return std::fwrite(text, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len) ? 0 : -1;
}

int32_t con_locale_charset(char* dst, int32_t capacity) {
  // Adopts the environment's locale; without this, nl_langinfo would report the C locale's
  // codeset.
  std::setlocale(LC_CTYPE, "");
  std::string local = nl_langinfo(CODESET);
  // The C locale says ASCII; file names on such systems are UTF-8 all the same.
  if (local.empty() || local == "ANSI_X3.4-1968" || local == "ASCII") local = "UTF-8";
  // The charset and its NUL must fit: "UTF-8" needs a capacity of at least 6.
  if (capacity < 1 || local.size() >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, local.c_str(), local.size() + 1);
  return 0;
}

bool con_names_native() { return false; }

int32_t con_set_local(const char* charset) {
  char locale[64];
  if (!charset) {
    if (con_locale_charset(locale, sizeof locale) != 0) return -1;
    charset = locale;
  }
  // Both descriptors stay NO_CD, so con_convert copies these directions unchanged.
  if (same_as_archive(charset)) return 0;
  to_archive_cd = iconv_open("GBK", charset);
  to_local_cd = iconv_open(charset, "GBK");
  if (to_archive_cd == NO_CD || to_local_cd == NO_CD) return -1;
  return 1;
}

int32_t con_convert(int32_t how, const char* in, int32_t len, char* dst, int32_t capacity,
                    int32_t* taken) {
  const iconv_t cd = how == CON_TO_ARCHIVE ? to_archive_cd
                     : how == CON_TO_LOCAL ? to_local_cd
                                           : gbk_to_utf8_cd();
  if (len < 0 || capacity < 0) return -1;
  // Without a descriptor, the two local directions copy all len bytes as they are.
  if (cd == NO_CD) {
    if (how == CON_GBK_TO_UTF8) {
      // No converter: only ASCII passes.
      int32_t n = 0;
      while (n < len && static_cast<unsigned char>(in[n]) < 0x80) ++n;
      if (n > capacity) return -1;
      std::memcpy(dst, in, static_cast<size_t>(n));
      *taken = n;
      return n;
    }
    if (len > capacity) return -1;
    std::memcpy(dst, in, static_cast<size_t>(len));
    *taken = len;
    return len;
  }
  // Resets the shift state, so each call starts fresh whatever an earlier call left.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in);  // iconv's signature only; it does not write there
  size_t left = static_cast<size_t>(len);
  char* out = dst;
  size_t room = static_cast<size_t>(capacity);
  // On any error but E2BIG, iconv has already advanced src and out past what converted. The
  // partial result is returned, with *taken short of len.
  if (iconv(cd, &src, &left, &out, &room) == static_cast<size_t>(-1)) {
    if (errno == E2BIG) return -1;
  } else if (iconv(cd, nullptr, nullptr, &out, &room) == static_cast<size_t>(-1)) {
    return -1;  // a stateful charset's closing bytes did not fit
  }
  *taken = static_cast<int32_t>(src - in);
  return static_cast<int32_t>(out - dst);
}
