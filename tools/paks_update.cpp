// paks: update packages. mkupdate builds the package the updater carries
// (an archive on drive '#' holding the new game executable and update pack
// as packed blobs, appended to a copy of the updater); apply runs the update
// procedure of app/upd.h from a package on a game folder, headless.
#include "app/upd.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit codes of apply, one per outcome.
constexpr int apply_already_applied = 3;
constexpr int apply_package_damaged = 4;
constexpr int apply_failed = 5;

struct StoredFile {
  const char* stored_name;  // inside the package
  std::string source;       // the real file it comes from
  std::vector<uint8_t> data;
};

bool ends_with(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The update pack must be what the updater will look into after the update:
// a stand-alone archive answering to drive '@' that holds the marker.
int check_update_pack(const std::string& pack) {
  if (pak_is_exe_name(pack.c_str()))
    return paks_error(pack, "an update pack is a stand-alone archive, not an executable");
  int32_t slot = pak_mount(pack.c_str(), SYS_READ);
  if (slot < 0) return paks_error(pack, "not an archive, or it is damaged");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  if (pak_slot_for_path(UPD_MARKER) != slot) {
    PakSlotInfo info{};
    (void)pak_slot_info(slot, &info);
    char range[64];
    std::snprintf(range, sizeof range, "'%c'-'%c'", info.first_drive, info.last_drive);
    return paks_error(pack, std::string("does not answer to drive '@' (its drives are ") + range +
                                "); the updater looks for its marker there");
  }
  char found[VF_FIND_BUFFER_SIZE];
  if (vf_find_first(UPD_MARKER, SYS_FA_NORMAL, found) != 0)
    return paks_error(pack, std::string("lacks ") + UPD_MARKER +
                                "; without the marker the update would apply again on every run");
  return PAKS_OK;
}

// Writes the package archive at path: drive '#', tag 0, compressed directory.
int build_archive(const std::string& path, const std::vector<StoredFile>& files, int32_t level) {
  int32_t slot = pak_create(path.c_str(), UPD_PACKAGE_DRIVE, UPD_PACKAGE_DRIVE, 0, 1);
  if (slot < 0) return paks_error(path, "cannot be created");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  for (const StoredFile& f : files) {
    PaksProgress progress(std::string("deflating ") + f.source, 0);
    int32_t len = static_cast<int32_t>(f.data.size());
    int32_t bound = blob_pack_bound(len);
    if (bound < 0) return paks_error(f.source, "too large for a packed blob");
    std::vector<uint8_t> blob(static_cast<size_t>(bound));
    int32_t n = blob_pack(blob.data(), bound, f.data.data(), len, level);
    if (n <= 0) return paks_error(f.source, "cannot be deflated");
    FileHandle h = vf_create(f.stored_name, 0);
    if (h == -1) return paks_error(path, std::string(f.stored_name) + ": cannot be created");
    int32_t written = vf_write(h, blob.data(), n);
    (void)vf_close(h);
    if (written != n) return paks_error(path, "write failed (disk full?)");
  }
  if (pak_flush(slot) != 0) return paks_error(path, "could not write the directory back");
  return PAKS_OK;
}

// Mounts the finished package and inflates both files again.
int verify_package(const std::string& path, const std::vector<StoredFile>& files) {
  int32_t slot = pak_mount(path.c_str(), SYS_READ);
  if (slot < 0) return paks_error(path, "the new package does not mount");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  for (const StoredFile& f : files) {
    FileHandle h = vf_open(f.stored_name, SYS_READ);
    if (h == -1) return paks_error(path, std::string(f.stored_name) + ": missing from the new package");
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    int32_t size = vf_size(h);
    std::vector<uint8_t> stored(static_cast<size_t>(size > 0 ? size : 0));
    if (size <= 0 || vf_read(h, stored.data(), size) != size)
      return paks_error(path, std::string(f.stored_name) + ": cannot be read back");
    int32_t len = static_cast<int32_t>(f.data.size());
    std::vector<uint8_t> again(f.data.size());
    if (blob_unpack(again.data(), len, stored.data(), size) != len || again != f.data)
      return paks_error(path, std::string(f.stored_name) + ": does not inflate to the original");
  }
  return PAKS_OK;
}

}  // namespace

