// Test support: the fixture of the archive tests. After each test no packed
// handle may be open; it then puts every process-wide archive setting back,
// so no test sees what another left. Header-only: only the tests that link
// the archive module include it.
#pragma once

#include "pak/pak.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"
#include "tests/support/temp_dir.h"

#include <string>

class PakFixture : public KitFixture {
 protected:
  void TearDown() override {
    EXPECT_EQ(vf_open_count(), 0) << "a packed handle is still open";
    pak_unmount_all();
    pak_set_strip_drive(0);
    pak_set_lookup_mode(-1);
    pak_clear_resume();
    KitFixture::TearDown();
  }

  // Writes bytes to a file of the temp folder and returns its path.
  std::string put(const std::string& name, const Bytes& bytes) {
    std::string path = join(name);
    write_file(path, bytes);
    return path;
  }
};
