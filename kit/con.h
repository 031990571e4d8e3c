// The console of a command-line program: interrupt signals, whether stderr
// is a terminal, binary standard streams, and text between the archives'
// GBK (code page 936) and the local charset. One file per platform
// (con_posix.cpp, con_win32.cpp) and the portable escape form (con.cpp);
// builds on nothing above the C and C++ runtimes.
#pragma once

#include <cstdint>

// Directions of con_convert.
constexpr int32_t CON_TO_ARCHIVE = 0;   // the local charset to GBK
constexpr int32_t CON_TO_LOCAL = 1;     // GBK to the local charset
constexpr int32_t CON_GBK_TO_UTF8 = 2;  // GBK to UTF-8, whatever the local charset

// ---- interrupts ---------------------------------------------------------------

// Catches SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C, Ctrl+Break and the
// closing of the console window) so that work can end at a safe point:
// con_interrupted() then turns true. A second signal ends the process at
// once with exit_code. Process-wide; call once.
void con_catch_interrupts(int32_t exit_code);
// True once a caught signal arrived.
bool con_interrupted();
// The exit code that tells a caller which signal stopped the work, as a
// shell reports it: 128 + the signal's number (130 SIGINT, 143 SIGTERM,
// 129 SIGHUP); on Windows 130 for Ctrl+C and 143 for the others. 0 while
// no signal has arrived.
int32_t con_interrupt_code();

// ---- standard streams -----------------------------------------------------------

// Streams of con_write.
constexpr int32_t CON_STDOUT = 1;
constexpr int32_t CON_STDERR = 2;
// The most bytes con_write gives a console in one call (older consoles
// refuse much larger writes).
constexpr int32_t CON_WRITE_PIECE = 8192;

// True when stderr is a terminal.
bool con_stderr_is_terminal();
// Puts stdout and stderr in binary mode where the platform has a text mode,
// so lines end in "\n" on both targets.
void con_binary_stdio();
// Writes text[0..len) to stream (CON_STDOUT or CON_STDERR), behind what the
// C runtime still holds for it. A Windows console gets the text in as few
// write calls as it takes, each of whole lines (con_piece): a console shows
// a double-byte character split over two writes as two wrong ones, and the
// C runtime writes an unbuffered stream a byte at a time. Anywhere else
// (a file, a pipe, a POSIX terminal) the bytes go through the C runtime's
// stream as they are. 0; -1 when the stream fails.
int32_t con_write(int32_t stream, const char* text, int32_t len);
// How many bytes of text[0..len) (len >= 0) one console write takes: all
// of it when len <= max; else the most whole lines that fit in max bytes;
// else (a first line longer than max) at most max bytes that end between
// two characters, a byte 0x81-0xFE leading a double-byte character as in
// the archives' GBK. At least 1 when len > 0 and max >= 2.
int32_t con_piece(const char* text, int32_t len, int32_t max);

// ---- charsets -------------------------------------------------------------------------

// The locale's charset into dst (NUL-terminated): the C locale counts as
// UTF-8, file names on such systems being UTF-8 all the same; on Windows the
// ANSI code page, "CP<number>". 0, or -1 when it does not fit in capacity.
int32_t con_locale_charset(char* dst, int32_t capacity);
// True where the system speaks the archives' charset itself (Windows: the
// ANSI code page), so names never convert.
bool con_names_native();
// Chooses the local charset of CON_TO_ARCHIVE and CON_TO_LOCAL: charset, or
// the locale's when null. 1 when names convert; 0 when they pass unchanged
// (charset is GBK's own, or on Windows always: the ANSI code page is the
// archives'); -1 when there is no conversion between charset and GBK (names
// then pass unchanged). Process-wide; the conversion stays open until exit.
int32_t con_set_local(const char* charset);
// Converts in[0..len) in direction how (CON_*) into dst, and stops at the
// first sequence that cannot be converted. Returns the bytes written (no NUL
// is added) with *taken the input bytes consumed (len when all converted),
// or -1 when dst has no room (4 * len bytes always do).
int32_t con_convert(int32_t how, const char* in, int32_t len, char* dst, int32_t capacity,
                    int32_t* taken);
// in[0..len) converted in direction how for display: a byte that does not
// convert comes out as \xNN (ASCII as itself) and the rest still converts.
// Writes a NUL-terminated string; returns its length, or -1 when capacity
// is below 4 * len + 1.
int32_t con_for_display(int32_t how, const char* in, int32_t len, char* dst, int32_t capacity);
