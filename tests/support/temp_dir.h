// Test support: a unique temporary folder per test, byte-file helpers, and a
// fixture base that checks the primitives' live counters after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A fresh folder under TORV_TEST_TMP (or the system's temp folder), removed
// with everything in it when the object goes. path() has no trailing
// separator and is in the platform's own form; join() adds '\'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(std::string_view name) const;
  // A path in the folder in the platform's own form, for programs and the
  // standard library: '/' natively, '\' on Windows.
  std::string native_path(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers over the standard library (independent of the kit).
// A path given in Windows form ('\') is accepted on every platform.
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
// The entry of FOLDER whose name equals NAME without regard to ASCII case,
// as Windows and the game find it: its path, or "" when there is none. Which
// spelling a replaced file keeps differs between the platforms.
std::string path_any_case(const std::string& folder, std::string_view name);
void write_file(const std::string& path, const Bytes& data);
void write_file(const std::string& path, std::string_view text);

// Little-endian writers for building format bytes by hand in tests.
void put_u16(Bytes& b, uint16_t v);
void put_u32(Bytes& b, uint32_t v);
void put_at_u32(Bytes& b, size_t at, uint32_t v);

// Base fixture: a temp folder per test; afterwards, when the fault seam is
// built, no heap block and no handle of the primitives may still be live.
class KitFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string join(std::string_view name) const { return dir_->join(name); }
  const std::string& dir() const { return dir_->path(); }

 private:
  TempDir* dir_ = nullptr;
  int32_t blocks_at_start_ = 0;
  int32_t handles_at_start_ = 0;
};
