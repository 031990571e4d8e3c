// Counting and crashing side of the test seam; see sys_fault.h.
#include "kit/sys_fault.h"

#include <csignal>
#include <cstdlib>

namespace {
// These counters are process-wide and unlocked. A g_fail_at or g_crash_at of 0 means disarmed.
int32_t g_fail_at = 0;
int32_t g_calls = 0;
int32_t g_blocks = 0;
int32_t g_handles = 0;
int32_t g_crash_at = 0;
int32_t g_crash_calls = 0;
int32_t g_crash_how = SYS_CRASH_KILL;
int64_t g_free_space = -1;

// Only these operations can change files, so only they advance the crash counter.
bool changes_files(SysFaultOp op) {
  switch (op) {
    case SYS_OP_CREATE:
    case SYS_OP_WRITE:
    case SYS_OP_FLUSH:
    case SYS_OP_DELETE:
    case SYS_OP_MOVE:
    case SYS_OP_REPLACE: return true;
    default: return false;
  }
}
}  // namespace

void sys_fault_arm(int32_t n) {
  // A negative n disarms, as 0 does.
  g_fail_at = n > 0 ? n : 0;
  g_calls = 0;
}

int32_t sys_fault_calls() { return g_calls; }
int32_t sys_live_blocks() { return g_blocks; }
int32_t sys_live_handles() { return g_handles; }

void sys_fault_arm_crash(int32_t n, int32_t how) {
  g_crash_at = n > 0 ? n : 0;
  g_crash_calls = 0;
  g_crash_how = how;
}

bool sys_fault_power_cut_armed() {
  return g_crash_at != 0 && (g_crash_how == SYS_CRASH_POWER_CUT || g_crash_how == SYS_CRASH_REORDERED);
}

bool sys_fault_hit(SysFaultOp op) {
  // The crash check runs before the failure count. A positive how disarms first, so a handler that
  // returns lets this call and later ones run.
  if (g_crash_at != 0 && changes_files(op) && ++g_crash_calls == g_crash_at) {
    if (g_crash_how > 0) {
      g_crash_at = 0;
      (void)std::raise(g_crash_how);
    } else {
      if (sys_fault_power_cut_armed()) sys_fault_power_cut(g_crash_how == SYS_CRASH_REORDERED);
      std::_Exit(SYS_CRASH_EXIT_CODE);
    }
  }
  ++g_calls;
  // True exactly once, at the armed nth call. Later calls pass.
  return g_fail_at != 0 && g_calls == g_fail_at;
}

void sys_fault_free_space(int64_t bytes) { g_free_space = bytes >= 0 ? bytes : -1; }
int64_t sys_fault_free_space_set() { return g_free_space; }

void sys_fault_count_block(int32_t delta) { g_blocks += delta; }
void sys_fault_count_handle(int32_t delta) { g_handles += delta; }
