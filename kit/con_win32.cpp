// Windows console: a console control handler, the C runtime's stream modes,
// whole-line writes to a console, and code page 936 through
// MultiByteToWideChar; contracts in kit/con.h.
#include "kit/con.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

volatile LONG interrupted_flag = 0;
int32_t second_signal_code = 1;
volatile LONG interrupt_code = 0;

BOOL WINAPI on_console_event(DWORD event) {
  if (interrupted_flag) ExitProcess(static_cast<UINT>(second_signal_code));
  interrupt_code = event == CTRL_C_EVENT ? 130 : 143;
  interrupted_flag = 1;
  // Windows ends the process once this returns from a close, logoff or
  // shutdown event: wait here, and the main thread's exit ends both.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void con_catch_interrupts(int32_t exit_code) {
  second_signal_code = exit_code;
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool con_interrupted() { return interrupted_flag != 0; }

int32_t con_interrupt_code() { return interrupted_flag ? static_cast<int32_t>(interrupt_code) : 0; }

bool con_stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void con_binary_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

int32_t con_write(int32_t stream, const char* text, int32_t len) {
  if (len <= 0) return len == 0 ? 0 : -1;
  FILE* f = stream == CON_STDERR ? stderr : stdout;
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
    return std::fwrite(text, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len) ? 0 : -1;
  if (std::fflush(f) != 0) return -1;
  while (len > 0) {
    const int32_t n = con_piece(text, len, CON_WRITE_PIECE);
    DWORD done = 0;
    if (!WriteFile(h, text, static_cast<DWORD>(n), &done, nullptr) || done != static_cast<DWORD>(n)) return -1;
    text += n;
    len -= n;
  }
  return 0;
}

int32_t con_locale_charset(char* dst, int32_t capacity) {
  const int n = std::snprintf(dst, static_cast<size_t>(capacity > 0 ? capacity : 0), "CP%u", GetACP());
  return n > 0 && n < capacity ? 0 : -1;
}

bool con_names_native() { return true; }

// The ANSI code page is the archive's: names pass unchanged, whatever the
// charset asked for.
int32_t con_set_local(const char* charset) {
  (void)charset;
  return 0;
}

int32_t con_convert(int32_t how, const char* in, int32_t len, char* dst, int32_t capacity,
                    int32_t* taken) {
  if (len < 0 || capacity < 0) return -1;
  if (how != CON_GBK_TO_UTF8) {
    if (len > capacity) return -1;
    std::memcpy(dst, in, static_cast<size_t>(len));
    *taken = len;
    return len;
  }
  // One byte or one double-byte character at a time, so the conversion
  // stops exactly at a byte that is not GBK.
  int32_t i = 0;
  int32_t used = 0;
  while (i < len) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      if (used == capacity) return -1;
      dst[used++] = static_cast<char>(b);
      ++i;
      continue;
    }
    const int step = i + 1 < len ? 2 : 1;
    wchar_t wide[2];
    if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, in + i, step, wide, 2) != 1) break;
    char utf8[8];
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide, 1, utf8, sizeof utf8, nullptr, nullptr);
    if (m <= 0) break;
    if (m > capacity - used) return -1;
    std::memcpy(dst + used, utf8, static_cast<size_t>(m));
    used += m;
    i += step;
  }
  *taken = i;
  return used;
}
