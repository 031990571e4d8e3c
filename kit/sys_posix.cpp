// POSIX backend of the primitives: keeps the Windows contract of sys.h on a
// Linux file system. Paths stay in Windows form until the system call, names
// resolve without regard to ASCII case, share modes are flock locks, and the
// read-only, hidden and system attributes live in an extended attribute that
// this file enforces itself (root ignores permission bits).
#include "kit/sys.h"

#include "kit/scope.h"
#include "kit/sys_fault.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Room for a mapped path; the Windows limit is far below it, so a path that
// does not fit is one no Windows program could name.
constexpr int32_t POSIX_PATH_BUF = PATH_MAX;

// The file's SYS_FA_READONLY | HIDDEN | SYSTEM bits, one byte.
constexpr const char* ATTR_XATTR = "user.torv.attr";
constexpr uint32_t KEPT_ATTRS = SYS_FA_READONLY | SYS_FA_HIDDEN | SYS_FA_SYSTEM;

// Where handles land instead of the packed-file range.
constexpr int FD_ABOVE_PACKED = SYS_PACKED_LAST + 1;

// What a failed system call means for the contract. Every errno decision of
// this backend goes through os_error().
enum class OsError { INTERRUPTED, UNSUPPORTED, BAD_HANDLE, OTHER };

