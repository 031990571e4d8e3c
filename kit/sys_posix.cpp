// POSIX backend of the primitives: keeps the Windows contract of sys.h on a
// Linux file system. Paths stay in Windows form until the system call, names
// resolve without regard to ASCII case, share modes are flock locks, and the
// read-only, hidden and system attributes live in an extended attribute that
// this file enforces itself (root ignores permission bits).
#include "kit/sys.h"

#include "kit/scope.h"
#include "kit/sys_fault.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#ifdef TORV_FAULT_SEAM
#include <algorithm>
#include <utility>
#include <vector>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// ---- folder names without regard to case ----------------------------------
//
// A name that does not exist as spelled is looked for among its folder's
// entries by ASCII-folded name. Reading the folder for each such name would
// make N new files in one folder cost N^2 entry reads, so a folder once read
// is kept as a table of its entries' spellings by folded name.
//
// A table answers only while its folder is the same one (device and inode)
// with the same change time: adding, removing or renaming an entry changes a
// folder's change time, so another process's changes make the table be read
// again. Our own creates, moves and deletes update the table and take the
// folder's new change time, provided the table was current just before; a
// change made by someone else in the instant between our change and that
// second look is seen at the folder's next change.
//
// Where file systems stamp changes with a clock that ticks every few
// milliseconds, a second change within the tick of the first can keep the
// change time. A table whose change time could still be shared by a later
// change is therefore "racy" and is read again before it answers. Kernels
// that stamp a change finely once its time has been looked at (Linux 6.13
// and later on ext4, xfs, btrfs and tmpfs) never leave a table racy: every
// table's time was looked at when it was taken. Such a device shows itself
// when one of our changes gets a stamp strictly inside a clock tick, or a
// folder read shows a stamp later than the clock's last tick.

// Where they are not (Linux before 6.13 stamps coarsely everywhere, and
// tmpfs stamps a folder coarsely when a file is linked into it), a table
// would be racy after every change of ours, and a folder being filled would
// be read again for every name. Such a table is watched instead (inotify,
// set up before its entries are read): every change to the folder queues
// an event, so a change made by someone else is seen at our next call
// whatever its stamp, and the table stays current through our own changes,
// whose events agree with it.

// The tables use the C heap, not sys_alloc: they are the backend's own
// memory, and the test seam's counts of blocks and failures belong to the
// callers. Without memory, a name is looked for by reading the folder.

constexpr int NAME_TABLES = 64;
constexpr uint64_t SLOT_EMPTY = 0;
constexpr uint64_t SLOT_GONE = 1;  // a removed entry; probes pass over it

struct NameTable {
  char* folder = nullptr;  // the folder's POSIX path as resolved; null: unused
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime = {};
  bool racy = false;  // also: something changed it behind our back; read again
  int wd = -1;        // its watch, where the folder's stamps are coarse
  uint64_t last_use = 0;
  // Spellings, NUL-terminated, back to back; removed ones stay until the
  // table is read again.
  uint64_t checked = 0;  // g_call when last found current
  char* names = nullptr;
  size_t names_used = 0;
  size_t names_cap = 0;
  // Open addressing over a power-of-two size: the folded hash in the high
  // 32 bits, the spelling's offset + 2 in the low 32 (0 empty, 1 gone).
  uint64_t* slots = nullptr;
  uint32_t slot_count = 0;
  uint32_t slot_used = 0;  // live and gone
};

NameTable g_tables[NAME_TABLES];
uint64_t g_table_clock = 0;
// Counts the primitives' calls (map_path): a table found current during one
// call is taken as current for the rest of it, as the file system's own
// answers within one call are.
uint64_t g_call = 0;

uint32_t fold_hash(const char* name, size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<uint8_t>(ascii_upper(name[i]))) * 16777619u;
  return h;
}

// The watches of every table: -2 until first needed, -1 where inotify
// cannot be had (tables are then read again while racy, as without it).
int g_watch_fd = -2;
// The call (g_call) whose start last took the queued events in.
uint64_t g_events_call = 0;

int out_of_packed_range(int fd);

