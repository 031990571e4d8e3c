/*
 * Creates and removes per-test temp folders, reads and writes whole files through the standard
 * library, and appends little-endian integers to byte vectors. On POSIX, native turns '\' into '/'
 * before any file access, so tests can write Windows-form paths everywhere. KitFixture makes a
 * TempDir in SetUp and deletes it in TearDown. With the fault seam built, it also disarms
 * injection and compares the live block and handle counts with those taken at SetUp.
 */
#include "tests/support/temp_dir.h"

#include "kit/sys_fault.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string native(const std::string& p) {
#ifdef _WIN32
  return p;
#else
  std::string out = p;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
#endif
}

void clear_readonly(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner permissions to every entry so that read-only files and folders left by a test do
    // not stop remove_all; an error ends the walk quietly.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> serial{0};
  const char* base_env = std::getenv("TORV_TEST_TMP");
  fs::path base = base_env && *base_env ? fs::path(base_env) : fs::temp_directory_path();
  fs::create_directories(base);
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0;; ++attempt) {
    fs::path p = base / ("t" + std::to_string(stamp % 1000000007) + "_" +
                         std::to_string(serial++) + "_" + std::to_string(attempt));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  clear_readonly(path_);
  fs::remove_all(path_, ec);
}

std::string TempDir::native_path(std::string_view name) const {
#ifdef _WIN32
  return path_ + "\\" + std::string(name);
#else
  return path_ + "/" + std::string(name);
#endif
}

std::string TempDir::join(std::string_view name) const {
  // Always inserts '\', even on POSIX; the file helpers here convert it through native, while
  // native_path uses the platform's own separator.
  return path_ + "\\" + std::string(name);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(native(path), std::ios::binary);
  // A file that cannot be opened yields an empty vector, because the iterator starts at the end.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(native(path), ec);
}

std::string path_any_case(const std::string& folder, std::string_view name) {
  auto lower = [](std::string_view v) {
    std::string s(v);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string want = lower(name);
  std::error_code ec;
  for (fs::directory_iterator it(native(folder), ec), end; !ec && it != end; it.increment(ec)) {
    // Returns the first entry whose name matches after ASCII lower-casing, in the form the
    // directory iterator gives it.
    if (lower(it->path().filename().string()) == want) return it->path().string();
  }
  return {};
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(native(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, std::string_view text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_at_u32(Bytes& b, size_t at, uint32_t v) {
  // Overwrites in place, so b must already hold at least at + 4 bytes.
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void KitFixture::SetUp() {
  dir_ = new TempDir();
#ifdef TORV_FAULT_SEAM
  // Disarms injection before the counters are recorded, so a fault left armed cannot shift the
  // baseline.
  sys_fault_arm(0);
  blocks_at_start_ = sys_live_blocks();
  handles_at_start_ = sys_live_handles();
#endif
}

void KitFixture::TearDown() {
#ifdef TORV_FAULT_SEAM
  sys_fault_arm(0);
  EXPECT_EQ(sys_live_blocks(), blocks_at_start_) << "heap blocks leaked by this test";
  EXPECT_EQ(sys_live_handles(), handles_at_start_) << "handles left open by this test";
#endif
  delete dir_;
  dir_ = nullptr;
}
