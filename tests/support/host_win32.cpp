// The Windows host of the whole-program tests; contract in
// tests/support/host.h.
#include "tests/support/host.h"

#include <windows.h>

bool host_is_posix() { return false; }

std::vector<int> host_stop_signals() { return {}; }

bool host_can_signal() { return false; }

unsigned host_ansi_code_page() { return GetACP(); }

// Reads the current attributes first so that only the read-only bit changes; a path whose
// attributes cannot be read, such as a missing file, gives false without any set being tried.
bool host_set_read_only(const std::string& path, bool read_only) {
  const DWORD now = GetFileAttributesA(path.c_str());
  if (now == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD next = read_only ? now | FILE_ATTRIBUTE_READONLY : now & ~DWORD{FILE_ATTRIBUTE_READONLY};
  return SetFileAttributesA(path.c_str(), next) != 0;
}
