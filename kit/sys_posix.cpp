// POSIX backend of the primitives: keeps the Windows contract of sys.h on a
// Linux file system. Paths stay in Windows form until the system call, names
// resolve without regard to ASCII case, share modes are flock locks, and the
// read-only, hidden and system attributes live in an extended attribute that
// this file enforces itself (root ignores permission bits).
//
// The divisions of this file, in order (keep this map current when adding
// one):
//   errors            os_error: every errno decision of the backend
//   attributes        the kept SYS_FA_* bits in an extended attribute
//   descriptors       valid handles, the packed-file range, opening
//   descriptor memos  one record per descriptor: size, position, unnamed
//   locks             flock share modes, handed-out handles
//   answers           give_path
//   the primitives    handles, reads, writes, flushes and answers, in sys.h
//                     order
// The other files of the backend, sharing kit/sys_posix_internal.h:
//   sys_posix_entries.cpp  files and folders made, named, moved, replaced
//                          and deleted (create, publish, move, replace)
//   sys_posix_names.cpp    paths mapped, each part resolved without regard
//                          to case
//   sys_posix_name_cache.cpp  the tables of each folder's spellings that
//                          resolution reads, kept current by inotify
//                          watches or change stamps
//   sys_posix_find.cpp     the real-folder search (sys_find_first/next)
//   sys_posix_seam.cpp     the test seam's power cut (what unflushed writes
//                          overwrote; built with TORV_FAULT_SEAM)
#include "kit/sys.h"

#include "kit/scope.h"
#include "kit/sys_fault.h"
#include "kit/sys_posix_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace sys_posix_internal;

namespace {

// Where handles land instead of the packed-file range.
constexpr int FD_ABOVE_PACKED = SYS_PACKED_LAST + 1;

// ---- errors -----------------------------------------------------------------

}  // namespace

OsError sys_posix_internal::os_error(int err) {
  switch (err) {
    case EINTR: return OsError::INTERRUPTED;
    case EBADF: return OsError::BAD_HANDLE;
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS:
    case EINVAL: return OsError::UNSUPPORTED;
    default: return OsError::OTHER;
  }
}

bool sys_posix_internal::interrupted() { return os_error(errno) == OsError::INTERRUPTED; }

// ---- attributes -------------------------------------------------------------

// The attribute bits kept with a file (0 when none are kept or xattrs are
// unsupported).
uint32_t sys_posix_internal::kept_attrs_of_path(const char* posix_path) {
  unsigned char v = 0;
  if (getxattr(posix_path, ATTR_XATTR, &v, 1) != 1) return 0;
  return v & KEPT_ATTRS;
}

namespace {

uint32_t kept_attrs_of_fd(int fd) {
  unsigned char v = 0;
  if (fgetxattr(fd, ATTR_XATTR, &v, 1) != 1) return 0;
  return v & KEPT_ATTRS;
}

}  // namespace

// Stores bits with the open file; 0 removes the attribute. Where xattrs are
// unsupported the attributes are simply not kept.
void sys_posix_internal::keep_attrs_of_fd(int fd, uint32_t bits) {
  bits &= KEPT_ATTRS;
  if (bits == 0) {
    (void)fremovexattr(fd, ATTR_XATTR);
    return;
  }
  unsigned char v = static_cast<unsigned char>(bits);
  (void)fsetxattr(fd, ATTR_XATTR, &v, 1, 0);
}

// Windows attribute bits of an existing entry, or -1 for a missing one or one
// that is neither a regular file nor a folder.
int32_t sys_posix_internal::attributes_of(const char* posix_path) {
  struct stat st;
  if (stat(posix_path, &st) != 0) return -1;
  uint32_t kind;
  if (S_ISDIR(st.st_mode))
    kind = SYS_FA_DIRECTORY;
  else if (S_ISREG(st.st_mode))
    kind = SYS_FA_ARCHIVE;
  else
    return -1;
  return static_cast<int32_t>(kind | kept_attrs_of_path(posix_path));
}

// ---- descriptors ------------------------------------------------------------

bool sys_posix_internal::valid_handle(FileHandle h) {
  return h >= 0 && !(h >= SYS_PACKED_FIRST && h <= SYS_PACKED_LAST);
}

