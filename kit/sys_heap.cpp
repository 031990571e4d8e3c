// Heap wrappers of the primitives. Both targets use the C runtime's heap, so
// one file serves both backends; the fault seam counts and fails here.
#include "kit/sys.h"

#include "kit/sys_fault.h"

#include <cstdlib>

void* sys_alloc(int32_t size) {
  if (sys_fault_hit(SYS_OP_ALLOC)) return nullptr;
  if (size < 0) return nullptr;
  // malloc(0) may give null; the contract wants a block.
  void* block = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
  if (block) sys_fault_count_block(1);
  return block;
}

void* sys_realloc(void* block, int32_t size) {
  if (sys_fault_hit(SYS_OP_ALLOC)) return nullptr;
  if (size < 0) return nullptr;
  // realloc(block, 0) would free the block; keep it a live block instead.
  void* grown = std::realloc(block, size == 0 ? 1 : static_cast<size_t>(size));
  if (grown && !block) sys_fault_count_block(1);
  return grown;
}

void sys_free(void* block) {
  if (!block) return;
  std::free(block);
  sys_fault_count_block(-1);
}
