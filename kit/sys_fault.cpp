// Counting side of the test seam; see sys_fault.h.
#include "kit/sys_fault.h"

namespace {
int32_t g_fail_at = 0;
int32_t g_calls = 0;
int32_t g_blocks = 0;
int32_t g_handles = 0;
}  // namespace

void sys_fault_arm(int32_t n) {
  g_fail_at = n > 0 ? n : 0;
  g_calls = 0;
}

int32_t sys_fault_calls() { return g_calls; }
int32_t sys_live_blocks() { return g_blocks; }
int32_t sys_live_handles() { return g_handles; }

bool sys_fault_hit(SysFaultOp) {
  ++g_calls;
  return g_fail_at != 0 && g_calls == g_fail_at;
}

void sys_fault_count_block(int32_t delta) { g_blocks += delta; }
void sys_fault_count_handle(int32_t delta) { g_handles += delta; }
