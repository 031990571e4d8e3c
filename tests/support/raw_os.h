// The system's own calls, unwrapped, for the benchmarks: plain file reads as
// the floor a reader is compared against, durable writes as the update makes
// them, and measures of this process (thread CPU time, heap in use). POSIX
// only (raw_os_posix.cpp); the benchmarks run on Linux. Not for the product,
// which goes through kit/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// This process's id, for names of scratch folders.
int64_t raw_process_id();

// A file opened for reading with the system's open; -1 when it cannot be.
int32_t raw_open_read(const char* path);
// read(2) and pread(2): the count read, 0 at the end, -1 on failure.
int64_t raw_read(int32_t fd, void* buf, int64_t count);
int64_t raw_read_at(int32_t fd, void* buf, int64_t count, int64_t offset);
void raw_close(int32_t fd);

// Flushes f's buffer and makes what it wrote durable (fsync). false on failure.
bool raw_flush_durable(std::FILE* f);
// Makes the names in folder durable (fsync of the folder). false on failure.
bool raw_flush_folder(const char* folder);

// CPU time (user + system) of the calling thread, seconds.
double raw_thread_cpu_seconds();
// Bytes of the C heap in use now.
int64_t raw_heap_in_use();

// A block of size bytes aligned to, and asked to be backed by, 2 MiB pages
// where the system gives them; pages never written cost nothing. null when
// it cannot be had. Free with raw_free_huge(block, size).
uint8_t* raw_alloc_huge(size_t size);
void raw_free_huge(uint8_t* block, size_t size);

// Runs fn(context, result) in a copy of this process (fork), so that what it
// allocates and its memory's high-water mark are its own, and copies the
// size bytes fn leaves at result back. false when the copy did not run or
// did not report.
bool raw_run_in_copy(void (*fn)(void* context, void* result), void* context, void* result,
                     size_t size);