int sys_posix_internal::out_of_packed_range(int fd) {
  if (fd < SYS_PACKED_FIRST || fd > SYS_PACKED_LAST) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, FD_ABOVE_PACKED);
  close(fd);
  return moved;
}

int sys_posix_internal::open_fd(const char* posix_path, int flags) {
  int fd;
  do {
    fd = open(posix_path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && interrupted());
  return fd < 0 ? -1 : out_of_packed_range(fd);
}

// Opens what the name denotes, or -1 with errno telling why. Non-blocking,
// so that a FIFO or device behind the name cannot stall the open before the
// caller's type check turns it away; the flag changes nothing for a regular
// file.
int sys_posix_internal::open_existing(const char* posix_path, int flags) {
  return open_fd(posix_path, flags | O_NONBLOCK | O_NOCTTY);
}

namespace {

// ---- descriptor memos -------------------------------------------------------

// What this backend remembers of each open descriptor below FD_MEMOS, in
// one record; a descriptor beyond the table asks the system each time.
//
// size: of a file open for shared reading. While such a handle lives no
// handle can write the file (its shared lock refuses the write modes and
// sys_create, and the handle itself cannot write), so the size it was opened
// with stays its size, as under the Windows share modes; sys_size then needs
// no system call. Cleared when the handle closes.
//
// at: the file position, once known. Writers seek before every piece they
// write, mostly to where the handle already is, and such a seek then needs
// no system call. Known from the open and from seeks, moved by reads and
// writes (nothing else here moves it), forgotten when the handle closes or a
// call leaves it uncertain.
//
// unnamed: a file from sys_create_unnamed that has no name yet. Beyond the
// table the file itself is asked: only an unnamed file has no link.
constexpr int FD_MEMOS = 256;
struct FdMemo {
  bool size_known;
  int32_t size;
  bool at_known;
  int64_t at;
  bool unnamed;
};
FdMemo g_fd_memo[FD_MEMOS];

void remember_size(int fd, int64_t size) {
  if (fd >= FD_MEMOS) return;
  // Beyond 2^31-1 sys_size fails; the system call gives that answer.
  g_fd_memo[fd].size_known = size <= INT32_MAX;
  g_fd_memo[fd].size = size <= INT32_MAX ? static_cast<int32_t>(size) : 0;
}

void forget_size(int fd) {
  if (fd < FD_MEMOS) g_fd_memo[fd].size_known = false;
}

void set_position(int fd, int64_t at) {
  if (fd < FD_MEMOS) {
    g_fd_memo[fd].at_known = true;
    g_fd_memo[fd].at = at;
  }
}

void move_position(int fd, int64_t by) {
  if (fd < FD_MEMOS && g_fd_memo[fd].at_known) g_fd_memo[fd].at += by;
}

void forget_position(int fd) {
  if (fd < FD_MEMOS) g_fd_memo[fd].at_known = false;
}

bool known_position(int fd, int64_t* at) {
  if (fd >= FD_MEMOS || !g_fd_memo[fd].at_known) return false;
  *at = g_fd_memo[fd].at;
  return true;
}

}  // namespace

void sys_posix_internal::set_unnamed(int fd, bool unnamed) {
  if (fd < FD_MEMOS) g_fd_memo[fd].unnamed = unnamed;
}

bool sys_posix_internal::is_unnamed(int fd) {
  if (fd < FD_MEMOS) return g_fd_memo[fd].unnamed;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// ---- locks ------------------------------------------------------------------

bool sys_posix_internal::lock_fd(int fd, int how) {
  int r;
  do {
    r = flock(fd, how | LOCK_NB);
  } while (r != 0 && interrupted());
  return r == 0;
}

// True when some handle holds the file: another description carries a lock.
// Used before delete and move, which Windows refuses on an open file.
bool sys_posix_internal::held_by_a_handle(const char* posix_path) {
  int fd = open_fd(posix_path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = !lock_fd(fd, LOCK_EX);
  close(fd);
  return held;
}

FileHandle sys_posix_internal::hand_out(int fd) {
  set_position(fd, 0);
  sys_fault_count_handle(1);
  return static_cast<FileHandle>(fd);
}

// ---- answers ----------------------------------------------------------------

namespace {

// Copies a platform answer with the Windows rule for a short buffer.
int32_t give_path(const char* value, char* dst, int32_t capacity) {
  size_t len = std::strlen(value);
  if (len >= static_cast<size_t>(INT32_MAX)) return 0;
  if (!dst || capacity <= 0 || static_cast<size_t>(capacity) <= len)
    return static_cast<int32_t>(len + 1);
  std::memcpy(dst, value, len + 1);
  return static_cast<int32_t>(len);
}

}  // namespace


// ---- the primitives ---------------------------------------------------------

FileHandle sys_open(const char* path, int32_t mode) {
  if (sys_fault_hit(SYS_OP_OPEN)) return -1;
  int flags = O_RDONLY;
  int lock = LOCK_SH;
  switch (mode & 0xF) {
    case SYS_WRITE: flags = O_WRONLY; lock = LOCK_EX; break;
    case SYS_READWRITE: flags = O_RDWR; lock = LOCK_EX; break;
    default: break;
  }
  char p[POSIX_PATH_BUF];
  if (!translate_path(path, p)) return -1;
  // The name as spelled first: one open answers the common case, and only a
  // missing name pays for the walk that ignores case.
  int fd = open_existing(p, flags);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    new_call();
    (void)resolve_case(p);
    fd = open_existing(p, flags);
    if (fd < 0) return -1;
  }
  auto close_fd = on_scope_exit([&] { close(fd); });
  struct stat st;
  if (lock == LOCK_SH) {
    // Locked before the fstat: no writer can change the size it reports.
    if (!lock_fd(fd, LOCK_SH) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    remember_size(fd, st.st_size);
  } else {
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (kept_attrs_of_fd(fd) & SYS_FA_READONLY) {
      errno = EACCES;
      return -1;
    }
    if (!lock_fd(fd, LOCK_EX)) return -1;
  }
  close_fd.release();
  return hand_out(fd);
}

int32_t sys_read(FileHandle h, void* buf, int32_t count) {
  if (sys_fault_hit(SYS_OP_READ)) return 0;
  if (count <= 0 || !valid_handle(h) || !buf) return 0;
  char* at = static_cast<char*>(buf);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = read(h, at + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (interrupted()) continue;
      forget_position(h);
      return 0;
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);  // n <= count - done
  }
  move_position(h, done);
  return done;
}

int32_t sys_read_at(FileHandle h, void* buf, int32_t count, int32_t offset) {
  if (sys_fault_hit(SYS_OP_READ)) return 0;
  if (count <= 0 || offset < 0 || !valid_handle(h) || !buf) return 0;
  char* at = static_cast<char*>(buf);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = pread(h, at + done, static_cast<size_t>(count - done),
                      static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (interrupted()) continue;
      return 0;
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);  // n <= count - done
  }
  return done;
}

int32_t sys_write(FileHandle h, const void* buf, int32_t count) {
  if (sys_fault_hit(SYS_OP_WRITE)) return 0;
  if (count <= 0 || !valid_handle(h) || !buf) return 0;
#ifdef TORV_FAULT_SEAM
  if (sys_fault_power_cut_armed()) remember_overwritten(h, buf, count);
#endif
  const char* at = static_cast<const char*>(buf);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = write(h, at + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (interrupted()) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);  // n <= count - done
  }
  move_position(h, done);
  return done;
}

