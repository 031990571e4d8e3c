// The primitives that are made of other primitives, written once for both
// backends; contracts in kit/sys.h.
#include "kit/sys.h"

#include "kit/sys_backend.h"

FileHandle sys_recreate(const char* path, int32_t attrs) {
  (void)sys_force_delete(path);  // a missing file is the usual case
  return sys_create(path, attrs);
}

int32_t sys_replace(const char* new_path, const char* path) {
  return sys_backend_replace(new_path, path, true);
}

int32_t sys_put_in_place(const char* temp_path, const char* path, bool durable) {
  // A move never replaces: where nothing is in the way it is all there is to do.
  if (sys_move(temp_path, path) == 0 || sys_backend_replace(temp_path, path, durable) == 0) return 0;
  (void)sys_force_delete(temp_path);
  return -1;
}
