// paks: what the archive commands share (paks_inspect.cpp, paks_edit.cpp,
// paks_add.cpp, paks_extract.cpp): the real-file helpers of paks_files.cpp
// and the mounted archive and its names of paks_mount.cpp. Not for the rest
// of the tool. Errors follow the convention at the top of tools/paks.h.
#pragma once

#include "kit/sys.h"
#include "pak/pak.h"
#include "tools/paks.h"

#include <cstdint>
#include <string>

constexpr char PART_SUFFIX[] = ".paks-part";

// ---- real files (paks_files.cpp) ---------------------------------------------------

// Writes all of data to a real file. 0, or -1 when any of it was not
// written (sys_last_error says why).
int32_t write_all(FileHandle h, const uint8_t* data, int32_t len);

// Makes a real folder and the folders above it that are missing: whether
// the folder is there now (sys_last_error then says why not).
bool make_dirs(const std::string& path);

// Why the new file could not take the place of final_path (nothing of it is
// left by then).
std::string replace_problem(const std::string& final_path);

// ---- archives (paks_mount.cpp) -----------------------------------------------------

// Bytes that would break a line of output or drive the terminal are shown
// escaped; everything else of a name is printed as stored.
std::string printable_name(const char* name);

// The drive that names without a prefix get: the archive's first drive, or
// the first after it that is not a wildcard. A name on drive '?' could never
// be looked up as itself, so the kit refuses to create one, and the update
// pack's range begins with '?'.
int32_t default_drive(const PakSlotInfo& info);

// A NAME as the user gave it, in the stored form: one without a drive prefix
// gets the default drive.
std::string packed_name(const std::string& given, int32_t first_drive);

// Why path did not mount in mode (a SYS_ open mode), in words: a missing
// file or folder, permission, a read-only file, another program (another
// paks) holding it, or what pak_probe found wrong with its bytes.
std::string mount_problem(const std::string& path, int32_t mode);

// A stand-alone archive's size and header before a command writes to it,
// so that a command that fails can give back the space it took.
struct ArchiveBefore {
  bool known = false;
  int32_t size = 0;
  uint8_t header[PAK_HEADER_SIZE] = {};
};
ArchiveBefore archive_before(const std::string& path);
// After a failed write, with the archive unmounted: where the header is
// still the one before (the new data was never switched to), cuts the file
// back to its size before, so a failure for a full disk leaves the disk as
// it was. Nothing when the header changed or the file cannot be opened.
void give_space_back(const std::string& path, const ArchiveBefore& before);

// A mounted archive that is unmounted when the object goes.
class Mount {
 public:
  Mount() = default;
  ~Mount() { release(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Mounts path. PAKS_OK; or PAKS_FAILED after the error naming path.
  int mount(const std::string& path, int32_t mode) {
    path_ = path;
    if (mode != SYS_READ && pak_is_exe_name(path.c_str()))
      return paks_error(path, "an archive carried by an executable is read-only");
    slot_ = pak_mount(path.c_str(), mode);
    if (slot_ < 0) return paks_error(paks_local_path(path), mount_problem(path, mode));
    (void)pak_slot_info(slot_, &info_);
    return PAKS_OK;
  }
  void release() {
    if (slot_ >= 0) pak_unmount(slot_);
    slot_ = -1;
  }
  // Writes a changed directory back. PAKS_OK; or PAKS_FAILED after the error.
  int flush() {
    if (pak_flush(slot_) != 0)
      return paks_error(path_, "could not write the directory back: " + paks_cause("unknown cause"));
    return PAKS_OK;
  }
  int32_t slot() const { return slot_; }
  const PakSlotInfo& info() const { return info_; }
  const std::string& path() const { return path_; }
  std::string name(const std::string& given) const { return packed_name(given, default_drive(info_)); }
  // True when name is looked up in this archive rather than taken as a real path.
  bool reaches(const std::string& name) const { return pak_slot_for_path(name.c_str()) == slot_; }
  int32_t records() const {
    PakSlotInfo now{};
    return pak_slot_info(slot_, &now) == 0 ? now.record_count : 0;
  }

 private:
  std::string path_;
  int32_t slot_ = -1;
  PakSlotInfo info_{};
};

// The archive's drives for a message: 'A', or 'A'-'C'.
std::string drive_range(const PakSlotInfo& info);

// The message for a packed name that the archive cannot be asked for.
int not_reachable(const Mount& m, const std::string& name);

// A NAME from the command line in the archive's form: converted to GBK,
// with the default drive when it has none. PAKS_OK; or PAKS_FAILED after
// the error naming it.
int name_in_archive(const Mount& m, const std::string& given, std::string* out);
