// POSIX backend, folder entries: files made, named, moved, replaced and
// deleted, and folders made and removed. Each change goes through the
// folder-name tables (before_change / after_change), so that names keep
// resolving without regard to case without reading the folder again.
//
// The divisions of this file, in order:
//   helpers          naming an unnamed file, folders made durable, the
//                    caller's spelling of a new name, the named create
//   replaces         sys_backend_replace (kit/sys_backend.h), on which
//                    sys_replace and sys_put_in_place are built
//                    (sys_portable.cpp), and sys_can_replace
//   files            sys_create, sys_create_unnamed, sys_publish
//   deletes, moves   sys_delete, sys_force_delete, sys_copy_mode, sys_move
//   folders          sys_mkdir, sys_rmdir
// Handles, reads and writes are sys_posix.cpp; the tables are
// sys_posix_name_cache.cpp; what they share is kit/sys_posix_internal.h.
#include "kit/sys.h"

#include "kit/sys_backend.h"
#include "kit/sys_fault.h"
#include "kit/sys_posix_internal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace sys_posix_internal;

namespace {

// ---- helpers ----------------------------------------------------------------

// Gives an unnamed file the mapped name to; false with errno (EEXIST when
// something has that name). Through /proc, which needs no privilege; the
// direct form where /proc is not mounted.
bool link_unnamed(int fd, const char* to) {
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0) return false;
  return linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0;
}

