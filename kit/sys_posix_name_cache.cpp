// POSIX backend: the name cache, which keeps each folder once read as a
// table of its entries' spellings by ASCII-folded name, so that resolving
// names without regard to case (sys_posix_names.cpp) does not read a folder
// again for every name; without it N new files in one folder would cost N^2
// entry reads. The interface is in kit/sys_posix_internal.h.
//
// A table answers only while it is current, which it knows in one of two
// ways.
//
// Watched path. Where inotify can be had, every folder on the table's path,
// from "/" (or ".") down to the folder itself, is watched before the folder
// is read. Every change by someone else that could make the table wrong
// then queues an event before the call that made it returns: an entry of
// the folder made, removed or renamed, and the folder or any folder above it
// moved, removed or put in place of another. The events are taken in at the
// start of each of our calls, so such a table answers without a look at the
// folder, whatever the file system's stamps, and our own creates, moves and
// deletes update it directly (their events agree with it). A relative path
// also depends on the current folder, whose name is compared at each call.
// What queues no event is not seen until the table is read again: a file
// system mounted over a folder of the path. A path with a link, "." or ".."
// among its parts is not watched this way: a link's target and the folders
// above it are not on the path.
//
// Stamps. Otherwise a table answers only while its folder is the same one
// (device and inode, looked at once per call) with the same change time:
// adding, removing or renaming an entry changes a folder's change time, so
// another process's changes make the table be read again. Our own creates,
// moves and deletes update the table and take the folder's new change time,
// provided the table was current just before; a change made by someone else
// in the instant between our change and that second look is seen at the
// folder's next change.
//
// Where file systems stamp changes with a clock that ticks every few
// milliseconds, a second change within the tick of the first can keep the
// change time. A table whose change time could still be shared by a later
// change is therefore "racy" and is read again before it answers. Kernels
// that stamp a change finely once its time has been looked at (Linux 6.13
// and later on ext4, xfs, btrfs and tmpfs) never leave a table racy: every
// table's time was looked at when it was taken. Such a device shows itself
// when one of our changes gets a stamp strictly inside a clock tick, or a
// folder read shows a stamp later than the clock's last tick. Where they
// are not, the folder alone is watched where it can be, so that the table
// stays current through our own changes.

#include "kit/sys_posix_internal.h"

#include "kit/scope.h"
#include "kit/sys.h"
#include "kit/sys_fault.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace sys_posix_internal {

// The watch on one folder of a table's path, and where the next part of the
// path lies in the table's folder name (next_len 0: the table's own folder).
struct PathWatch {
  int wd;
  uint32_t next_at;
  uint32_t next_len;
};

struct NameTable {
  char* folder = nullptr;  // the folder's POSIX path as resolved; null: unused
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime = {};
  bool racy = false;  // also: something changed it behind our back; read again
  int wd = -1;        // the folder's own watch
  // Where the whole path is watched: a watch on each folder from the first
  // ("/" or ".") down to this one, which alone then tell the table current.
  PathWatch* path = nullptr;
  uint32_t depth = 0;
  uint64_t last_use = 0;
  uint64_t checked = 0;  // g_call when last found current
  // Spellings, NUL-terminated, back to back; removed ones stay until the
  // table is read again.
  char* names = nullptr;
  size_t names_used = 0;
  size_t names_cap = 0;
  // Open addressing over a power-of-two size: the folded hash in the high
  // 32 bits, the spelling's offset + 2 in the low 32 (0 empty, 1 gone).
  uint64_t* slots = nullptr;
  uint32_t slot_count = 0;
  uint32_t slot_used = 0;  // live and gone
};

}  // namespace sys_posix_internal