int watch_fd() {
#ifdef __linux__
  if (g_watch_fd == -2) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    g_watch_fd = fd < 0 ? -1 : out_of_packed_range(fd);
  }
  return g_watch_fd;
#else
  return -1;
#endif
}

// Stops watching t's folder unless another table (the same folder by
// another path) shares the watch.
void table_unwatch(NameTable& t) {
#ifdef __linux__
  if (t.wd < 0) return;
  bool shared = false;
  for (const NameTable& o : g_tables)
    if (&o != &t && o.wd == t.wd) shared = true;
  if (!shared && g_watch_fd >= 0) (void)inotify_rm_watch(g_watch_fd, t.wd);
#endif
  t.wd = -1;
}

void table_clear(NameTable& t) {
  table_unwatch(t);
  std::free(t.folder);
  std::free(t.names);
  std::free(t.slots);
  t = NameTable{};
}

void table_empty_entries(NameTable& t) {
  t.names_used = 0;
  t.slot_used = 0;
  if (t.slots) std::memset(t.slots, 0, t.slot_count * sizeof *t.slots);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Devices seen to stamp changes finely once their time was looked at.
constexpr int FINE_DEVICES = 16;
dev_t g_fine_devices[FINE_DEVICES];
int g_fine_count = 0;

#ifdef TORV_FAULT_SEAM
bool g_coarse_only = false;  // sys_fault_coarse_stamps
#else
constexpr bool g_coarse_only = false;
#endif

bool fine_device(dev_t dev) {
  if (g_coarse_only) return false;
  for (int i = 0; i < g_fine_count; ++i)
    if (g_fine_devices[i] == dev) return true;
  return false;
}

// Whether the device is now known to stamp finely.
bool mark_fine(dev_t dev) {
  if (g_coarse_only) return false;
  if (!fine_device(dev) && g_fine_count < FINE_DEVICES) g_fine_devices[g_fine_count++] = dev;
  return true;
}

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The coarse clock that stamps changes on most file systems; 0 when it
// cannot be read (every table is then racy).
int64_t coarse_now() {
  timespec now;
  return clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 ? nanoseconds(now) : 0;
}

// Racy after a read of the folder: a coarse stamp is at most the clock's
// reading and within a tick of it (a few ms; 10 ms covers every common
// setting). Stamps without nanoseconds come from a file system that keeps
// whole seconds, where the whole second is the tick.
bool racy_after_read(dev_t dev, const timespec& changed) {
  if (fine_device(dev)) return false;
  const int64_t now = coarse_now();
  if (now == 0) return true;
  if (changed.tv_nsec == 0) return changed.tv_sec >= now / 1000000000;
  const int64_t c = nanoseconds(changed);
  // Later than the clock's last tick: only a fine stamp can be.
  if (c > now) return !mark_fine(dev);
  return now - c < 10000000;
}

// Racy after a change of ours, with the coarse clock read before the change
// and after the look at its stamp: a stamp later than a tick that did not
// pass is a fine one.
bool racy_after_change(dev_t dev, int64_t before, const timespec& changed) {
  if (fine_device(dev)) return false;
  const int64_t after = coarse_now();
  if (before == 0 || after != before || changed.tv_nsec == 0 || nanoseconds(changed) <= before)
    return true;
  return !mark_fine(dev);
}

const char* slot_name(const NameTable& t, uint64_t v) {
  return t.names + ((v & 0xFFFFFFFFu) - 2);
}

bool slot_equal(const NameTable& t, uint64_t v, const char* name, size_t len) {
  const char* have = slot_name(t, v);
  return std::strlen(have) == len && same_ignoring_case(have, name, len);
}

bool table_grow_slots(NameTable& t) {
  uint32_t count = t.slot_count ? t.slot_count * 2 : 64;
  auto* slots = static_cast<uint64_t*>(std::calloc(count, sizeof(uint64_t)));
  if (!slots) return false;
  uint32_t used = 0;
  for (uint32_t i = 0; i < t.slot_count; ++i) {
    uint64_t v = t.slots[i];
    if (v == SLOT_EMPTY || v == SLOT_GONE) continue;
    uint32_t at = static_cast<uint32_t>(v >> 32) & (count - 1);
    while (slots[at] != SLOT_EMPTY) at = (at + 1) & (count - 1);
    slots[at] = v;
    ++used;
  }
  std::free(t.slots);
  t.slots = slots;
  t.slot_count = count;
  t.slot_used = used;
  return true;
}

// A spelling of the folded name, or null.
const char* table_get(const NameTable& t, const char* name, size_t len) {
  if (t.slot_count == 0) return nullptr;
  uint32_t h = fold_hash(name, len);
  for (uint32_t at = h & (t.slot_count - 1);; at = (at + 1) & (t.slot_count - 1)) {
    uint64_t v = t.slots[at];
    if (v == SLOT_EMPTY) return nullptr;
    if (v != SLOT_GONE && static_cast<uint32_t>(v >> 32) == h && slot_equal(t, v, name, len))
      return slot_name(t, v);
  }
}

// Slot of exactly this spelling, or -1.
int64_t table_find_exact(const NameTable& t, const char* name, size_t len) {
  if (t.slot_count == 0) return -1;
  uint32_t h = fold_hash(name, len);
  for (uint32_t at = h & (t.slot_count - 1);; at = (at + 1) & (t.slot_count - 1)) {
    uint64_t v = t.slots[at];
    if (v == SLOT_EMPTY) return -1;
    if (v != SLOT_GONE && static_cast<uint32_t>(v >> 32) == h) {
      const char* have = slot_name(t, v);
      if (std::strlen(have) == len && std::memcmp(have, name, len) == 0) return at;
    }
  }
}

// Enters a spelling (once). false when memory runs out: the table is then
// no longer whole and must be dropped.
bool table_put(NameTable& t, const char* name, size_t len) {
  if (table_find_exact(t, name, len) >= 0) return true;
  if (t.names_used + len + 1 > t.names_cap) {
    size_t cap = std::max<size_t>(t.names_cap * 2, t.names_used + len + 1 + 4096);
    if (cap > 0xFFFFFFF0u) return false;
    auto* grown = static_cast<char*>(std::realloc(t.names, cap));
    if (!grown) return false;
    t.names = grown;
    t.names_cap = cap;
  }
  if ((static_cast<uint64_t>(t.slot_used) + 1) * 4 > static_cast<uint64_t>(t.slot_count) * 3 &&
      !table_grow_slots(t))
    return false;
  uint32_t h = fold_hash(name, len);
  uint32_t at = h & (t.slot_count - 1);
  while (t.slots[at] != SLOT_EMPTY) at = (at + 1) & (t.slot_count - 1);
  std::memcpy(t.names + t.names_used, name, len);
  t.names[t.names_used + len] = '\0';
  t.slots[at] = (static_cast<uint64_t>(h) << 32) | (t.names_used + 2);
  t.names_used += len + 1;
  ++t.slot_used;
  return true;
}

void table_remove(NameTable& t, const char* name, size_t len) {
  int64_t at = table_find_exact(t, name, len);
  if (at >= 0) t.slots[at] = SLOT_GONE;
}

// Takes in the events queued for the watched tables (once per call unless
// forced) and marks each table that an event contradicts as to be read
// again. Our own changes have updated their tables before their events are
// taken, so only somebody else's changes contradict a table.
void take_events(bool force = false) {
#ifdef __linux__
  if (g_watch_fd < 0 || (!force && g_events_call == g_call)) return;
  g_events_call = g_call;
  bool watching = force;
  for (const NameTable& t : g_tables) watching = watching || t.wd >= 0;
  if (!watching) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = read(g_watch_fd, buf, sizeof buf);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return;
    // Room left for one more event of the longest name: the queue was empty.
    const bool drained = static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      for (NameTable& t : g_tables) {
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          if (t.wd >= 0) t.racy = true;
          continue;
        }
        if (t.wd < 0 || t.wd != e->wd) continue;
        if ((e->mask & IN_IGNORED) != 0) {
          t.wd = -1;  // the folder is gone: watched no more
          t.racy = true;
        } else if ((e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) == 0 || e->len == 0) {
          t.racy = true;
        } else {
          const bool there = table_find_exact(t, e->name, strnlen(e->name, e->len)) >= 0;
          const bool added = (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
          if (there != added) t.racy = true;
        }
      }
    }
    if (drained) return;
  }
