// The scratch files of the fuzz targets that go through real files: one
// folder per fuzzing process, on a memory file system where there is one,
// removed when the process exits. Not for the product's modules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// The process's scratch folder, made on first use; its name begins with
// stem ("fuzz_blob"), which only the first call's argument chooses.
inline const std::string& fuzz_work_dir(const char* stem) {
  struct WorkDir {
    std::string path;
    explicit WorkDir(const char* s) {
      // A memory file system keeps the disk's write-back out of every run.
      std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                       ? std::filesystem::path("/dev/shm")
                                       : std::filesystem::temp_directory_path();
      path = (base / (std::string(s) + "_XXXXXX")).string();
      if (!mkdtemp(path.data())) std::abort();
    }
    ~WorkDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const WorkDir dir(stem);
  return dir.path;
}

// Writes size bytes of data as the whole file path; a file that cannot be
// written ends the run, as it would hide every finding after it.
inline void fuzz_put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}
