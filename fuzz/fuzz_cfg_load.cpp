// Loads arbitrary bytes as a configuration file, with a second arbitrary file
// ("inc.h", beside it and in the include folder) that it may #include, then
// runs every query over what was loaded. The input is split at the first
// "\0INC\0": main text before it, include text after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg/cfg.h"

namespace {

// The folder outlives every static object: it is removed at exit, after them.
char g_dir[64];

const std::string& work_dir() {
  static const std::string dir = [] {
    // Memory-backed where there is one: truncating files on disk is slow.
    std::snprintf(g_dir, sizeof g_dir, "/dev/shm/fuzz_cfg_XXXXXX");
    if (!mkdtemp(g_dir)) {
      std::snprintf(g_dir, sizeof g_dir, "/tmp/fuzz_cfg_XXXXXX");
      if (!mkdtemp(g_dir)) std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
    return std::string(g_dir);
  }();
  return dir;
}

void put_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void query_values(int32_t section) {
  char name[64], value[64], buf[32];
  int32_t v = 0;
  int32_t h = section;
  for (int32_t k = 0; k < 256 && (h = cfg_next_key(h, name, sizeof name, value, sizeof value));
       ++k) {
    (void)cfg_get_text(name, 1, section, buf, sizeof buf);
    (void)cfg_get_text(name, 2, section, nullptr, 0);
    (void)cfg_get_text(nullptr, k + 1, section, buf, sizeof buf);
    (void)cfg_get_int(name, 1, section, &v);
    (void)cfg_text_to_int(value, &v);
    (void)cfg_define_text(buf, sizeof buf, value);
    (void)cfg_define_text(buf, sizeof buf, name);
    (void)cfg_count_keys(name, section);
  }
}

void run_queries() {
  char name[64];
  // The first entry heads the section chain whatever its kind.
  int32_t h = 1;
  query_values(h);
  (void)cfg_count_sections(nullptr, h);
  for (int32_t k = 0; k < 64 && (h = cfg_next_section(h, name, sizeof name)); ++k) {
    (void)cfg_count_keys(nullptr, h);
    (void)cfg_count_sections(name, 1);
    const int32_t first = cfg_find_section(name, 1);
    (void)cfg_find_section(name, 2);
    (void)cfg_find_next_section(name, first);
    (void)cfg_find_next_section(name, 0);
    query_values(h);
  }
  CfgEntry e{};
  CfgDefine d{};
  for (int32_t k = -2; k < 40; ++k) {
    (void)cfg_read_entry(k, &e);
    (void)cfg_read_define(k, &d);
    (void)cfg_next_key(k, name, sizeof name, nullptr, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char sep[] = {'\0', 'I', 'N', 'C', '\0'};
  const std::string& dir = work_dir();
  size_t split = size;
  for (size_t i = 0; i + sizeof sep <= size; ++i) {
    if (std::memcmp(data + i, sep, sizeof sep) == 0) {
      split = i;
      break;
    }
  }
  const size_t inc_at = split == size ? size : split + sizeof sep;
  const std::string main_path = dir + "/main.ini";
  put_file(main_path, data, split);
  put_file(dir + "/inc.h", data + inc_at, size - inc_at);
  cfg_set_include_folder(dir.size() < CFG_INCLUDE_FOLDER_SIZE ? dir.c_str() : nullptr);

  (void)cfg_load(main_path.c_str());
  (void)cfg_load((dir + "/inc.h").c_str());  // keys ahead of a header join the last section
  run_queries();
  cfg_free();

  // The tokenizer over the raw bytes, in a buffer of exactly their size.
  std::vector<char> raw(data, data + split);
  int32_t pos = 0, name = 0, value = 0;
  for (int32_t k = 0; k < 100000; ++k) {
    if (cfg_next_token(raw.data(), &pos, static_cast<int32_t>(raw.size()), &name, &value,
                       raw.data()) == CFG_END)
      break;
  }

  // The number helpers.
  std::string text(reinterpret_cast<const char*>(data), size);
  int32_t v = 0;
  (void)cfg_parse_int(text.c_str(), &v);
  (void)cfg_isqrt(v);
  char out[CFG_FORMAT_MAX];
  const int32_t radix = size > 0 ? data[0] % 18 : 10;
  cfg_format_int(v, out, radix, 0, '0');
  cfg_format_int(v, out, radix, (size > 1 ? data[1] % 33 : 0) | CFG_FORMAT_PLUS, '0');
  return 0;
}