OsError os_error(int err) {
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

bool interrupted() { return os_error(errno) == OsError::INTERRUPTED; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// In a folder, the entry whose name equals name[0..len) without regard to
// ASCII case; its spelling is written over name (same length by definition).
bool respell_from_folder(const char* folder, char* name, size_t len) {
  DIR* d = opendir(folder);
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (std::strlen(e->d_name) == len && same_ignoring_case(e->d_name, name, len) &&
        std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      std::memcpy(name, e->d_name, len);
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Turns a Windows-form path into the POSIX spelling of the same name: '\'
// becomes '/', nothing else changes. A drive prefix ("#:", also "C:") names
// nothing here: such paths belong to archives or to another system and never
// reach the file system. false when the path cannot be mapped.
bool translate_path(const char* path, char* out) {
  if (!path || !*path) return false;
  if (path[1] == ':') return false;
  size_t len = std::strlen(path);
  if (len >= static_cast<size_t>(POSIX_PATH_BUF)) return false;
  for (size_t i = 0; i <= len; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

// Gives each component of a translated path that does not exist as spelled
// the spelling of an entry that differs only in ASCII case. Components past
// the first one that cannot be found keep their spelling, so a new file's
// name is the caller's.
void resolve_case(char* out) {
  size_t len = std::strlen(out);
  struct stat st;
  size_t start = out[0] == '/' ? 1 : 0;
  while (start < len) {
    size_t end = start;
    while (end < len && out[end] != '/') ++end;
    size_t comp = end - start;
    bool dots = (comp == 1 && out[start] == '.') ||
                (comp == 2 && out[start] == '.' && out[start + 1] == '.');
    if (comp > 0 && !dots) {
      char saved = out[end];
      out[end] = '\0';
      bool exists = lstat(out, &st) == 0;
      if (!exists) {
        char parent[POSIX_PATH_BUF];
        if (start == 0) {
          std::strcpy(parent, ".");
        } else {
          std::memcpy(parent, out, start);
          parent[start] = '\0';
        }
        bool found = respell_from_folder(parent, out + start, comp);
        if (!found) {
          out[end] = saved;
          return;
        }
      }
      out[end] = saved;
    }
    start = end + 1;
  }
}

// The POSIX name of what a Windows-form path denotes: translated, and
// resolved without regard to case when the exact name does not exist.
bool map_path(const char* path, char* out) {
  if (!translate_path(path, out)) return false;
  struct stat st;
  if (stat(out, &st) != 0) resolve_case(out);
  return true;
}

// The attribute bits kept with a file (0 when none are kept or xattrs are
// unsupported).
uint32_t kept_attrs_of_path(const char* posix_path) {
  unsigned char v = 0;
  if (getxattr(posix_path, ATTR_XATTR, &v, 1) != 1) return 0;
  return v & KEPT_ATTRS;
}

uint32_t kept_attrs_of_fd(int fd) {
  unsigned char v = 0;
  if (fgetxattr(fd, ATTR_XATTR, &v, 1) != 1) return 0;
  return v & KEPT_ATTRS;
}

// Stores bits with the open file; 0 removes the attribute. Where xattrs are
// unsupported the attributes are simply not kept.
void keep_attrs_of_fd(int fd, uint32_t bits) {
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
int32_t attributes_of(const char* posix_path) {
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

bool is_regular_file(const char* posix_path) {
  struct stat st;
  return stat(posix_path, &st) == 0 && S_ISREG(st.st_mode);
}

bool valid_handle(FileHandle h) {
  return h >= 0 && !(h >= SYS_PACKED_FIRST && h <= SYS_PACKED_LAST);
}

// Keeps a descriptor out of the packed-file range; -1 when it cannot.
int out_of_packed_range(int fd) {
  if (fd < SYS_PACKED_FIRST || fd > SYS_PACKED_LAST) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, FD_ABOVE_PACKED);
  close(fd);
  return moved;
}

int open_fd(const char* posix_path, int flags) {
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
int open_existing(const char* posix_path, int flags) {
  return open_fd(posix_path, flags | O_NONBLOCK | O_NOCTTY);
}

// Sizes of files open for shared reading, by descriptor. While such a handle
// lives no handle can write the file (its shared lock refuses the write modes
// and sys_create, and the handle itself cannot write), so the size it was
// opened with stays its size, as under the Windows share modes; sys_size then
// needs no system call. Cleared when the handle closes.
constexpr int SIZE_MEMO_FDS = 256;
struct SizeMemo {
  bool known;
  int32_t size;
};
SizeMemo g_size_memo[SIZE_MEMO_FDS];

void remember_size(int fd, int64_t size) {
  if (fd >= SIZE_MEMO_FDS) return;
  // Beyond 2^31-1 sys_size fails; the system call gives that answer.
  g_size_memo[fd] = size <= INT32_MAX ? SizeMemo{true, static_cast<int32_t>(size)}
                                      : SizeMemo{false, 0};
}

void forget_size(int fd) {
  if (fd < SIZE_MEMO_FDS) g_size_memo[fd].known = false;
}

bool lock_fd(int fd, int how) {
  int r;
  do {
    r = flock(fd, how | LOCK_NB);
  } while (r != 0 && interrupted());
  return r == 0;
}

// True when some handle holds the file: another description carries a lock.
// Used before delete and move, which Windows refuses on an open file.
bool held_by_a_handle(const char* posix_path) {
  int fd = open_fd(posix_path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = !lock_fd(fd, LOCK_EX);
  close(fd);
  return held;
}

FileHandle hand_out(int fd) {
  sys_fault_count_handle(1);
  return static_cast<FileHandle>(fd);
}

// Windows wildcard match of one name: '*' any run, '?' exactly one byte
// (never the end of the name), ASCII letters without regard to case.
bool wildcard_match_plain(const char* pat, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (*pat && (*pat == '?' || ascii_upper(*pat) == ascii_upper(*name))) {
      ++pat;
      ++name;
    } else if (star) {
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == '\0';
}

// Windows also lets a trailing ".*" stand for no extension at all, so "*.*"
// finds every name and "a*.*" finds "abc".
bool wildcard_match(const char* pat, const char* name) {
  if (wildcard_match_plain(pat, name)) return true;
  size_t n = std::strlen(pat);
  if (n < 2 || pat[n - 2] != '.' || pat[n - 1] != '*' || std::strchr(name, '.')) return false;
  char cut[SYS_MAX_PATH];
  if (n - 2 >= sizeof cut) return false;
  std::memcpy(cut, pat, n - 2);
  cut[n - 2] = '\0';
  return wildcard_match_plain(cut, name);
}

// The real-folder search: one at a time, process-wide. Folders list "." and
// ".." first as on Windows, whatever readdir gives.
struct FolderSearch {
  DIR* dir = nullptr;
  uint32_t filter = 0;
  int32_t dots_given = 0;
  char folder[POSIX_PATH_BUF] = {};
  char pattern[SYS_MAX_PATH] = {};
};

FolderSearch g_search;

void close_search() {
  if (g_search.dir) closedir(g_search.dir);
  g_search.dir = nullptr;
}

// Attribute bits of an entry of the searched folder, or -1 to skip it.
int32_t entry_attributes(const char* name) {
  size_t flen = std::strlen(g_search.folder);
  size_t nlen = std::strlen(name);
  char full[POSIX_PATH_BUF];
  if (flen + 1 + nlen >= sizeof full) return -1;
  std::memcpy(full, g_search.folder, flen);
  full[flen] = '/';
  std::memcpy(full + flen + 1, name, nlen + 1);
  return attributes_of(full);
}

int32_t search_step(char* name) {
  name[0] = '\0';
  if (!g_search.dir) return -1;
  for (;;) {
    const char* entry;
    if (g_search.dots_given < 2) {
      entry = g_search.dots_given == 0 ? "." : "..";
      ++g_search.dots_given;
    } else {
      errno = 0;
      dirent* e = readdir(g_search.dir);
      if (!e) break;
      entry = e->d_name;
      if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
    }
    if (std::strlen(entry) >= static_cast<size_t>(SYS_MAX_PATH)) continue;
    if (!wildcard_match(g_search.pattern, entry)) continue;
    int32_t attrs = entry_attributes(entry);
    if (attrs < 0 || (static_cast<uint32_t>(attrs) & g_search.filter) == 0) continue;
    std::strcpy(name, entry);
    return 0;
  }
  close_search();
  return -1;
}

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
    resolve_case(p);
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
    if (kept_attrs_of_fd(fd) & SYS_FA_READONLY) return -1;
    if (!lock_fd(fd, LOCK_EX)) return -1;
  }
  close_fd.release();
  return hand_out(fd);
}

FileHandle sys_create(const char* path, int32_t attrs) {
  if (sys_fault_hit(SYS_OP_CREATE)) return -1;
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p)) return -1;
  uint32_t bits = static_cast<uint32_t>(attrs) & KEPT_ATTRS;
  bool read_only_handle = (attrs & (SYS_ATTR_READONLY | SYS_ATTR_SYSTEM)) != 0;

  struct stat st;
  if (stat(p, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return -1;
    // Windows refuses to overwrite a read-only file, and a hidden or system
    // one unless the new attributes carry the same bits.
    uint32_t old = kept_attrs_of_path(p);
    if (old & SYS_FA_READONLY) return -1;
    uint32_t guarded = old & (SYS_FA_HIDDEN | SYS_FA_SYSTEM);
    if ((bits & guarded) != guarded) return -1;
  }

  int fd = open_fd(p, (read_only_handle ? O_RDONLY : O_RDWR) | O_CREAT);
  if (fd < 0) return -1;
  // Exclusive while the old contents go, so no other handle sees them vanish.
  if (!lock_fd(fd, LOCK_EX)) {
    close(fd);
    return -1;
  }
  int r;
  if (read_only_handle) {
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
  keep_attrs_of_fd(fd, bits);
  // Like FILE_SHARE_READ with read access alone: readers may join.
  if (read_only_handle) (void)lock_fd(fd, LOCK_SH);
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
      return 0;
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);  // n <= count - done
  }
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
  const char* at = static_cast<const char*>(buf);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = write(h, at + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (interrupted()) continue;
      return done;
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);  // n <= count - done
  }
  return done;
}

int32_t sys_close(FileHandle h) {
  if (h == -1 || !valid_handle(h)) return -1;
  forget_size(h);
  if (close(h) != 0 && os_error(errno) == OsError::BAD_HANDLE) return -1;
  // Any other close failure still releases the descriptor on Linux.
  sys_fault_count_handle(-1);
  return 0;
}

int32_t sys_seek(FileHandle h, int32_t offset, int32_t origin) {
  if (sys_fault_hit(SYS_OP_SEEK)) return -1;
  if (!valid_handle(h)) return -1;
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = lseek(h, 0, SEEK_CUR); break;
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
  if (lseek(h, static_cast<off_t>(target), SEEK_SET) != target) return -1;
  return static_cast<int32_t>(target);
}

int32_t sys_size(FileHandle h) {
  if (!valid_handle(h)) return -1;
  if (h < SIZE_MEMO_FDS && g_size_memo[h].known) return g_size_memo[h].size;
  struct stat st;
  if (fstat(h, &st) != 0 || st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

int32_t sys_delete(const char* path) {
  if (sys_fault_hit(SYS_OP_DELETE)) return -1;
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p) || !is_regular_file(p)) return -1;
  if (kept_attrs_of_path(p) & SYS_FA_READONLY) return -1;
  if (held_by_a_handle(p)) return -1;
  return unlink(p) == 0 ? 0 : -1;
}

int32_t sys_force_delete(const char* path) {
  char p[POSIX_PATH_BUF];
  if (map_path(path, p)) (void)removexattr(p, ATTR_XATTR);
  return sys_delete(path);
}

FileHandle sys_recreate(const char* path, int32_t attrs) {
  (void)sys_force_delete(path);
  return sys_create(path, attrs);
}

int32_t sys_move(const char* old_path, const char* new_path) {
  if (sys_fault_hit(SYS_OP_MOVE)) return -1;
  char from[POSIX_PATH_BUF];
  char to[POSIX_PATH_BUF];
  if (!map_path(old_path, from) || !map_path(new_path, to)) return -1;
  struct stat from_st;
  struct stat to_st;  // only whether it exists
  if (stat(from, &from_st) != 0) return -1;
  if (!S_ISDIR(from_st.st_mode) && !S_ISREG(from_st.st_mode)) return -1;
  if (S_ISREG(from_st.st_mode) && held_by_a_handle(from)) return -1;
  if (lstat(to, &to_st) == 0) {
    // Only a new spelling of the same name may "exist" already: both paths
    // then resolve to the same string, and the rename changes the case.
    if (std::strcmp(from, to) != 0) return -1;
    const char* wanted = new_path;
    for (const char* s = new_path; *s; ++s)
      if (*s == '\\' || *s == '/') wanted = s + 1;
    char* name = to;
    for (char* s = to; *s; ++s)
      if (*s == '/') name = s + 1;
    size_t len = std::strlen(wanted);
    if (std::strlen(name) != len) return -1;
    std::memcpy(name, wanted, len);
    return rename(from, to) == 0 ? 0 : -1;
  }
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // File systems without the no-replace flag: the existence test above stands.
  if (os_error(errno) != OsError::UNSUPPORTED) return -1;
  return rename(from, to) == 0 ? 0 : -1;
}

int32_t sys_mkdir(const char* path) {
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p)) return -1;
  return mkdir(p, 0777) == 0 ? 0 : -1;
}

int32_t sys_rmdir(const char* path) {
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p)) return -1;
  return rmdir(p) == 0 ? 0 : -1;
}

int32_t sys_attributes(const char* path) {
  char p[POSIX_PATH_BUF];
  if (!map_path(path, p)) return -1;
  return attributes_of(p);
}

int32_t sys_find_first(const char* pattern, uint32_t filter, char* name) {
  if (!name) return -1;
  name[0] = '\0';
  // Releasing an abandoned search keeps descriptors from piling up.
  close_search();
  if (!pattern || (pattern[0] && pattern[1] == ':')) return -1;
  g_search.filter = filter == SYS_FA_NORMAL ? (SYS_FA_NORMAL | SYS_FA_ARCHIVE) : filter;

  const char* last = nullptr;
  for (const char* s = pattern; *s; ++s)
    if (*s == '\\' || *s == '/') last = s;
  const char* tail = last ? last + 1 : pattern;
  size_t tail_len = std::strlen(tail);
  if (tail_len == 0 || tail_len >= sizeof g_search.pattern) return -1;

  char folder_win[POSIX_PATH_BUF];
  size_t folder_len = static_cast<size_t>(tail - pattern);
  if (folder_len + 2 > sizeof folder_win) return -1;
  if (folder_len == 0) {
    std::strcpy(folder_win, ".");
  } else {
    std::memcpy(folder_win, pattern, folder_len);
    folder_win[folder_len] = '\0';
  }
  if (!map_path(folder_win, g_search.folder)) return -1;
  std::memcpy(g_search.pattern, tail, tail_len + 1);
  g_search.dir = opendir(g_search.folder);
  if (!g_search.dir) return -1;
  g_search.dots_given = 0;
  return search_step(name);
}

int32_t sys_find_next(char* name) {
  if (!name) return -1;
  return search_step(name);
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