namespace {

using namespace sys_posix_internal;

// The tables use the C heap, not sys_alloc: they are the backend's own
// memory, and the test seam's counts of blocks and failures belong to the
// callers. Without memory, a name is looked for by reading the folder.

constexpr int NAME_TABLES = 64;
constexpr uint64_t SLOT_EMPTY = 0;
constexpr uint64_t SLOT_GONE = 1;  // a removed entry; probes pass over it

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

// Whether some table watches the folder of wd, as its own or on its path.
bool watch_in_use(int wd) {
  for (const NameTable& t : g_tables) {
    if (t.wd == wd) return true;
    for (uint32_t k = 0; k < t.depth; ++k)
      if (t.path[k].wd == wd) return true;
  }
  return false;
}

// Ends the watches no table uses any more among wd and path[0..depth).
void drop_watches(int wd, const PathWatch* path, uint32_t depth) {
#ifdef __linux__
  if (g_watch_fd < 0) return;
  if (wd >= 0 && !watch_in_use(wd)) (void)inotify_rm_watch(g_watch_fd, wd);
  for (uint32_t k = 0; k < depth; ++k)
    if (path[k].wd >= 0 && path[k].wd != wd && !watch_in_use(path[k].wd))
      (void)inotify_rm_watch(g_watch_fd, path[k].wd);
#else
  (void)wd;
  (void)path;
  (void)depth;
#endif
}

// Stops t's watches, except those another table (a folder on its path, or
// the same folder by another path) shares.
void table_unwatch(NameTable& t) {
  PathWatch* path = t.path;
  const uint32_t depth = t.depth;
  const int wd = t.wd;
  t.path = nullptr;
  t.depth = 0;
  t.wd = -1;
  drop_watches(wd, path, depth);
  std::free(path);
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

#ifdef __linux__
constexpr uint32_t WATCH_MASK =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t ENTRY_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Whether an event after buf[from] in the same batch names the same entry
// of the same folder as e: the last of them tells the entry's state.
bool named_again(const char* buf, ssize_t from, ssize_t n, const inotify_event* e) {
  for (ssize_t at = from; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    const auto* later = reinterpret_cast<const inotify_event*>(buf + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + later->len);
    // Both names end within their lengths (the kernel pads them with NULs).
    if (later->wd == e->wd && (later->mask & ENTRY_EVENTS) != 0 && later->len != 0 &&
        std::strncmp(later->name, e->name, std::max(e->len, later->len)) == 0)
      return true;
  }
  return false;
}

// An event on t's own folder: the table stays current only when it agrees
// with the entry's state after the batch. Our own changes have updated the
// table before their events are taken, so only somebody else's contradict
// it (a name of ours that came and went within one call shows as a create
// that a later event of the batch takes back).
void judge_entry_event(NameTable& t, const inotify_event* e, const char* buf, ssize_t next, ssize_t n) {
  if ((e->mask & IN_IGNORED) != 0) {
    if (!t.path) t.wd = -1;  // the folder is gone: watched no more
    t.racy = true;
  } else if ((e->mask & ENTRY_EVENTS) == 0 || e->len == 0) {
    t.racy = true;
  } else {
    const bool there = table_find_exact(t, e->name, strnlen(e->name, e->len)) >= 0;
    const bool added = (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (there != added && !named_again(buf, next, n, e)) t.racy = true;
  }
}

// An event on a folder above t's: t's path names another folder now when
// the part that leads on to t's folder came or went, or the folder itself
// moved or went.
void judge_path_event(NameTable& t, const PathWatch& w, const inotify_event* e) {
  if ((e->mask & ENTRY_EVENTS) == 0 || e->len == 0) {
    t.racy = true;
    return;
  }
  const size_t len = strnlen(e->name, e->len);
  if (len == w.next_len && std::memcmp(e->name, t.folder + w.next_at, len) == 0) t.racy = true;
}
#endif

// "." as it was when tables of relative paths began to rely on their
// watches alone: a change of the current folder makes them be read again.
char g_cwd[POSIX_PATH_BUF];

bool relative(const NameTable& t) { return t.folder && t.folder[0] != '/'; }

// Takes the current folder's name as the one relative tables were read in;
// false when it cannot be had. The tables of the old one are read again.
bool note_cwd() {
  char now[POSIX_PATH_BUF];
  const bool known = getcwd(now, sizeof now) != nullptr;
  if (known && std::strcmp(now, g_cwd) == 0) return true;
  for (NameTable& t : g_tables)
    if (t.path && relative(t)) t.racy = true;
  if (known) std::strcpy(g_cwd, now);
  else g_cwd[0] = '\0';
  return known;
}

// Takes in the events queued for the watched tables (once per call unless
// forced) and marks each table that an event contradicts as to be read
// again.
void take_events(bool force = false) {
#ifdef __linux__
  if (g_watch_fd < 0 || (!force && g_events_call == g_call)) return;
  g_events_call = g_call;
  bool watching = force;
  bool relative_paths = false;
  for (const NameTable& t : g_tables) {
    watching = watching || t.wd >= 0;
    relative_paths = relative_paths || (t.path && relative(t));
  }
  if (relative_paths) (void)note_cwd();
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
        if (t.wd < 0) continue;
        if (t.wd == e->wd) judge_entry_event(t, e, buf, at, n);
        for (uint32_t k = 0; k + 1 < t.depth; ++k)
          if (t.path[k].wd == e->wd) judge_path_event(t, t.path[k], e);
      }
    }
    if (drained) return;
  }
#else
  (void)force;
#endif
}