int32_t sys_close(FileHandle h) {
  if (h == -1 || !valid_handle(h)) return -1;
  forget_size(h);
  forget_position(h);
  set_unnamed(h, false);
  if (close(h) != 0 && os_error(errno) == OsError::BAD_HANDLE) return -1;
  // Any other close failure still releases the descriptor on Linux.
  sys_fault_count_handle(-1);
  return 0;
}

int32_t sys_seek(FileHandle h, int32_t offset, int32_t origin) {
  if (sys_fault_hit(SYS_OP_SEEK)) return -1;
  if (!valid_handle(h)) return -1;
  int64_t base;
  int64_t here = -1;
  const bool known = known_position(h, &here);
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = known ? here : lseek(h, 0, SEEK_CUR); break;
    case 2: {
      struct stat st;
      base = fstat(h, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
      break;
    }
    default: return -1;
  }
  if (base < 0) return -1;
  int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) return -1;
  if (known && here == target) return static_cast<int32_t>(target);
  if (lseek(h, static_cast<off_t>(target), SEEK_SET) != target) {
    forget_position(h);
    return -1;
  }
  set_position(h, target);
  return static_cast<int32_t>(target);
}

int32_t sys_size(FileHandle h) {
  if (!valid_handle(h)) return -1;
  if (h < FD_MEMOS && g_fd_memo[h].size_known) return g_fd_memo[h].size;
  struct stat st;
  if (fstat(h, &st) != 0 || st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

int32_t sys_truncate(FileHandle h, int32_t size) {
  if (!valid_handle(h) || size < 0) return -1;
  const int32_t now = sys_size(h);
  if (now < 0 || size > now) return -1;
  int r;
  do {
    r = ftruncate(h, size);
  } while (r != 0 && interrupted());
  if (r != 0) return -1;
  if (h < FD_MEMOS) g_fd_memo[h].size_known = false;
  return 0;
}

int32_t sys_flush_start(FileHandle h) {
  if (!valid_handle(h)) return -1;
#ifdef __linux__
  return sync_file_range(h, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : -1;
#else
  return 0;
#endif
}

int32_t sys_flush(FileHandle h) {
  if (sys_fault_hit(SYS_OP_FLUSH)) return -1;
  if (!valid_handle(h)) return -1;
  int r;
  do {
    r = fsync(h);
  } while (r != 0 && interrupted());
  if (r != 0) return -1;
#ifdef TORV_FAULT_SEAM
  forget_unflushed(h);
#endif
  return 0;
}

int32_t sys_free_space(const char* folder, int64_t* bytes) {
  if (!folder || !bytes) return -1;
  if (int64_t forced = sys_fault_free_space_set(); forced >= 0) {
    *bytes = forced;
    return 0;
  }
  char p[POSIX_PATH_BUF];
  if (!map_path(folder, p)) return -1;
  struct statvfs v;
  while (statvfs(p, &v) != 0) {
    if (!interrupted()) return -1;
  }
  // A figure past what int64_t holds is as good as unlimited.
  unsigned long long blocks = v.f_bavail;
  unsigned long long size = v.f_frsize;
  bool huge = size != 0 && blocks > static_cast<unsigned long long>(INT64_MAX) / size;
  *bytes = huge ? INT64_MAX : static_cast<int64_t>(blocks * size);
  return 0;
}

int32_t sys_attributes(const char* path) {
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p)) return -1;
  return attributes_of(p);
}

int32_t sys_same_file(const char* a, const char* b) {
  char pa[POSIX_PATH_BUF];
  char pb[POSIX_PATH_BUF];
  struct stat sa {};
  struct stat sb {};
  if (!map_path(a, pa) || stat(pa, &sa) != 0) return -1;
  if (!map_path(b, pb) || stat(pb, &sb) != 0) return errno == ENOENT ? 0 : -1;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

int32_t sys_module_path(char* dst, int32_t capacity) {
  char buf[POSIX_PATH_BUF];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // A name that fills the buffer may have been cut: no answer beats a wrong one.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return 0;
  buf[n] = '\0';
  return give_path(buf, dst, capacity);
}

int32_t sys_current_dir(char* dst, int32_t capacity) {
  char buf[POSIX_PATH_BUF];
  if (!getcwd(buf, sizeof buf)) return 0;
  return give_path(buf, dst, capacity);
}

int32_t sys_windows_dir(char* dst, int32_t capacity) {
  const char* dir = std::getenv("TORVANE_WINDIR");
  if (!dir || !*dir) return 0;
  return give_path(dir, dst, capacity);
}

int32_t sys_last_error() {
  switch (errno) {
    case ENOENT:
    case ENOTDIR: return SYS_ERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return SYS_ERR_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return SYS_ERR_NO_SPACE;
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY: return SYS_ERR_BUSY;
    default: return SYS_ERR_OTHER;
  }
}

char sys_native_separator() { return '/'; }

int32_t sys_is_lead_byte(char) { return 0; }