#else
  (void)force;
#endif
}

// Watches t's folder, before its entries are read, where its stamps may be
// coarse; keeps the watch the table has when the folder is the same one.
void table_watch(NameTable& t, const char* folder, dev_t dev) {
#ifdef __linux__
  if (fine_device(dev)) return;
  const int fd = watch_fd();
  if (fd < 0) return;
  take_events(true);  // events from before the read must not judge it
  const int wd = inotify_add_watch(fd, folder,
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR);
  if (wd != t.wd) table_unwatch(t);
  t.wd = wd < 0 ? -1 : wd;
#else
  (void)t;
  (void)folder;
  (void)dev;
#endif
}

// Reads the folder's entries into t (its identity and change time taken
// before the first entry, so a change during the read shows later). false,
// with t cleared, when the folder cannot be read or memory runs out.
bool table_read(NameTable& t, const char* folder) {
  DIR* d = opendir(folder);
  if (!d) {
    table_clear(t);
    return false;
  }
  auto close_dir = on_scope_exit([&] { closedir(d); });
  struct stat st;
  if (fstat(dirfd(d), &st) != 0) {
    table_clear(t);
    return false;
  }
  if (!t.folder || std::strcmp(t.folder, folder) != 0) {
    char* copy = strdup(folder);
    if (!copy) {
      table_clear(t);
      return false;
    }
    std::free(t.folder);
    t.folder = copy;
  }
  table_watch(t, folder, st.st_dev);
  table_empty_entries(t);
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!table_put(t, e->d_name, std::strlen(e->d_name))) {
      table_clear(t);
      return false;
    }
  }
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  t.ctime = st.st_ctim;
  const bool racy = racy_after_read(st.st_dev, st.st_ctim);
  if (fine_device(st.st_dev)) table_unwatch(t);  // its stamps tell from now on
  t.racy = t.wd < 0 && racy;
  return true;
}

