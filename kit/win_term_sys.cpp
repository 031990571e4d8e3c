// The terminal stand-in's system side: threads of CreateThread as POSIX
// threads, named mutexes and the main window's single-instance lock as
// locked files in the user's runtime folder, time, and the Windows folder.
// Contracts in kit/win.h and kit/win_term_internal.h.
//
// A HANDLE is a number, never a pointer: a slot of one table, its kind and
// the serial of the object the slot held when the handle was made. So a
// handle closed before, or one of another kind, is refused instead of being
// taken for whatever lives in its slot now.
#include "kit/win_term_internal.h"

#include "kit/con.h"
#include "kit/sys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind : uint8_t { FREE, THREAD, MUTEX };

struct Slot {
  Kind kind;
  uint32_t serial;
  // THREAD: the thread and whether it was waited for.
  pthread_t thread;
  bool joined;
  // MUTEX: the lock file's descriptor.
  int fd;
};

constexpr int HANDLE_COUNT = 32;
constexpr uintptr_t SLOT_BITS = 8;  // room for HANDLE_COUNT slots and a zero
static_assert(HANDLE_COUNT < (1 << SLOT_BITS), "slot numbers must fit their bits");
Slot slots[HANDLE_COUNT];
uint32_t next_serial = 1;
// Serials wrap before they would no longer fit beside the slot in a handle.
constexpr uint32_t SERIAL_LIMIT =
    static_cast<uint32_t>(std::min<uintptr_t>(UINTPTR_MAX >> SLOT_BITS, UINT32_MAX));
// Any thread may make or close handles.
std::mutex slots_lock;

thread_local DWORD last_error = 0;

// A free slot made kind, with a new serial; -1 when every slot is in use.
int take_slot(Kind kind) {
  for (int i = 0; i < HANDLE_COUNT; ++i) {
    if (slots[i].kind != Kind::FREE) continue;
    slots[i] = Slot{};
    slots[i].kind = kind;
    slots[i].serial = next_serial++;
    if (next_serial == 0 || next_serial >= SERIAL_LIMIT) next_serial = 1;
    return i;
  }
  return -1;
}

HANDLE handle_of(int slot) {
  return reinterpret_cast<HANDLE>((static_cast<uintptr_t>(slots[slot].serial) << SLOT_BITS) |
                                  static_cast<uintptr_t>(slot + 1));
}

// The slot a handle names when it is live and of kind (any live kind for
// Kind::FREE); -1 otherwise.
int slot_of(HANDLE handle, Kind kind) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  const uintptr_t number = value & ((uintptr_t{1} << SLOT_BITS) - 1);
  if (number == 0 || number > HANDLE_COUNT) return -1;
  const int slot = static_cast<int>(number) - 1;
  const Slot& s = slots[slot];
  if (s.kind == Kind::FREE || s.serial != (value >> SLOT_BITS)) return -1;
  if (kind != Kind::FREE && s.kind != kind) return -1;
  return slot;
}

// What a new thread needs, its own until it has read it.
struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  LPVOID param;
};

void* thread_main(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  std::free(p);
  (void)start.start(start.param);
  return nullptr;
}

// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/torvane-UID made
// private to the user. False when there is none we can trust.
bool runtime_folder(char* dst, size_t capacity) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return win_term_copy(dst, capacity, xdg);
  int n = std::snprintf(dst, capacity, "/tmp/torvane-%u", static_cast<unsigned>(getuid()));
  if (n < 0 || static_cast<size_t>(n) >= capacity) return false;
  (void)mkdir(dst, 0700);
  struct stat st;
  // Someone else's folder, or a link planted in its place, is not ours.
  if (lstat(dst, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  return (st.st_mode & 077) == 0;
}

// dst receives RUNTIME/NAME.mutex, any '/' of the name made '_'.
bool mutex_path(char* dst, size_t capacity, const char* name) {
  if (!runtime_folder(dst, capacity)) return false;
  size_t used = std::strlen(dst);
  int n = std::snprintf(dst + used, capacity - used, "/%s.mutex", name);
  if (n < 0 || static_cast<size_t>(n) >= capacity - used) return false;
  for (char* c = dst + used + 1; *c; ++c) {
    if (*c == '/') *c = '_';
  }
  return true;
}

}  // namespace

