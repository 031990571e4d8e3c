// Mounts arbitrary bytes as a stand-alone archive, as an executable (whose
// trailer, PE headers and certificate table the bytes may hold), and behind
// the headers of a signed executable as a code signer leaves it; then lists,
// looks up, opens and reads every record. The stand-alone form is also given
// a new packed file and written back.
#include "pak/pak.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The bytes behind the 512-byte headers of a PE32 image, padded with zeros to
// 8 bytes and closed by an 8-byte certificate table that the security
// directory names: the signed form, with the bytes where the archive and its
// trailer would be.
std::vector<uint8_t> signed_exe(const uint8_t* data, size_t size) {
  constexpr size_t pe = 0x80;
  constexpr size_t opt = pe + 24;
  std::vector<uint8_t> b(512, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put_u32(&b[0x3C], pe);
  b[pe] = 'P';
  b[pe + 1] = 'E';
  b[pe + 4] = 0x4C;
  b[pe + 5] = 0x01;
  b[pe + 20] = 224;  // optional header size
  b[opt] = 0x0B;
  b[opt + 1] = 0x01;
  put_u32(&b[opt + 60], 512);
  put_u32(&b[opt + 92], 16);
  b.insert(b.end(), data, data + size);
  b.resize((b.size() + 7) / 8 * 8, 0);
  const auto table_at = static_cast<uint32_t>(b.size());
  put_u32(&b[opt + 128], table_at);
  put_u32(&b[opt + 132], 8);
  b.resize(b.size() + 8, 0);
  put_u32(&b[table_at], 8);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pak = temp_path(".pak");
  const std::string exe = temp_path(".exe");
  put(pak, data, size);
  put(exe, data, size);
  const std::string signed_path = temp_path("_signed.exe");
  const std::vector<uint8_t> signed_bytes = signed_exe(data, size);
  put(signed_path, signed_bytes.data(), signed_bytes.size());

  const int32_t a = pak_mount(pak.c_str(), SYS_READ);
  const int32_t b = pak_mount(exe.c_str(), SYS_READ);
  const int32_t c = pak_mount(signed_path.c_str(), SYS_READ);
  for (int32_t slot : {a, b, c})
    if (slot >= 0) read_every_record(slot);
  // The probe runs mount's own checks: it finds an archive exactly when mount did.
  const std::pair<const std::string*, int32_t> mounts[] = {{&pak, a}, {&exe, b}, {&signed_path, c}};
  for (const auto& [path, slot] : mounts) {
    PakProbe probe{};
    if ((pak_probe(path->c_str(), &probe) == PAK_PROBE_OK) != (slot >= 0)) std::abort();
  }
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
    const int32_t again = pak_mount(pak.c_str(), SYS_READ);
    if (again >= 0) read_every_record(again);
    pak_unmount_all();
  }
  std::remove(pak.c_str());
  std::remove(exe.c_str());
  std::remove(signed_path.c_str());
  return 0;
}
