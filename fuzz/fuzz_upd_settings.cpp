// Arbitrary bytes as the settings file of an update package: a package is
// built around them (a raw directory on drive '#' holding "#:\TorvUpd.ini",
// appended to a small executable) and read as the updater reads it. Read
// settings must pass the same checks the makers' tool applies, and written
// out again they must read back the same.
#include "app/upd.h"
#include "pak/pak.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string& package_path() {
  static const std::string path = fuzz_work_dir("fuzz_settings") + "/package.exe";
  return path;
}

// A package whose only packed file is the settings file with text.
void write_package(const std::string& path, const uint8_t* text, size_t size) {
  constexpr size_t exe_size = 64;
  Bytes out(exe_size, 'x');
  out[0] = 'M';
  out[1] = 'Z';
  ArchiveHeader h{};
  std::memcpy(h.magic, "PAKS", 4);
  h.record_count = 1;
  h.dir_offset = static_cast<uint32_t>(PAK_HEADER_SIZE + size);
  h.first_drive = '#';
  h.last_drive = '#';
  uint8_t header[PAK_HEADER_SIZE];
  pak_write_header(header, &h);
  out.insert(out.end(), header, header + PAK_HEADER_SIZE);
  out.insert(out.end(), text, text + size);
  DirRecord r{};
  r.size = static_cast<uint32_t>(size);
  r.data_offset = PAK_HEADER_SIZE;
  if (pak_set_record_name(&r, UPD_PACKAGE_SETTINGS) != 0) std::abort();
  uint8_t record[PAK_RECORD_SIZE];
  pak_write_record(record, &r);
  out.insert(out.end(), record, record + PAK_RECORD_SIZE);
  uint8_t trailer[PAK_TRAILER_SIZE];
  pak_write_trailer(trailer, static_cast<int32_t>(exe_size));
  out.insert(out.end(), trailer, trailer + PAK_TRAILER_SIZE);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string& path = package_path();
  write_package(path, data, size);
  UpdPackageSettings s;
  if (upd_read_package_settings(path.c_str(), &s) != 0) {
    // A damaged package keeps the defaults.
    if (std::strcmp(s.marker, UPD_MARKER) != 0 || std::strcmp(s.title, UPD_WINDOW_TITLE) != 0)
      std::abort();
    return 0;
  }
  if (upd_marker_problem(s.marker) || upd_title_problem(s.title)) std::abort();
  char text[512];
  int32_t n = upd_format_package_settings(&s, text, sizeof text);
  if (n < 0) std::abort();
  write_package(path, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
  UpdPackageSettings again;
  if (upd_read_package_settings(path.c_str(), &again) != 0 ||
      std::strcmp(again.marker, s.marker) != 0 || std::strcmp(again.title, s.title) != 0)
    std::abort();
  return 0;
}
