// Test-only seam of the primitives: makes the Nth counted call fail and
// counts live heap blocks and open handles. Compiled in only with the CMake
// option TORV_FAULT_SEAM; without it the hook is a constant false and the
// counters do not exist. Both backends call the hooks; nothing else may.
#pragma once

#include <cstdint>

// The calls the seam counts and can fail.
enum SysFaultOp : int32_t {
  SYS_OP_OPEN, SYS_OP_CREATE, SYS_OP_READ, SYS_OP_WRITE, SYS_OP_SEEK,
  SYS_OP_DELETE, SYS_OP_MOVE, SYS_OP_ALLOC
};

#ifdef TORV_FAULT_SEAM
constexpr bool sys_fault_seam_built = true;

// Arms the seam: the nth counted call from now on fails (1 = the next one);
// 0 disarms. Resets the call counter either way.
void sys_fault_arm(int32_t n);
// Counted calls since the last sys_fault_arm.
int32_t sys_fault_calls();
// Heap blocks from sys_alloc/sys_realloc not yet freed; handles not yet closed.
int32_t sys_live_blocks();
int32_t sys_live_handles();

// Backend hooks. sys_fault_hit counts one call of op and says whether it must fail.
bool sys_fault_hit(SysFaultOp op);
void sys_fault_count_block(int32_t delta);
void sys_fault_count_handle(int32_t delta);
#else
// Without the seam nothing fails on purpose and nothing is counted; tests
// that need it check sys_fault_seam_built and skip.
constexpr bool sys_fault_seam_built = false;
inline void sys_fault_arm(int32_t) {}
inline int32_t sys_fault_calls() { return 0; }
inline int32_t sys_live_blocks() { return 0; }
inline int32_t sys_live_handles() { return 0; }
inline bool sys_fault_hit(SysFaultOp) { return false; }
inline void sys_fault_count_block(int32_t) {}
inline void sys_fault_count_handle(int32_t) {}
#endif
