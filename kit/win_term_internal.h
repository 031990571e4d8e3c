// Internals of the terminal stand-in of kit/win.h shared by its files:
// win_term.cpp (windows, dialogs, the message queue, the folder browser),
// win_term_text.cpp (standard input, text and the progress line) and
// win_term_sys.cpp (threads, mutexes, lock files and time). Not for other
// modules.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kit/win.h"

// ---- win_term_text.cpp: standard input and text -----------------------------

// Bytes of the longest answer line with its NUL.
constexpr int WIN_TERM_LINE_SIZE = 4096;
// read_line's results besides a length.
constexpr int WIN_TERM_LINE_EOF = -1;
constexpr int WIN_TERM_LINE_TOO_LONG = -2;

// Copies src into dst when it fits capacity bytes with its NUL; false (dst
// untouched) when it does not.
bool win_term_copy(char* dst, size_t capacity, const char* src);

// GBK text to out (standard output unless given) as UTF-8; a byte that does
// not convert is shown as \xNN.
void win_term_put_gbk(const char* text, FILE* out = stdout);
// "== TEXT ==" on a line of its own: the caption of a question.
void win_term_put_heading(const char* gbk);

// One line of standard input without its line end (flushing standard output
// first): its length, WIN_TERM_LINE_EOF at the end of input (Ctrl-C in a
// dialog included), WIN_TERM_LINE_TOO_LONG (the rest of it skipped) when it
// does not fit WIN_TERM_LINE_SIZE bytes.
int win_term_read_line(char* line);
// A yes/no answer: 1 for OK (empty line, "y"), 0 for Cancel ("n", end of
// input); anything else is asked again.
int win_term_read_answer();

// Makes sure input is buffered: true when a byte is there, false at the end
// of input, after Ctrl-C, or when reading fails.
bool win_term_fill_input();
// Whether bytes already read from standard input wait in the buffer.
bool win_term_input_buffered();

// Takes SIGINT (Ctrl-C) as the end of input until win_term_release_interrupt;
// whether Ctrl-C was pressed since.
void win_term_take_interrupt();
void win_term_release_interrupt();
bool win_term_interrupted();

// Wakes a win_term_wait_for_event in progress (any thread may call it).
void win_term_wake();
// Waits until win_term_wake, Ctrl-C, or (with watch_input) standard input can
// be read without waiting; returns at once when ready() already holds. True
// when the input can be read.
bool win_term_wait_for_event(bool watch_input, bool (*ready)());

// The progress line on standard error: one line rewritten in place on a
// terminal, else a line each time the text changes other than in its
// digits. win_term_end_progress closes it before a question is asked.
void win_term_show_progress(const char* text);
void win_term_end_progress();

// ---- win_term_sys.cpp: lock files ---------------------------------------------

// dst receives RUNTIME/CLASS-TITLE.lock (the user's runtime folder, the
// title in UTF-8, any '/' of the name made '_'); false when there is no
// runtime folder we can trust or the name does not fit.
bool win_term_window_lock_path(char* dst, size_t capacity, const char* class_name,
                               const char* title);
