// The system's own calls for the benchmarks; contract in
// tests/support/raw_os.h.
#include "tests/support/raw_os.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;

// Rounds up to a whole number of 2 MiB pages: 1 gives 2 MiB and 2 MiB + 1 gives 4 MiB.
size_t round_up_huge(size_t n) { return (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

// Loops until every byte is written, retrying on EINTR; an error or a zero-byte write returns
// false.
bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t put = write(fd, p, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

int64_t raw_process_id() { return getpid(); }

int32_t raw_open_read(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int64_t raw_read(int32_t fd, void* buf, int64_t count) {
  return read(fd, buf, static_cast<size_t>(count));
}

int64_t raw_read_at(int32_t fd, void* buf, int64_t count, int64_t offset) {
  return pread(fd, buf, static_cast<size_t>(count), static_cast<off_t>(offset));
}

void raw_close(int32_t fd) { close(fd); }

bool raw_flush_durable(std::FILE* f) { return std::fflush(f) == 0 && fsync(fileno(f)) == 0; }

bool raw_flush_folder(const char* folder) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

double raw_thread_cpu_seconds() {
  timespec ts = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t raw_heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // In glibc terms, in-use arena bytes plus bytes in blocks mapped on their own.
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

uint8_t* raw_alloc_huge(size_t size) {
  // Map a page more than needed, then give back the unaligned ends.
  const size_t length = round_up_huge(size == 0 ? 1 : size);
  // One extra huge page guarantees that an aligned span of length bytes lies inside the mapping,
  // wherever mmap places it.
  void* base = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(base);
  auto* aligned = reinterpret_cast<uint8_t*>(round_up_huge(reinterpret_cast<uintptr_t>(start)));
  if (aligned != start) munmap(start, static_cast<size_t>(aligned - start));
  // Head and tail together always make one HUGE_PAGE. A mapping 1 MiB past a 2 MiB boundary loses
  // 1 MiB at the head and 1 MiB at the tail.
  const size_t tail = static_cast<size_t>(start + length + HUGE_PAGE - (aligned + length));
  if (tail > 0) munmap(aligned + length, tail);
  (void)madvise(aligned, length, MADV_HUGEPAGE);  // a hint: small pages work too
  return aligned;
}

void raw_free_huge(uint8_t* block, size_t size) {
  // Rounds the same way raw_alloc_huge did, so the whole aligned span is unmapped, including for
  // size 0.
  if (block) munmap(block, round_up_huge(size == 0 ? 1 : size));
}

bool raw_run_in_copy(void (*fn)(void* context, void* result), void* context, void* result,
                     size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == -1) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    fn(context, result);
    // _exit skips atexit handlers and stdio flushing, so the child does not write out buffers it
    // shares with the parent; the exit code reports whether the result went through.
    _exit(write_all(fds[1], result, size) ? 0 : 1);
  }
  // With the write end closed here, read sees end of file once the child exits, even if it wrote
  // nothing.
  close(fds[1]);
  size_t got = 0;
  auto* out = static_cast<uint8_t*>(result);
  while (got < size) {
    const ssize_t n = read(fds[0], out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  // Success needs every result byte and a normal exit with code 0; a short read or a crash gives
  // false.
  return got == size && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