int paks_mkupdate(const PaksArgs& a) {
  const std::string* updater = a.value("--updater");
  const std::string* game = a.value("--game");
  const std::string* pack = a.value("--pack");
  const std::string* out = a.value("-o");
  if (!updater || !game || !pack || !out)
    return paks_usage_error("mkupdate", "--updater, --game, --pack and -o are required");
  int32_t level = -1;
  if (const std::string* l = a.value("--level")) {
    if (l->size() != 1 || (*l)[0] < '0' || (*l)[0] > '9')
      return paks_usage_error("mkupdate", "--level wants 0 to 9");
    level = (*l)[0] - '0';
  }
  if (!pak_is_exe_name(out->c_str()))
    return paks_error(*out, "the output name must end in .exe (the updater finds its package so)");

  std::vector<uint8_t> updater_bytes;
  std::vector<StoredFile> files = {{UPD_STORED_GAME_EXE, *game, {}}, {UPD_STORED_PACK, *pack, {}}};
  std::string problem;
  if (paks_read_whole(*updater, &updater_bytes, &problem) != 0) return paks_error(*updater, problem);
  if (updater_bytes.empty()) return paks_error(*updater, "empty file");
  for (StoredFile& f : files) {
    if (paks_read_whole(f.source, &f.data, &problem) != 0) return paks_error(f.source, problem);
    if (f.data.empty()) return paks_error(f.source, "empty file");
  }
  if (int r = check_update_pack(*pack); r != PAKS_OK) return r;
  pak_unmount_all();

  // Everything is built under temporary names beside OUT and checked before
  // OUT is replaced, so a failure leaves no output behind.
  std::string stem = out->substr(0, out->size() - 4);
  std::string tmp_pak = stem + ".paks-part.pak";
  std::string tmp_exe = stem + ".paks-part.exe";
  bool tmp_exe_handed_on = false;
  auto drop_temps = on_scope_exit([&] {
    pak_unmount_all();
    (void)sys_force_delete(tmp_pak.c_str());
    if (!tmp_exe_handed_on) (void)sys_force_delete(tmp_exe.c_str());
  });
  (void)sys_force_delete(tmp_pak.c_str());
  (void)sys_force_delete(tmp_exe.c_str());
  if (int r = build_archive(tmp_pak, files, level); r != PAKS_OK) return r;

  FileHandle h = sys_create(tmp_exe.c_str(), 0);
  if (h == -1) return paks_error(tmp_exe, "cannot be created");
  int32_t n = static_cast<int32_t>(updater_bytes.size());
  bool copied = sys_write(h, updater_bytes.data(), n) == n;
  copied = sys_close(h) == 0 && copied;
  if (!copied) return paks_error(tmp_exe, "write failed (disk full?)");
  if (pak_append_to_exe(tmp_exe.c_str(), tmp_pak.c_str()) != 0)
    return paks_error(tmp_exe, "the package archive could not be appended");
  if (int r = verify_package(tmp_exe, files); r != PAKS_OK) return r;

  paks_copy_mode(*updater, tmp_exe);
  tmp_exe_handed_on = true;
  if (paks_replace_with(tmp_exe, *out, &problem) != 0) return paks_error(*out, problem);

  FileHandle done = sys_open(out->c_str(), SYS_READ);
  int32_t total = sys_size(done);
  (void)sys_close(done);
  std::printf("%s: update package written, %d bytes (updater %d, %s %d, %s %d bytes unpacked)\n",
              out->c_str(), total, n, UPD_STORED_GAME_EXE, static_cast<int>(files[0].data.size()),
              UPD_STORED_PACK, static_cast<int>(files[1].data.size()));
  return PAKS_OK;
}

int paks_apply(const PaksArgs& a) {
  const std::string& package = a.positional[0];
  std::string folder = a.positional[1];
  int32_t attrs = sys_attributes(folder.c_str());
  if (attrs == -1) return paks_error(folder, "no such folder");
  if ((static_cast<uint32_t>(attrs) & SYS_FA_DIRECTORY) == 0) return paks_error(folder, "not a folder");
  std::string game_exe = folder;
  if (!ends_with(game_exe, "/") && !ends_with(game_exe, "\\")) game_exe += '\\';
  game_exe += UPD_GAME_EXE;
  if (sys_attributes(game_exe.c_str()) == -1)
    return paks_error(folder, std::string("no ") + UPD_GAME_EXE + " here; not the game folder");

  uint32_t outcome = upd_apply_from(package.c_str(), folder.c_str());
  paks_stdout_utf8();
  const char* text = upd_report_text(outcome);
  if (text) std::printf("%s\n", paks_gbk_to_utf8(text).c_str());
  std::printf("%s\n", upd_outcome_name(outcome));
  if (outcome & UPD_DONE) return PAKS_OK;
  if (outcome & UPD_ALREADY_APPLIED) return apply_already_applied;
  if (outcome & UPD_PACKAGE_DAMAGED) return apply_package_damaged;
  return apply_failed;
}