NameTable* table_of(const char* folder) {
  for (NameTable& t : g_tables)
    if (t.folder && std::strcmp(t.folder, folder) == 0) return &t;
  return nullptr;
}

bool table_matches(const NameTable& t, const struct stat& st) {
  return t.dev == st.st_dev && t.ino == st.st_ino && same_time(t.ctime, st.st_ctim);
}

// The current table of a folder, read (again) when it is missing, stale or
// racy; the least recently used table makes room. known, when given, is the
// folder's stat taken just now. null when the folder cannot be read or
// memory runs out.
NameTable* current_table(const char* folder, const struct stat* known) {
  take_events();
  NameTable* t = table_of(folder);
  if (t && !t->racy) {
    struct stat st;
    if (!known && stat(folder, &st) != 0) {
      table_clear(*t);
      return nullptr;
    }
    if (table_matches(*t, known ? *known : st)) {
      t->last_use = ++g_table_clock;
      t->checked = g_call;
      return t;
    }
  }
  if (!t) {
    t = &g_tables[0];
    for (NameTable& c : g_tables) {
      if (!c.folder) {
        t = &c;
        break;
      }
      if (c.last_use < t->last_use) t = &c;
    }
  }
  if (!table_read(*t, folder)) return nullptr;
  t->last_use = ++g_table_clock;
  t->checked = g_call;
  return t;
}

