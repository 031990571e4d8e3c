// What each backend of the primitives (sys_posix*.cpp, sys_win32.cpp) gives
// the portable file (sys_portable.cpp), which builds sys_replace and
// sys_put_in_place on it once for both. Not for callers of kit/sys.h.
#pragma once

#include <cstdint>

// sys_replace, with its checks and refusals; the change is made durable (the
// folder synced, the move written through) only when durable is true.
int32_t sys_backend_replace(const char* new_path, const char* path, bool durable);
