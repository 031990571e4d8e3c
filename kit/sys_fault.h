// Test-only seam of the primitives: makes the Nth counted call fail, ends
// the process abruptly at the Nth call that changes a file (as a kill or a
// power cut would), and counts live heap blocks and open handles. Compiled in only with the CMake
// option TORV_FAULT_SEAM; without it the hook is a constant false and the
// counters do not exist. Both backends call the hooks; nothing else may.
#pragma once

#include <cstdint>

// The calls the seam counts and can fail.
enum SysFaultOp : int32_t {
  SYS_OP_OPEN, SYS_OP_CREATE, SYS_OP_READ, SYS_OP_WRITE, SYS_OP_SEEK,
  SYS_OP_DELETE, SYS_OP_MOVE, SYS_OP_ALLOC, SYS_OP_FLUSH, SYS_OP_REPLACE
};

// Exit code of a process that the crash seam ended.
constexpr int32_t SYS_CRASH_EXIT_CODE = 86;
// What the crash seam does at its call (sys_fault_arm_crash).
constexpr int32_t SYS_CRASH_KILL = 0;       // std::_Exit: no destructor, no write-back
constexpr int32_t SYS_CRASH_POWER_CUT = -1; // first undoes every write not made durable
constexpr int32_t SYS_CRASH_REORDERED = -2; // as a power cut, but the newest write landed

#ifdef TORV_FAULT_SEAM
constexpr bool sys_fault_seam_built = true;

// Arms the seam: the nth counted call from now on fails (1 = the next one);
// 0 disarms. Resets the call counter either way.
void sys_fault_arm(int32_t n);
// Counted calls since the last sys_fault_arm.
int32_t sys_fault_calls();
// Arms the crash seam: the nth call from now on that can change a file
// (create, write, flush, delete, move, replace; 1 = the next one) does not
// run. how: SYS_CRASH_KILL ends the process there with SYS_CRASH_EXIT_CODE;
// SYS_CRASH_POWER_CUT first puts back the bytes of every write that no
// sys_flush made durable since (POSIX backend; the Windows one only kills),
// as a power cut would lose them; SYS_CRASH_REORDERED does the same but
// keeps the newest of those writes, as a disk that reorders them may (so a
// write that needed a flush before it shows); a positive value raises that signal
// (std::raise) and lets the call run. n = 0 disarms. Crashing at any other
// call would leave the same files as crashing at the next one of these, so
// counting only these still reaches every state the disk can be left in.
void sys_fault_arm_crash(int32_t n, int32_t how);
// POSIX backend: takes every device for one that stamps changes coarsely
// (as Linux did before 6.13), so that tests reach the folder watches on
// any kernel; the name tables are dropped either way.
void sys_fault_coarse_stamps(bool on);
// Makes sys_free_space report bytes (>= 0), as a nearly full disk would; -1
// gives the volume's own figure again.
void sys_fault_free_space(int64_t bytes);
// Backend hook: the figure sys_fault_free_space set, or -1.
int64_t sys_fault_free_space_set();
// Heap blocks from sys_alloc/sys_realloc not yet freed; handles not yet closed.
int32_t sys_live_blocks();
int32_t sys_live_handles();

// Backend hooks. sys_fault_hit counts one call of op and says whether it must fail.
bool sys_fault_hit(SysFaultOp op);
void sys_fault_count_block(int32_t delta);
void sys_fault_count_handle(int32_t delta);
// Whether the power-cut mode is armed: the backend then keeps what each
// write overwrote until the file is flushed.
bool sys_fault_power_cut_armed();
// Backend: puts back what every write not yet flushed overwrote, but the
// newest one when keep_newest.
void sys_fault_power_cut(bool keep_newest);
#else
// Without the seam nothing fails on purpose and nothing is counted; tests
// that need it check sys_fault_seam_built and skip.
constexpr bool sys_fault_seam_built = false;
inline void sys_fault_arm(int32_t) {}
inline int32_t sys_fault_calls() { return 0; }
inline void sys_fault_arm_crash(int32_t, int32_t) {}
inline int32_t sys_live_blocks() { return 0; }
inline int32_t sys_live_handles() { return 0; }
inline bool sys_fault_hit(SysFaultOp) { return false; }
inline void sys_fault_count_block(int32_t) {}
inline void sys_fault_count_handle(int32_t) {}
inline bool sys_fault_power_cut_armed() { return false; }
inline void sys_fault_coarse_stamps(bool) {}
inline void sys_fault_free_space(int64_t) {}
inline int64_t sys_fault_free_space_set() { return -1; }
#endif
