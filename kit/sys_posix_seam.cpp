// POSIX backend, test seam only (built with TORV_FAULT_SEAM): the power cut.
// What each write overwrote is kept until its file is flushed, so that a
// simulated power cut can put it back. Files are known by device and inode
// and kept open through a description of their own, so a handle closed (or
// its file renamed) meanwhile still counts. Contracts in kit/sys_fault.h and
// kit/sys_posix_internal.h.
#include "kit/sys_fault.h"
#include "kit/sys_posix_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

}  // namespace

namespace sys_posix_internal {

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

}  // namespace sys_posix_internal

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