bool win_term_window_lock_path(char* dst, size_t capacity, const char* class_name,
                               const char* title) {
  if (!runtime_folder(dst, capacity)) return false;
  char name[512];
  int n = std::snprintf(name, sizeof name, "%s-", class_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
  const size_t len = std::strlen(title);
  if (len > sizeof name) return false;
  int32_t taken = 0;
  const int32_t m = con_convert(CON_GBK_TO_UTF8, title, static_cast<int32_t>(len), name + n,
                                static_cast<int32_t>(sizeof name) - n - 1, &taken);
  // Only a title that converts whole gets a lock file of its own.
  if (m < 0 || taken != static_cast<int32_t>(len)) return false;
  name[n + m] = '\0';
  for (char* c = name; *c; ++c) {
    if (*c == '/') *c = '_';
  }
  size_t used = std::strlen(dst);
  n = std::snprintf(dst + used, capacity - used, "/%s.lock", name);
  return n >= 0 && static_cast<size_t>(n) < capacity - used;
}

// ---- threads --------------------------------------------------------------------

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                           LPVOID param, DWORD, LPDWORD) {
  if (!start) return nullptr;
  auto* begin = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (!begin) return nullptr;
  *begin = ThreadStart{start, param};
  std::lock_guard<std::mutex> hold(slots_lock);
  const int slot = take_slot(Kind::THREAD);
  if (slot < 0 || pthread_create(&slots[slot].thread, nullptr, thread_main, begin) != 0) {
    if (slot >= 0) slots[slot].kind = Kind::FREE;
    std::free(begin);
    return nullptr;
  }
  return handle_of(slot);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> hold(slots_lock);
    const int slot = slot_of(handle, Kind::THREAD);
    if (slot < 0 || slots[slot].joined || milliseconds != INFINITE) return WAIT_FAILED;
    // Marked before the wait: a second wait on the same thread is refused.
    slots[slot].joined = true;
    thread = slots[slot].thread;
  }
  return pthread_join(thread, nullptr) == 0 ? WAIT_OBJECT_0 : WAIT_FAILED;
}

// ---- named mutexes ----------------------------------------------------------------

HANDLE WINAPI CreateMutexA(LPVOID, BOOL, LPCSTR name) {
  last_error = 0;
  char path[PATH_MAX];
  if (!name || !mutex_path(path, sizeof path, name)) return nullptr;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd == -1) return nullptr;
  // The lock is taken per open file, so a second handle of this process
  // finds the name taken too, as on Windows.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      close(fd);
      return nullptr;
    }
    last_error = ERROR_ALREADY_EXISTS;
  }
  std::lock_guard<std::mutex> hold(slots_lock);
  const int slot = take_slot(Kind::MUTEX);
  if (slot < 0) {
    close(fd);
    last_error = 0;
    return nullptr;
  }
  slots[slot].fd = fd;
  return handle_of(slot);
}

DWORD WINAPI GetLastError() { return last_error; }

BOOL WINAPI CloseHandle(HANDLE handle) {
  std::lock_guard<std::mutex> hold(slots_lock);
  const int slot = slot_of(handle, Kind::FREE);
  if (slot < 0) return FALSE;
  Slot& s = slots[slot];
  if (s.kind == Kind::MUTEX) close(s.fd);
  // A thread runs on when its handle goes; nobody can wait for it then.
  if (s.kind == Kind::THREAD && !s.joined) (void)pthread_detach(s.thread);
  s.kind = Kind::FREE;
  return TRUE;
}

// ---- time and the Windows folder ------------------------------------------------

DWORD WINAPI GetTickCount() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  auto ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

void WINAPI Sleep(DWORD milliseconds) {
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void WINAPI ExitProcess(UINT code) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // No destructors and no atexit work: another thread may be inside any of it.
  std::_Exit(static_cast<int>(code));
}

UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  if (size > static_cast<UINT>(INT32_MAX)) size = INT32_MAX;
  return static_cast<UINT>(sys_windows_dir(buffer, static_cast<int32_t>(size)));
}
