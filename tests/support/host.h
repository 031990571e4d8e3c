// Test support: what the host system offers the whole-program tests, for the
// tests that only make sense where it does, and the one change they make to
// a file that the kit does not offer. One file per platform (host_posix.cpp,
// host_win32.cpp).
#pragma once

#include <string>
#include <vector>

// true on a POSIX host: file names are bytes (UTF-8 here, converted by paks
// --codepage), '*' and case-distinct names can be made, the kit keeps the
// file attributes in an extended attribute and shares with advisory locks,
// and a tmpfs may be mounted.
bool host_is_posix();

// The signals that stop a program from outside and that paks answers (the
// interrupt, termination and hang-up signals); empty where a program is
// stopped otherwise (Windows, where the console sends events instead).
std::vector<int> host_stop_signals();
bool host_can_signal();

// Marks the file read-only as the kit and paks see it, or clears the mark.
// false when the system refuses.
bool host_set_read_only(const std::string& path, bool read_only);

// The ANSI code page of this process (GetACP: 936 under a Chinese locale),
// 0 on a POSIX host, whose names are UTF-8 bytes.
unsigned host_ansi_code_page();