// Watches every folder of t's path before its entries are read, from the
// first ("/" or ".") down to the folder itself. false, with t's watches as
// they were, where inotify cannot be had or the path has a part that is a
// link, "." or "..": the part's own folder would then not tell of a change.
bool watch_path(NameTable& t, const char* folder) {
#ifdef __linux__
  constexpr uint32_t MAX_DEPTH = 48;
  const int fd = watch_fd();
  if (fd < 0) return false;
  take_events(true);  // events from before the read must not judge it
  if (folder[0] != '/' && !note_cwd()) return false;
  auto* path = static_cast<PathWatch*>(std::malloc(MAX_DEPTH * sizeof(PathWatch)));
  if (!path) return false;
  const size_t len = std::strlen(folder);
  char prefix[POSIX_PATH_BUF];
  std::strcpy(prefix, folder[0] == '/' ? "/" : ".");
  size_t start = folder[0] == '/' ? 1 : 0;  // where the next part begins
  if (std::strcmp(folder, ".") == 0) start = len;
  uint32_t depth = 0;
  bool ok = true;
  for (;;) {
    const int wd = depth < MAX_DEPTH ? inotify_add_watch(fd, prefix, WATCH_MASK | IN_DONT_FOLLOW) : -1;
    if (wd < 0) {
      ok = false;
      break;
    }
    size_t end = start;
    while (end < len && folder[end] != '/') ++end;
    path[depth++] = {wd, static_cast<uint32_t>(start >= len ? 0 : start),
                     static_cast<uint32_t>(start >= len ? 0 : end - start)};
    if (start >= len) break;
    const size_t part = end - start;
    if (part == 0 || (part == 1 && folder[start] == '.') ||
        (part == 2 && folder[start] == '.' && folder[start + 1] == '.')) {
      ok = false;
      break;
    }
    std::memcpy(prefix, folder, end);
    prefix[end] = '\0';
    start = end + 1;
  }
  if (!ok) {
    drop_watches(-1, path, depth);
    std::free(path);
    return false;
  }
  PathWatch* old = t.path;
  const uint32_t old_depth = t.depth;
  const int old_wd = t.wd;
  t.path = path;
  t.depth = depth;
  t.wd = path[depth - 1].wd;
  drop_watches(old_wd, old, old_depth);
  std::free(old);
  return true;
#else
  (void)t;
  (void)folder;
  return false;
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
  const int wd = inotify_add_watch(fd, folder, WATCH_MASK);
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
  const bool path_watched = watch_path(t, folder);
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
  if (!path_watched) {
    if (t.path) table_unwatch(t);  // its path was watched before: no more
    table_watch(t, folder, st.st_dev);
  }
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
  if (path_watched) {
    t.racy = false;
    return true;
  }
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
    if (t->path) {
      t->last_use = ++g_table_clock;
      t->checked = g_call;
      return t;
    }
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

// The folder's table when it is at hand and current, without reading the
// folder; null otherwise.
NameTable* table_if_current(const char* folder) {
  take_events();
  NameTable* t = table_of(folder);
  struct stat st;
  if (!t || t->racy ||
      (!t->path && t->checked != g_call && (stat(folder, &st) != 0 || !table_matches(*t, st))))
    return nullptr;
  t->checked = g_call;
  t->last_use = ++g_table_clock;
  return t;
}

}  // namespace

namespace sys_posix_internal {

void new_call() { ++g_call; }

int cache_respell(const char* folder, char* name, size_t len, const struct stat* known, bool may_read) {
  NameTable* t = may_read ? current_table(folder, known) : table_if_current(folder);
  if (!t) return -1;
  const char* have = table_get(*t, name, len);
  if (!have) return 0;
  std::memcpy(name, have, len);
  return 1;
}

EntryChange before_change(const char* posix_path) {
  EntryChange c;
  char folder[POSIX_PATH_BUF];
  if (!split_folder(posix_path, folder, &c.name)) return c;
  take_events();
  NameTable* t = table_of(folder);
  if (!t) return c;
  struct stat st;
  if (t->racy ||
      (!t->path && t->checked != g_call && (stat(folder, &st) != 0 || !table_matches(*t, st)))) {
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
void after_change(const EntryChange& c, bool added, const EntryChange* also_added) {
  NameTable* t = c.table;
  if (!t) {
    if (also_added) after_change(*also_added, true);
    return;
  }
  // A table whose path is watched needs no look: a change by someone else
  // in the meantime has queued its event.
  struct stat st;
  if (!t->path && (stat(t->folder, &st) != 0 || st.st_dev != t->dev || st.st_ino != t->ino)) {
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
  } else if (t->path) {
    t->checked = g_call;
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

}  // namespace sys_posix_internal

#ifdef TORV_FAULT_SEAM
void sys_fault_coarse_stamps(bool on) {
  g_coarse_only = on;
  for (NameTable& t : g_tables) table_clear(t);
}
#endif