// The folder that holds a mapped path ("." for a bare name), made durable
// after a rename so that the new name survives a power cut. A file system
// that cannot sync folders keeps the rename as it would without us.
void sync_folder_of(const char* posix_path) {
  char folder[POSIX_PATH_BUF];
  const char* slash = std::strrchr(posix_path, '/');
  if (!slash) {
    std::strcpy(folder, ".");
  } else if (slash == posix_path) {
    std::strcpy(folder, "/");
  } else {
    size_t n = static_cast<size_t>(slash - posix_path);
    std::memcpy(folder, posix_path, n);
    folder[n] = '\0';
  }
  int fd = open_fd(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  while (fsync(fd) != 0 && interrupted()) {
  }
  close(fd);
}

// named receives to (a mapped path, room for POSIX_PATH_BUF) with its last
// part spelled as the caller's path spells it, where both have the same
// length: a new file takes the caller's spelling of its name, as on Windows.
void spell_as_given(char* named, const char* to, const char* path) {
  std::strcpy(named, to);
  const char* wanted = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  if (!wanted || (slash && slash > wanted)) wanted = slash;
  wanted = wanted ? wanted + 1 : path;
  char* last = std::strrchr(named, '/');
  last = last ? last + 1 : named;
  if (std::strlen(last) == std::strlen(wanted)) std::memcpy(last, wanted, std::strlen(wanted));
}

// After a file was renamed to named, an old file under another spelling of
// the same name (to) goes, so that one file answers the name.
void drop_other_spelling(const char* named, const char* to) {
  if (std::strcmp(named, to) == 0) return;
  EntryChange old = before_change(to);
  if (unlink(to) == 0) after_change(old, false);
}

FileHandle create_file(const char* path, int32_t attrs) {
  char p[POSIX_PATH_BUF];
  struct stat st;
  bool existed = false;
  if (!map_path(path, p, &st, &existed, true)) return -1;
  uint32_t bits = static_cast<uint32_t>(attrs) & KEPT_ATTRS;
  bool read_only_handle = (attrs & (SYS_ATTR_READONLY | SYS_ATTR_SYSTEM)) != 0;

  if (existed) {
    if (!S_ISREG(st.st_mode)) return -1;
    // Windows refuses to overwrite a read-only file, and a hidden or system
    // one unless the new attributes carry the same bits.
    uint32_t old = kept_attrs_of_path(p);
    if (old & SYS_FA_READONLY) return -1;
    uint32_t guarded = old & (SYS_FA_HIDDEN | SYS_FA_SYSTEM);
    if ((bits & guarded) != guarded) return -1;
  }

  const int access = read_only_handle ? O_RDONLY : O_RDWR;
  int fd;
  bool made = false;
  if (existed) {
    fd = open_fd(p, access | O_CREAT);
  } else {
    EntryChange change = before_change(p);
    fd = open_fd(p, access | O_CREAT | O_EXCL);
    made = fd >= 0;
    if (made) after_change(change, true);
    // Made by someone else meanwhile: overwritten as any existing file.
    else if (errno == EEXIST) fd = open_fd(p, access | O_CREAT);
  }
  if (fd < 0) return -1;
  // Exclusive while the old contents go, so no other handle sees them vanish.
  if (!lock_fd(fd, LOCK_EX)) {
    close(fd);
    return -1;
  }
  int r = 0;
  if (made) {
    // new and empty: nothing to truncate
  } else if (read_only_handle) {
    int wfd = open_fd(p, O_WRONLY);
    r = wfd < 0 ? -1 : ftruncate(wfd, 0);
    if (wfd >= 0) close(wfd);
  } else {
    r = ftruncate(fd, 0);
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  // A new file has no attributes to take away.
  if (!made || bits != 0) keep_attrs_of_fd(fd, bits);
  // Like FILE_SHARE_READ with read access alone: readers may join.
  if (read_only_handle) (void)lock_fd(fd, LOCK_SH);
  return hand_out(fd);
}

}  // namespace

// ---- replaces ---------------------------------------------------------------

// durable: the folder is synced so that the change survives a power cut
// (sys_publish, which promises nothing of the kind, skips it: a sync per
// file made extracting over existing files many times slower).
int32_t sys_backend_replace(const char* new_path, const char* path, bool durable) {
  if (sys_fault_hit(SYS_OP_REPLACE)) return -1;
  char from[POSIX_PATH_BUF];
  char to[POSIX_PATH_BUF];
  if (!map_path(new_path, from) || !map_path(path, to)) return -1;
  struct stat from_st;
  if (stat(from, &from_st) != 0 || !S_ISREG(from_st.st_mode) || held_by_a_handle(from)) return -1;
  struct stat to_st;
  const bool replacing = lstat(to, &to_st) == 0;
  if (replacing) {
    // The old file goes whole or not at all: never a folder, never one that
    // a handle (a running program) still holds. Its kept attributes belong
    // to its inode and go with it.
    if (!S_ISREG(to_st.st_mode) || held_by_a_handle(to)) return -1;
  }
  // The new file takes the caller's spelling of the name, as on Windows;
  // an old file spelled otherwise goes once the new one is in place, so a
  // file of that name is there at every instant.
  char named[POSIX_PATH_BUF];
  spell_as_given(named, to, path);
  EntryChange gone = before_change(from);
  EntryChange added = before_change(named);
  if (rename(from, named) != 0) return -1;
  after_change(gone, false, &added);
  if (replacing) drop_other_spelling(named, to);
  if (durable) sync_folder_of(named);
  return 0;
}

int32_t sys_can_replace(const char* path) {
  if (sys_fault_hit(SYS_OP_OPEN)) return -1;
  if (!path) return -1;
  char to[POSIX_PATH_BUF];
  if (!map_path(path, to)) return -1;
  struct stat st;
  if (lstat(to, &st) != 0) return errno == ENOENT ? 0 : -1;  // ENOENT: a new name
  return S_ISREG(st.st_mode) && !held_by_a_handle(to) ? 0 : -1;
}

// ---- files ------------------------------------------------------------------

FileHandle sys_create(const char* path, int32_t attrs) {
  if (sys_fault_hit(SYS_OP_CREATE)) return -1;
  return create_file(path, attrs);
}

FileHandle sys_create_unnamed(const char* path, const char* temp_path) {
  if (sys_fault_hit(SYS_OP_CREATE)) return -1;
#ifdef O_TMPFILE
  char p[POSIX_PATH_BUF];
  char folder[POSIX_PATH_BUF];
  const char* name = nullptr;
  if (map_path(path, p, nullptr, nullptr, true) && split_folder(p, folder, &name)) {
    const int fd = open_fd(folder, O_TMPFILE | O_RDWR);
    if (fd >= 0) {
      // Some file systems (tmpfs) stamp the folder with the linked file's
      // own change time, which is fine only once that time has been looked
      // at. A coarse one would leave the folder's table racy after every
      // file, and the folder would be read again for each.
      struct stat own;
      (void)fstat(fd, &own);
      // No other handle can reach a file without a name: no lock to take.
      set_unnamed(fd, true);
      return hand_out(fd);
    }
  }
  // Kernels and file systems without unnamed files (and a folder that is
  // missing, which the named create reports as well) take the named way.
#endif
  return create_file(temp_path, 0);
}

int32_t sys_publish(FileHandle h, const char* path, const char* temp_path) {
  if (!valid_handle(h) || !path || !temp_path) return -1;
  const bool unnamed = is_unnamed(h);
  auto give_up = [&] {
    (void)sys_close(h);
    if (!unnamed) (void)sys_force_delete(temp_path);
    return -1;
  };
  if (!unnamed) {
    // A failed close may have lost written bytes: such a file never gets the name.
    if (sys_close(h) == 0) return sys_put_in_place(temp_path, path, false);
    (void)sys_force_delete(temp_path);
    return -1;
  }
  if (sys_fault_hit(SYS_OP_MOVE)) return give_up();
  char to[POSIX_PATH_BUF];
  bool exists = false;
  if (!map_path(path, to, nullptr, &exists, true)) return give_up();
  if (!exists) {
    EntryChange added = before_change(to);
    if (link_unnamed(h, to)) {
      after_change(added, true);
      return sys_close(h);
    }
    if (errno != EEXIST) return give_up();
  }
  // A plain file no handle holds is in the way, as when extracting over a
  // game folder: the new file takes the temporary name and is renamed over
  // it, so that one of the two is under the name at every instant (deleting
  // the old file first would leave neither to a kill). These are the checks
  // of the replace, which need not be made again for a file no handle can
  // reach; anything else in the way (a link, a folder) goes to the replace.
  struct stat old;
  if (lstat(to, &old) == 0 && S_ISREG(old.st_mode) && !held_by_a_handle(to)) {
    char named[POSIX_PATH_BUF];
    char temp[POSIX_PATH_BUF];
    spell_as_given(named, to, path);
    if (!map_path(temp_path, temp)) return give_up();
    // The temporary name comes and goes within this one change of the
    // folder: its table learns only the result.
    EntryChange added = before_change(named);
    // A temporary file of that name is one a kill left between these two
    // steps: it is ours to replace, as the named way recreates it.
    if (!link_unnamed(h, temp) && (errno != EEXIST || unlink(temp) != 0 || !link_unnamed(h, temp)))
      return give_up();
    (void)sys_close(h);
    if (sys_fault_hit(SYS_OP_REPLACE) || rename(temp, named) != 0) {
      (void)sys_force_delete(temp_path);
      return -1;
    }
    after_change(added, true);
    drop_other_spelling(named, to);
    return 0;
  }
  // Something else is in the way: the file takes the temporary name, and
  // the replace decides whether it may take the place of what is there.
  char temp[POSIX_PATH_BUF];
  if (!map_path(temp_path, temp)) return give_up();
  EntryChange added = before_change(temp);
  if (!link_unnamed(h, temp)) return give_up();
  after_change(added, true);
  (void)sys_close(h);
  if (sys_backend_replace(temp_path, path, false) == 0) return 0;
  (void)sys_force_delete(temp_path);
  return -1;
}

// ---- deletes, moves ---------------------------------------------------------

int32_t sys_delete(const char* path) {
  if (sys_fault_hit(SYS_OP_DELETE)) return -1;
  char p[POSIX_PATH_BUF];
  struct stat st;
  bool exists = false;
  if (!map_path(path, p, &st, &exists) || !exists || !S_ISREG(st.st_mode)) return -1;
  if (kept_attrs_of_path(p) & SYS_FA_READONLY) return -1;
  if (held_by_a_handle(p)) return -1;
  EntryChange change = before_change(p);
  if (unlink(p) != 0) return -1;
  after_change(change, false);
  return 0;
}

int32_t sys_force_delete(const char* path) {
  char p[POSIX_PATH_BUF];
  if (map_path(path, p)) (void)removexattr(p, ATTR_XATTR);
  return sys_delete(path);
}

void sys_copy_mode(const char* from, const char* to) {
  char f[POSIX_PATH_BUF];
  char t[POSIX_PATH_BUF];
  struct stat st;
  if (!map_path(from, f) || !map_path(to, t) || stat(f, &st) != 0) return;
  (void)chmod(t, st.st_mode & 07777);
}

int32_t sys_move(const char* old_path, const char* new_path) {
  if (sys_fault_hit(SYS_OP_MOVE)) return -1;
  char from[POSIX_PATH_BUF];
  char to[POSIX_PATH_BUF];
  struct stat from_st;
  struct stat to_st;  // only whether it exists
  bool from_exists = false;
  bool to_exists = false;
  if (!map_path(old_path, from, &from_st, &from_exists) ||
      !map_path_in_call(new_path, to, &to_st, &to_exists, true))
    return -1;
  if (!from_exists) return -1;
  if (!S_ISDIR(from_st.st_mode) && !S_ISREG(from_st.st_mode)) return -1;
  if (S_ISREG(from_st.st_mode) && held_by_a_handle(from)) return -1;
  if (std::strcmp(from, to) == 0) {
    // Only a new spelling of the same name may "exist" already: both paths
    // then resolve to the same string, and the rename changes the case.
    const char* wanted = new_path;
    for (const char* s = new_path; *s; ++s)
      if (*s == '\\' || *s == '/') wanted = s + 1;
    char* name = to;
    for (char* s = to; *s; ++s)
      if (*s == '/') name = s + 1;
    size_t len = std::strlen(wanted);
    if (std::strlen(name) != len) return -1;
    EntryChange gone = before_change(from);
    std::memcpy(name, wanted, len);
    EntryChange added = before_change(to);
    if (rename(from, to) != 0) return -1;
    after_change(gone, false, &added);
    return 0;
  }
  if (to_exists) return -1;
  EntryChange gone = before_change(from);
  EntryChange added = before_change(to);
  // The no-replace flag also refuses a dangling link in the way, which the
  // look above (it follows links) takes for nothing.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
    // File systems without the flag: a test just before the rename stands in.
    if (os_error(errno) != OsError::UNSUPPORTED || lstat(to, &to_st) == 0 || rename(from, to) != 0)
      return -1;
  }
  after_change(gone, false, &added);
  return 0;
}

// ---- folders ----------------------------------------------------------------

int32_t sys_mkdir(const char* path) {
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p)) return -1;
  EntryChange change = before_change(p);
  if (mkdir(p, 0777) != 0) return -1;
  after_change(change, true);
  return 0;
}

int32_t sys_rmdir(const char* path) {
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p)) return -1;
  EntryChange change = before_change(p);
  if (rmdir(p) != 0) return -1;
  after_change(change, false);
  return 0;
}
