// Mounts arbitrary bytes as a stand-alone archive and as one appended to an
// executable, then lists, looks up, opens and reads every record; the
// stand-alone form is also given a new packed file and written back.
#include "pak/pak.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

std::string temp_path(const char* ext) {
  static const std::string stem = [] {
    std::random_device rd;
    return (std::filesystem::temp_directory_path() / ("fuzz_pak_mount_" + std::to_string(rd()))).string();
  }();
  return stem + ext;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void read_every_record(int32_t slot) {
  PakSlotInfo info;
  if (pak_slot_info(slot, &info) != 0) return;
  static uint8_t buf[4096];
  for (int32_t i = 0; i < info.record_count && i < 512; ++i) {
    const DirRecord* r = pak_record(slot, i);
    if (!r || r->name[0] == 0) continue;
    std::string name = r->name;
    for (int32_t mode : {-1, 0}) {
      pak_set_lookup_mode(mode);
      (void)pak_lookup(name.c_str(), 0);
    }
    pak_set_lookup_mode(-1);
    const FileHandle h = vf_open(name.c_str(), SYS_READ);
    if (h == -1) continue;
    int32_t total = 0;
    for (int32_t n; total < (1 << 20) && (n = vf_read(h, buf, sizeof buf)) > 0;) total += n;
    (void)vf_seek(h, -7, 2);
    (void)vf_size(h);
    (void)vf_close(h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pak = temp_path(".pak");
  const std::string exe = temp_path(".exe");
  put(pak, data, size);
  put(exe, data, size);

  const int32_t a = pak_mount(pak.c_str(), SYS_READ);
  const int32_t b = pak_mount(exe.c_str(), SYS_READ);
  if (a >= 0) read_every_record(a);
  if (b >= 0) read_every_record(b);
  // Lookups across every mounted archive, by wildcard as a search makes them.
  if (size > 0) {
    char pattern[8] = {static_cast<char>(data[0]), ':', '\\', '*', '.', '*', 0, 0};
    (void)pak_lookup(pattern, 0);
  }
  pak_unmount_all();

  // Written back: a new packed file appended, then the directory stored.
  if (const int32_t w = pak_mount(pak.c_str(), SYS_READWRITE); w >= 0) {
    PakSlotInfo info;
    if (pak_slot_info(w, &info) == 0) {
      const char path[] = {static_cast<char>(info.first_drive), ':', '\\', 'n', 'e', 'w', 0};
      const FileHandle h = vf_create(path, 0);
      if (h != -1) {
        (void)vf_write(h, "fuzz", 4);
        (void)vf_close(h);
      }
    }
    pak_unmount_all();
    const int32_t c = pak_mount(pak.c_str(), SYS_READ);
    if (c >= 0) read_every_record(c);
    pak_unmount_all();
  }
  std::remove(pak.c_str());
  std::remove(exe.c_str());
  return 0;
}