// In a folder, the entry whose name equals name[0..len) without regard to
// ASCII case; its spelling is written over name (same length by definition).
bool respell_from_folder(const char* folder, char* name, size_t len, const struct stat* known) {
  if (const NameTable* t = current_table(folder, known)) {
    const char* have = table_get(*t, name, len);
    if (!have) return false;
    std::memcpy(name, have, len);
    return true;
  }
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

// Splits a mapped path into its folder (as the tables name it) and its last
// part. false when the folder's name does not fit.
bool split_folder(const char* posix_path, char* folder, const char** name) {
  const char* slash = std::strrchr(posix_path, '/');
  if (!slash) {
    std::strcpy(folder, ".");
    *name = posix_path;
    return true;
  }
  size_t len = slash == posix_path ? 1 : static_cast<size_t>(slash - posix_path);
  if (len >= static_cast<size_t>(POSIX_PATH_BUF)) return false;
  std::memcpy(folder, posix_path, len);
  folder[len] = '\0';
  *name = slash + 1;
  return true;
}

// One of our own changes to an entry: taken before the change, so that the
// folder's table is carried over only when it was current then.
struct EntryChange {
  NameTable* table = nullptr;
  const char* name = nullptr;
  int64_t clock = 0;  // the coarse clock before the change
};

EntryChange before_change(const char* posix_path) {
  EntryChange c;
  char folder[POSIX_PATH_BUF];
  if (!split_folder(posix_path, folder, &c.name)) return c;
  take_events();
  NameTable* t = table_of(folder);
  if (!t) return c;
  struct stat st;
  if (t->racy ||
      (t->checked != g_call && (stat(folder, &st) != 0 || !table_matches(*t, st)))) {
    table_clear(*t);  // read again when next needed
    return c;
  }
  c.table = t;
  c.clock = coarse_now();
  return c;
}

// After the change succeeded: the entry added to or removed from the table,
// which takes the folder's new change time. A move passes both of its ends
// (the second may be null); one look serves a folder that holds both.
void after_change(const EntryChange& c, bool added, const EntryChange* also_added = nullptr) {
  NameTable* t = c.table;
  if (!t) {
    if (also_added) after_change(*also_added, true);
    return;
  }
  struct stat st;
  if (stat(t->folder, &st) != 0 || st.st_dev != t->dev || st.st_ino != t->ino) {
    table_clear(*t);
    if (also_added && also_added->table != t) after_change(*also_added, true);
    return;
  }
  const bool both_here = also_added && also_added->table == t;
  bool ok = true;
  if (added) ok = table_put(*t, c.name, std::strlen(c.name));
  else table_remove(*t, c.name, std::strlen(c.name));
  if (both_here && ok) ok = table_put(*t, also_added->name, std::strlen(also_added->name));
  if (!ok) {
    table_clear(*t);
  } else {
    t->ctime = st.st_ctim;
    const bool racy = racy_after_change(st.st_dev, c.clock, st.st_ctim);
    if (fine_device(st.st_dev)) table_unwatch(*t);
    // A watched table learns of other changes from their events.
    if (t->wd < 0) t->racy = racy;
    t->checked = g_call;
  }
  if (also_added && !both_here) after_change(*also_added, true);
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

// Respells the part out[start..end) from the entries of the folder before
// it (named as split_folder names folders). false when no entry matches.
bool respell_part(char* out, size_t start, size_t end, const struct stat* known) {
  char folder[POSIX_PATH_BUF];
  if (start == 0) {
    std::strcpy(folder, ".");
  } else {
    size_t flen = start == 1 ? 1 : start - 1;  // "/" stays; "a/b/" becomes "a/b"
    std::memcpy(folder, out, flen);
    folder[flen] = '\0';
  }
  return respell_from_folder(folder, out + start, end - start, known);
}

bool dot_part(const char* part, size_t len) {
  return (len == 1 && part[0] == '.') || (len == 2 && part[0] == '.' && part[1] == '.');
}

// Gives each component of a translated path that does not exist as spelled
// the spelling of an entry that differs only in ASCII case. Components past
// the first one that cannot be found keep their spelling, so a new file's
// name is the caller's. true when some component was respelled.
bool resolve_case(char* out) {
  size_t len = std::strlen(out);
  struct stat st;
  // Mostly only the last part is new or spelled otherwise: when its folder
  // exists as spelled, one look at that folder settles it.
  if (char* slash = std::strrchr(out, '/'); slash && slash != out && slash[1] != '\0') {
    *slash = '\0';
    bool folder_there = stat(out, &st) == 0 && S_ISDIR(st.st_mode);
    *slash = '/';
    size_t start = static_cast<size_t>(slash - out) + 1;
    if (folder_there)
      return !dot_part(out + start, len - start) && respell_part(out, start, len, &st);
  }
  bool respelled = false;
  size_t start = out[0] == '/' ? 1 : 0;
  while (start < len) {
    size_t end = start;
    while (end < len && out[end] != '/') ++end;
    size_t comp = end - start;
    if (comp > 0 && !dot_part(out + start, comp)) {
      char saved = out[end];
      out[end] = '\0';
      bool exists = lstat(out, &st) == 0;
      out[end] = saved;
      if (!exists) {
        if (!respell_part(out, start, end, nullptr)) return respelled;
        respelled = true;
      }
    }
    start = end + 1;
  }
  return respelled;
}

// For a name that is likely new (one being created or moved to): when its
// folder's table is at hand and current, the table tells whether the last
// part exists in any spelling, so a new name costs no lookup of its own in
// the folder. 1 (respelled, st filled) or 0 (missing); -1 when the table
// cannot answer and the name is looked up as usual.
int answer_from_table(char* out, struct stat* st) {
  char* slash = std::strrchr(out, '/');
  if (!slash || slash == out || slash[1] == '\0') return -1;
  char* name = slash + 1;
  const size_t len = std::strlen(name);
  if (dot_part(name, len)) return -1;
  *slash = '\0';
  take_events();
  NameTable* t = table_of(out);
  struct stat folder_st;
  bool current = t && !t->racy &&
                 (t->checked == g_call || (stat(out, &folder_st) == 0 && table_matches(*t, folder_st)));
  *slash = '/';
  if (!current) return -1;
  t->checked = g_call;
  t->last_use = ++g_table_clock;
  const char* have = table_get(*t, name, len);
  if (!have) return 0;
  std::memcpy(name, have, len);
  return stat(out, st) == 0 ? 1 : -1;
}

// The POSIX name of what a Windows-form path denotes: translated, and
// resolved without regard to case when the exact name does not exist. When
// st is given it receives what the name denotes, and *exists whether it
// exists at all. Part of the current call (see g_call); likely_new as for
// answer_from_table.
bool map_path_in_call(const char* path, char* out, struct stat* st, bool* exists, bool likely_new) {
  if (!translate_path(path, out)) return false;
  struct stat own;
  if (!st) st = &own;
  const int answer = likely_new ? answer_from_table(out, st) : -1;
  bool there = answer == 1;
  if (answer < 0) {
    there = stat(out, st) == 0;
    if (!there && resolve_case(out)) there = stat(out, st) == 0;
  }
  if (exists) *exists = there;
  return true;
}

// The same as the first lookup of a new call.
bool map_path(const char* path, char* out, struct stat* st = nullptr, bool* exists = nullptr,
              bool likely_new = false) {
  ++g_call;
  return map_path_in_call(path, out, st, exists, likely_new);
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

// Each handle's file position, once known. Writers seek before every piece
// they write, mostly to where the handle already is, and such a seek then
// needs no system call. Known from the open and from seeks, moved by reads
// and writes (nothing else here moves it), forgotten when the handle closes
// or a call leaves it uncertain.
constexpr int POS_MEMO_FDS = 256;
struct PosMemo {
  bool known;
  int64_t at;
};
PosMemo g_pos_memo[POS_MEMO_FDS];

void set_position(int fd, int64_t at) {
  if (fd < POS_MEMO_FDS) g_pos_memo[fd] = {true, at};
}

void move_position(int fd, int64_t by) {
  if (fd < POS_MEMO_FDS && g_pos_memo[fd].known) g_pos_memo[fd].at += by;
}

void forget_position(int fd) {
  if (fd < POS_MEMO_FDS) g_pos_memo[fd].known = false;
}

bool known_position(int fd, int64_t* at) {
  if (fd >= POS_MEMO_FDS || !g_pos_memo[fd].known) return false;
  *at = g_pos_memo[fd].at;
  return true;
}

// Descriptors of files from sys_create_unnamed that have no name yet. A
// descriptor beyond the table asks the file itself: only an unnamed file
// has no link.
constexpr int UNNAMED_MEMO_FDS = 256;
bool g_unnamed[UNNAMED_MEMO_FDS];

void set_unnamed(int fd, bool unnamed) {
  if (fd < UNNAMED_MEMO_FDS) g_unnamed[fd] = unnamed;
}

bool is_unnamed(int fd) {
  if (fd < UNNAMED_MEMO_FDS) return g_unnamed[fd];
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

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
  set_position(fd, 0);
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

// Whether an entry of the searched folder passes the filter. The listing's
// entry type settles most entries without a system call: a folder or a
// plain file passes on its kind alone when the filter takes that kind, and
// only the others need their kept attributes. DT_UNKNOWN and links (which
// count as what they lead to) are looked at.
bool entry_passes(const char* name, unsigned char type) {
  uint32_t kind = 0;
  if (type == DT_DIR) kind = SYS_FA_DIRECTORY;
  else if (type == DT_REG) kind = SYS_FA_ARCHIVE;
  else if (type != DT_UNKNOWN && type != DT_LNK) return false;
  if ((kind & g_search.filter) != 0) return true;
  size_t flen = std::strlen(g_search.folder);
  size_t nlen = std::strlen(name);
  char full[POSIX_PATH_BUF];
  if (flen + 1 + nlen >= sizeof full) return false;
  std::memcpy(full, g_search.folder, flen);
  full[flen] = '/';
  std::memcpy(full + flen + 1, name, nlen + 1);
  if (kind == 0) {
    const int32_t attrs = attributes_of(full);
    return attrs >= 0 && (static_cast<uint32_t>(attrs) & g_search.filter) != 0;
  }
  return ((kind | kept_attrs_of_path(full)) & g_search.filter) != 0;
}

int32_t search_step(char* name) {
  name[0] = '\0';
  if (!g_search.dir) return -1;
  for (;;) {
    const char* entry;
    unsigned char type = DT_DIR;
    if (g_search.dots_given < 2) {
      entry = g_search.dots_given == 0 ? "." : "..";
      ++g_search.dots_given;
    } else {
      errno = 0;
      dirent* e = readdir(g_search.dir);
      if (!e) break;
      entry = e->d_name;
      type = e->d_type;
      if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
    }
    if (std::strlen(entry) >= static_cast<size_t>(SYS_MAX_PATH)) continue;
    if (!wildcard_match(g_search.pattern, entry)) continue;
    if (!entry_passes(entry, type)) continue;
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

#ifdef TORV_FAULT_SEAM
// Power-cut mode of the test seam: what each write overwrote, kept until its
// file is flushed, so that a simulated power cut can put it back. Files are
// known by device and inode and kept open through a description of their own,
// so a handle closed (or its file renamed) meanwhile still counts.
struct UnflushedFile {
  dev_t dev;
  ino_t ino;
  int fd;
};
struct UnflushedWrite {
  size_t file;
  off_t at;
  off_t old_size;
  std::vector<char> old_bytes;
  std::vector<char> new_bytes;
};
std::vector<UnflushedFile> g_unflushed_files;
std::vector<UnflushedWrite> g_unflushed_writes;

size_t unflushed_file_of(int fd, const struct stat& st) {
  for (size_t i = 0; i < g_unflushed_files.size(); ++i)
    if (g_unflushed_files[i].dev == st.st_dev && g_unflushed_files[i].ino == st.st_ino) return i;
  // A description of its own: a duplicate would share the handle's lock
  // and keep it after the handle closes.
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  g_unflushed_files.push_back({st.st_dev, st.st_ino, open(self, O_WRONLY | O_CLOEXEC)});
  return g_unflushed_files.size() - 1;
}

void remember_overwritten(int fd, const void* buf, int32_t count) {
  struct stat st;
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || fstat(fd, &st) != 0) return;
  const char* bytes = static_cast<const char*>(buf);
  UnflushedWrite w{unflushed_file_of(fd, st), at, st.st_size, {}, {bytes, bytes + count}};
  if (at < st.st_size) {
    off_t n = std::min<off_t>(count, st.st_size - at);
    w.old_bytes.resize(static_cast<size_t>(n));
    if (pread(fd, w.old_bytes.data(), w.old_bytes.size(), at) != n) w.old_bytes.clear();
  }
  g_unflushed_writes.push_back(std::move(w));
}

void forget_unflushed(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  for (size_t i = 0; i < g_unflushed_files.size(); ++i) {
    if (g_unflushed_files[i].dev != st.st_dev || g_unflushed_files[i].ino != st.st_ino) continue;
    std::vector<UnflushedWrite> kept;
    for (UnflushedWrite& w : g_unflushed_writes)
      if (w.file != i) kept.push_back(std::move(w));
    g_unflushed_writes.swap(kept);
  }
}
#endif

FileHandle create_file(const char* path, int32_t attrs);

}  // namespace

#ifdef TORV_FAULT_SEAM
void sys_fault_coarse_stamps(bool on) {
  g_coarse_only = on;
  for (NameTable& t : g_tables) table_clear(t);
}

void sys_fault_power_cut(bool keep_newest) {
  // Newest first, so each range ends up with what the disk last held.
  for (size_t k = g_unflushed_writes.size(); k-- > 0;) {
    const UnflushedWrite& w = g_unflushed_writes[k];
    int fd = g_unflushed_files[w.file].fd;
    if (fd < 0) continue;
    if (!w.old_bytes.empty()) (void)!pwrite(fd, w.old_bytes.data(), w.old_bytes.size(), w.at);
    (void)!ftruncate(fd, w.old_size);
  }
  if (keep_newest && !g_unflushed_writes.empty()) {
    const UnflushedWrite& w = g_unflushed_writes.back();
    int fd = g_unflushed_files[w.file].fd;
    if (fd >= 0) (void)!pwrite(fd, w.new_bytes.data(), w.new_bytes.size(), w.at);
  }
}
#endif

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
    ++g_call;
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
    if (kept_attrs_of_fd(fd) & SYS_FA_READONLY) return -1;
    if (!lock_fd(fd, LOCK_EX)) return -1;
  }
  close_fd.release();
  return hand_out(fd);
}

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
  if (sys_fault_hit(SYS_OP_MOVE)) return give_up();
  if (!unnamed) {
    if (sys_close(h) == 0 && (sys_move(temp_path, path) == 0 || sys_replace(temp_path, path) == 0))
      return 0;
    (void)sys_force_delete(temp_path);
    return -1;
  }
  char to[POSIX_PATH_BUF];
  struct stat st;
  bool exists = false;
  if (!map_path(path, to, &st, &exists, true)) return give_up();
  if (!exists) {
    EntryChange added = before_change(to);
    if (link_unnamed(h, to)) {
      after_change(added, true);
      return sys_close(h);
    }
    if (errno != EEXIST) return give_up();
  }
  // Something is in the way: the file takes the temporary name, and the
  // replace decides whether it may take the place of what is there.
  char temp[POSIX_PATH_BUF];
  if (!map_path(temp_path, temp)) return give_up();
  EntryChange added = before_change(temp);
  if (!link_unnamed(h, temp)) return give_up();
  after_change(added, true);
  (void)sys_close(h);
  if (sys_replace(temp_path, path) == 0) return 0;
  (void)sys_force_delete(temp_path);
  return -1;
}

namespace {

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
  if (h < SIZE_MEMO_FDS && g_size_memo[h].known) return g_size_memo[h].size;
  struct stat st;
  if (fstat(h, &st) != 0 || st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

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

FileHandle sys_recreate(const char* path, int32_t attrs) {
  (void)sys_force_delete(path);
  return sys_create(path, attrs);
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

int32_t sys_replace(const char* new_path, const char* path) {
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
  std::strcpy(named, to);
  const char* wanted = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  if (!wanted || (slash && slash > wanted)) wanted = slash;
  wanted = wanted ? wanted + 1 : path;
  char* last = std::strrchr(named, '/');
  last = last ? last + 1 : named;
  if (std::strlen(last) == std::strlen(wanted)) std::memcpy(last, wanted, std::strlen(wanted));
  EntryChange gone = before_change(from);
  EntryChange added = before_change(named);
  if (rename(from, named) != 0) return -1;
  after_change(gone, false, &added);
  if (replacing && std::strcmp(named, to) != 0) {
    EntryChange old = before_change(to);
    if (unlink(to) == 0) after_change(old, false);
  }
  sync_folder_of(named);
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
