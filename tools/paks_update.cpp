// paks: building update packages. mkupdate builds the package the updater
// carries (an archive on drive '#' holding the new game executable and the
// update pack, whole or as deltas, appended to a copy of the updater; signed
// when asked), checking its inputs first and the finished package before it
// takes OUT's place. paks_pack_file deflates one real file into an archive
// for mkupdate and add. Looking into a package (list, verify) is
// paks_package.cpp, whose checks of the inputs this shares; apply is
// paks_apply.cpp.
#include "app/upd.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_package.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string LIMIT_TEXT = std::to_string(PAKS_SIZE_LIMIT);

struct StoredFile {
  const char* stored_name;  // inside the package
  std::string source;       // the real file it comes from
  int32_t size = 0;
};

// The source of a streamed pack: a real file read piece by piece.
struct FileSource {
  FileHandle h;
  PaksProgress* progress;
  bool failed = false;
};

int32_t read_source(void* context, void* buf, int32_t len) {
  auto* s = static_cast<FileSource*>(context);
  auto* p = static_cast<uint8_t*>(buf);
  int32_t got = 0;
  while (got < len) {
    int32_t n = sys_read(s->h, p + got, len - got);
    if (n <= 0) {
      s->failed = true;
      return got;
    }
    got += n;
  }
  if (s->progress) s->progress->advance(len);
  return len;
}

// Whether name is a marker that an earlier update of marker's series put in
// the pack: the first update's UPD_MARKER, or marker itself with a smaller
// number in place of the last run of digits in its file name
// ("@:\UPDATE1.TXT" before "@:\UPDATE2.TXT").
bool earlier_marker(const char* name, const std::string& marker) {
  if (pak_compare_names(name, marker.c_str()) == 0) return false;
  if (pak_compare_names(name, UPD_MARKER) == 0) return true;
  size_t file = marker.rfind('\\') + 1;
  size_t end = marker.find_last_of("0123456789");
  if (end == std::string::npos || end < file) return false;
  size_t start = end;
  while (start > file && std::isdigit(static_cast<unsigned char>(marker[start - 1]))) --start;
  std::string head = marker.substr(0, start);
  std::string tail = marker.substr(end + 1);
  std::string n = name;
  if (n.size() <= head.size() + tail.size() ||
      pak_compare_names(n.substr(0, head.size()).c_str(), head.c_str()) != 0 ||
      pak_compare_names(n.substr(n.size() - tail.size()).c_str(), tail.c_str()) != 0)
    return false;
  std::string digits = n.substr(head.size(), n.size() - head.size() - tail.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // Compared as numbers of any length: leading zeros dropped, then by length.
  auto strip = [](std::string d) {
    d.erase(0, std::min(d.find_first_not_of('0'), d.size() - 1));
    return d;
  };
  std::string a = strip(digits);
  std::string b = strip(marker.substr(start, end + 1 - start));
  return a.size() < b.size() || (a.size() == b.size() && a < b);
}

// The update pack must be what the updater will look into after the update:
// a stand-alone archive answering to drive '@' that holds the package's
// marker. A pack without any earlier marker of the series is only warned
// about: the maker may know better, but an older package would then apply
// over the new game.
int check_update_pack(const std::string& pack, const std::string& marker) {
  if (pak_is_exe_name(pack.c_str()))
    return paks_error(pack, "an update pack is a stand-alone archive, not an executable");
  int32_t slot = pak_mount(pack.c_str(), SYS_READ);
  if (slot < 0) return paks_error(pack, "not an archive, or it is damaged");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  if (pak_slot_for_path(marker.c_str()) != slot) {
    PakSlotInfo info{};
    (void)pak_slot_info(slot, &info);
    char range[64];
    std::snprintf(range, sizeof range, "'%c'-'%c'", info.first_drive, info.last_drive);
    return paks_error(pack, std::string("does not answer to drive '@' (its drives are ") + range +
                                "); the updater looks for its marker there");
  }
  char found[VF_FIND_BUFFER_SIZE];
  if (vf_find_first(marker.c_str(), SYS_FA_NORMAL, found) != 0)
    return paks_error(pack, "lacks " + paks_show_name(marker) +
                                "; without the marker the update would apply again on every run");
  if (pak_compare_names(marker.c_str(), UPD_MARKER) == 0) return PAKS_OK;
  PakSlotInfo info{};
  (void)pak_slot_info(slot, &info);
  for (int32_t i = 0; i < info.record_count; ++i) {
    const DirRecord* r = pak_record(slot, i);
    if (r && r->data_offset != 0 && earlier_marker(r->name, marker)) return PAKS_OK;
  }
  std::fprintf(stderr,
               "paks: %s: warning: holds no earlier marker of the series (such as %s); an update "
               "pack keeps every earlier marker, or an older package would apply over this update\n",
               pack.c_str(), UPD_MARKER);
  return PAKS_OK;
}

// The package's settings from --marker and --title (in the local charset)
// into *s as GBK, checked as the updater will check them; *given tells
// whether either option is there. The others keep their defaults.
int settings_options(const PaksArgs& a, UpdPackageSettings* s, bool* given) {
  upd_default_package_settings(s);
  *given = false;
  struct Option {
    const char* name;
    char* dst;
    int32_t size;
    const char* (*problem)(const char*);
  };
  const Option options[] = {{"--marker", s->marker, UPD_MARKER_SIZE, upd_marker_problem},
                            {"--title", s->title, UPD_TITLE_SIZE, upd_title_problem}};
  for (const Option& o : options) {
    const std::string* value = a.value(o.name);
    if (!value) continue;
    *given = true;
    std::string gbk;
    std::string bad;
    if (!paks_to_archive(*value, &gbk, &bad))
      return paks_usage_error("mkupdate", std::string(o.name) + " " + *value + ": '" + bad +
                                              "' has no GBK form");
    const char* why = gbk.find('\0') != std::string::npos ? "holds a NUL byte" : o.problem(gbk.c_str());
    if (why) {
      std::string size = gbk.size() >= static_cast<size_t>(o.size)
                             ? " (" + std::to_string(gbk.size()) + " bytes)" : "";
      return paks_usage_error("mkupdate", std::string(o.name) + " " + *value + ": " + why + size);
    }
    std::memcpy(o.dst, gbk.c_str(), gbk.size() + 1);
  }
  return PAKS_OK;
}

// Writes the settings file into the package archive being built.
int write_settings(const std::string& path, const UpdPackageSettings& s) {
  char text[512];
  int32_t n = upd_format_package_settings(&s, text, sizeof text);
  if (n < 0) return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": the settings do not fit");
  FileHandle h = vf_create(UPD_PACKAGE_SETTINGS, 0);
  if (h == -1) return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": cannot be created in the archive");
  bool ok = vf_write(h, text, n) == n;
  ok = vf_close(h) == 0 && ok;
  if (!ok) return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": write failed (disk full?)");
  return PAKS_OK;
}

// The finished package must give the updater the settings asked for.
int verify_settings(const std::string& path, const UpdPackageSettings& want) {
  UpdPackageSettings got;
  if (upd_read_package_settings(path.c_str(), &got) != 0)
    return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": the new package's settings do not read back");
  if (std::strcmp(got.marker, want.marker) != 0 || std::strcmp(got.title, want.title) != 0)
    return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": the new package's settings read back different");
  return PAKS_OK;
}

// A packed file stored as the bytes of a scratch file made beforehand (a
// delta blob, or the full pack's blob deflated to measure it).
struct RawFile {
  std::string stored_name;
  std::string source;
  int32_t size = 0;
};

int store_raw(const std::string& path, const RawFile& f) {
  FileHandle in = vf_open(f.source.c_str(), SYS_READ);
  if (in == -1) return paks_error(f.source, "cannot be opened");
  auto close_in = on_scope_exit([&] { (void)vf_close(in); });
  FileHandle out = vf_create(f.stored_name.c_str(), 0);
  if (out == -1) return paks_error(path, f.stored_name + ": cannot be created in the archive");
  std::vector<uint8_t> buf(static_cast<size_t>(BLOB_CHUNK_SIZE));
  bool ok = true;
  for (int32_t left = f.size; ok && left > 0;) {
    int32_t n = std::min(left, BLOB_CHUNK_SIZE);
    ok = vf_read(in, buf.data(), n) == n && vf_write(out, buf.data(), n) == n;
    left -= n;
  }
  ok = vf_close(out) == 0 && ok;
  if (!ok) {
    (void)vf_delete(f.stored_name.c_str());
    return paks_error(path, f.stored_name + ": write failed (disk full?)");
  }
  return PAKS_OK;
}

std::string package_too_large() {
  return "the package would pass " + LIMIT_TEXT +
         " bytes, the most an update package holds (signed 32-bit offsets)";
}

// Writes the package archive at path: drive '#', tag 0, compressed
// directory; each file deflated from its source piece by piece, then the
// settings file when settings is not null. reserve is what the package
// needs besides the archive (the updater and the trailer).
int build_archive(const std::string& path, const std::vector<StoredFile>& files,
                  const std::vector<RawFile>& raws, int32_t level, int64_t reserve,
                  const UpdPackageSettings* settings) {
  int32_t slot = pak_create(path.c_str(), UPD_PACKAGE_DRIVE, UPD_PACKAGE_DRIVE, 0, 1);
  if (slot < 0) return paks_error(path, "cannot be created");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  for (const StoredFile& f : files) {
    int32_t n = 0;
    std::string problem;
    if (paks_pack_file(f.stored_name, f.source, f.size, level, &problem, &n) != 0)
      return paks_error(path, std::string(f.stored_name) + ": " + problem);
    PakSlotInfo info{};
    if (pak_slot_info(slot, &info) != 0) return paks_error(path, "the archive was lost");
    if (reserve + info.dir_offset > PAKS_SIZE_LIMIT) return paks_error(path, package_too_large());
  }
  for (const RawFile& f : raws) {
    if (int r = store_raw(path, f); r != PAKS_OK) return r;
    PakSlotInfo info{};
    if (pak_slot_info(slot, &info) != 0) return paks_error(path, "the archive was lost");
    if (reserve + info.dir_offset > PAKS_SIZE_LIMIT) return paks_error(path, package_too_large());
  }
  // Only a package that asks for its own marker or title carries settings:
  // one without stays byte for byte what it was before they existed.
  if (settings) {
    if (int r = write_settings(path, *settings); r != PAKS_OK) return r;
  }
  if (pak_flush(slot) != 0) return paks_error(path, "could not write the directory back");
  return PAKS_OK;
}

// What a stored file's stream must give: the source again, piece by piece.
struct Comparison {
  FileHandle source;
  std::vector<uint8_t> buf;
  bool differs = false;
};

int32_t compare_with_source(void* context, const void* data, int32_t len) {
  auto* c = static_cast<Comparison*>(context);
  if (c->buf.size() < static_cast<size_t>(len)) c->buf.resize(static_cast<size_t>(len));
  FileSource src{c->source, nullptr};
  if (read_source(&src, c->buf.data(), len) != len || std::memcmp(c->buf.data(), data, len) != 0) {
    c->differs = true;
    return -1;
  }
  return 0;
}

// Checks every delta of the mounted package: structure, inserts, body hash.
int check_package_deltas(const std::string& path, int32_t count) {
  for (int32_t i = 1; i <= count; ++i) {
    char name[32];
    if (upd_delta_name(i, name, sizeof name) != 0) return paks_error(path, "too many deltas");
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) return paks_error(path, std::string(name) + ": missing from the new package");
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    if (delta_check(h, vf_size(h), nullptr, nullptr) != DELTA_OK)
      return paks_error(path, std::string(name) + ": the stored delta is damaged");
  }
  return PAKS_OK;
}

// Mounts the finished package, checks its deltas and inflates both files
// again, each checked against its source as it comes.
int verify_package(const std::string& path, const std::vector<StoredFile>& files, int32_t deltas) {
  int32_t slot = pak_mount(path.c_str(), SYS_READ);
  if (slot < 0) return paks_error(path, "the new package does not mount");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  if (int r = check_package_deltas(path, deltas); r != PAKS_OK) return r;
  for (const StoredFile& f : files) {
    FileHandle h = vf_open(f.stored_name, SYS_READ);
    if (h == -1) return paks_error(path, std::string(f.stored_name) + ": missing from the new package");
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    FileHandle src = sys_open(f.source.c_str(), SYS_READ);
    if (src == -1) return paks_error(f.source, "cannot be opened again to check the package");
    auto close_src = on_scope_exit([&] { (void)sys_close(src); });
    Comparison c{src, {}};
    PaksProgress progress(std::string("checking ") + f.stored_name, 0);
    if (blob_unpack_stream(h, vf_size(h), compare_with_source, &c) != f.size)
      return paks_error(path, std::string(f.stored_name) + ": does not inflate to the original");
  }
  return PAKS_OK;
}

// Copies the size bytes of the real file from into the new file to, piece
// by piece; a short read is a failure, never the end.
int copy_file(const std::string& from, int32_t size, const std::string& to) {
  FileHandle in = sys_open(from.c_str(), SYS_READ);
  if (in == -1) return paks_error(from, "cannot be opened");
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  FileHandle out = sys_create(to.c_str(), 0);
  if (out == -1) return paks_error(to, "cannot be created");
  std::vector<uint8_t> buf(static_cast<size_t>(BLOB_CHUNK_SIZE));
  FileSource src{in, nullptr};
  bool ok = true;
  for (int32_t left = size; ok && left > 0;) {
    int32_t n = std::min(left, BLOB_CHUNK_SIZE);
    ok = read_source(&src, buf.data(), n) == n && sys_write(out, buf.data(), n) == n;
    left -= n;
  }
  ok = sys_close(out) == 0 && ok;
  if (src.failed) return paks_error(from, "read failed");
  if (!ok) return paks_error(to, "write failed (disk full?)");
  return PAKS_OK;
}

// The signing options of mkupdate into *s, checked before any work is done:
// the files must exist and the updater must be an unsigned Windows program.
int signing_options(const PaksArgs& a, const std::string& updater, PaksSigning* s) {
  const std::string* cert = a.value("--sign");
  const std::string* key = a.value("--key");
  const std::string* pass = a.value("--pass-file");
  const std::string* stamp = a.value("--timestamp");
  if (!cert) {
    if (key || pass || stamp)
      return paks_usage_error("mkupdate", "--key, --pass-file and --timestamp go with --sign");
    return PAKS_OK;
  }
  if (!key) return paks_usage_error("mkupdate", "--sign needs --key");
  s->cert = *cert;
  s->key = *key;
  if (pass) s->pass_file = *pass;
  if (stamp) s->timestamp = *stamp;
  for (const std::string* f : {cert, key, pass}) {
    if (!f) continue;
    if (!paks_exists(*f)) return paks_error(*f, "no such file");
    FileHandle h = sys_open(f->c_str(), SYS_READ);
    if (h == -1) return paks_error(*f, "cannot be read");
    (void)sys_close(h);
  }
  int32_t at = 0;
  int32_t table = 0;
  switch (paks_signature_state(updater, &at, &table)) {
    case PAK_PE_NOT_PE: return paks_error(updater, "not a Windows program (PE); only those can be signed");
    case PAK_PE_UNSIGNED: return PAKS_OK;
    default:
      return paks_error(updater, "already carries a signature; give the unsigned updater "
                                 "(the whole package is signed, a signature inside it would not cover it)");
  }
}

// A delta made against one base, in a scratch file, checked.
struct MadeDelta {
  std::string base;
  int32_t base_size = 0;
  std::string scratch;
  DeltaMakeInfo info{};
};

// Makes the delta from base to pack into the new scratch file, then applies
// it to base once more, dropping the result, so that only a delta that gives
// the new pack (pack_hash, hashed apart from the delta's making) is shipped.
int make_delta(const std::string& base, int32_t base_size, const std::string& pack,
               int32_t pack_size, const DeltaHash& pack_hash, int32_t level, MadeDelta* d) {
  FileHandle old_pack = vf_open(base.c_str(), SYS_READ);
  if (old_pack == -1) return paks_error(base, "cannot be opened");
  auto close_old = on_scope_exit([&] { (void)vf_close(old_pack); });
  FileHandle new_pack = vf_open(pack.c_str(), SYS_READ);
  if (new_pack == -1) return paks_error(pack, "cannot be opened");
  auto close_new = on_scope_exit([&] { (void)vf_close(new_pack); });
  (void)sys_force_delete(d->scratch.c_str());
  FileHandle out = vf_create(d->scratch.c_str(), 0);
  if (out == -1) return paks_error(d->scratch, "cannot be created");
  auto close_out = on_scope_exit([&] { (void)vf_close(out); });
  {
    PaksProgress line("delta against " + base, static_cast<int64_t>(base_size) + pack_size);
    PaksDeltaLine ctx{&line, 0};
    int32_t r = delta_make(out, old_pack, new_pack, 0, level, paks_delta_progress, &ctx, &d->info);
    if (r == DELTA_CANCELLED) return paks_stopped(base, "interrupted");
    if (r != DELTA_OK) return paks_error(d->scratch, "the delta could not be made (read or write failed, or no memory)");
  }
  if (!delta_hash_equal(&d->info.result_hash, &pack_hash))
    return paks_error(pack, "changed while the delta was made");
  PaksProgress line("checking the delta against " + base, base_size);
  PaksDeltaLine ctx{&line, 0};
  int32_t r = vf_seek(out, 0, 0) == 0
                  ? delta_apply_stream(out, d->info.blob_size, old_pack, nullptr, nullptr, nullptr,
                                       paks_delta_progress, &ctx)
                  : DELTA_IO_FAILED;
  if (r == DELTA_CANCELLED) return paks_stopped(base, "interrupted");
  if (r != DELTA_OK)
    return paks_error(d->scratch, "the delta does not give the new pack when applied to " + base);
  return PAKS_OK;
}

// Deflates the size bytes of source into the new scratch file as one blob,
// to weigh it against the deltas. 0 with *stored set, or an error.
int deflate_to_scratch(const std::string& source, int32_t size, int32_t level,
                       const std::string& scratch, int32_t* stored) {
  FileHandle in = sys_open(source.c_str(), SYS_READ);
  if (in == -1) return paks_error(source, "cannot be opened");
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  (void)sys_force_delete(scratch.c_str());
  FileHandle out = vf_create(scratch.c_str(), 0);
  if (out == -1) return paks_error(scratch, "cannot be created");
  PaksProgress progress("deflating " + source, size);
  FileSource src{in, &progress};
  int32_t n = blob_pack_stream(out, size, read_source, &src, level);
  bool closed = vf_close(out) == 0;
  if (src.failed) return paks_error(source, "read failed");
  if (n <= 0 || !closed) return paks_error(scratch, "write failed (disk full?)");
  *stored = n;
  return PAKS_OK;
}

// Why the first size bytes of the real file path cannot be an updater, or
// an empty string: a Windows program (PE) or an ELF program (the native
// updater), unsigned (the whole package is signed, never the updater alone)
// and without an appended archive (a package inside a package would never
// be found by the updater).
std::string updater_problem(const std::string& path, int32_t size) {
  int state = PAK_PE_NOT_PE;
  if (paks_updater_kind(path, &state) == PAKS_NOT_A_PROGRAM)
    return "not a program (neither a Windows PE nor an ELF file)";
  if (state != PAK_PE_NOT_PE && state != PAK_PE_UNSIGNED)
    return "already carries a signature; give the unsigned updater (the whole package is signed)";
  // An archive behind the program: the trailer's size field names it.
  if (size >= PAK_TRAILER_SIZE) {
    int32_t slot = pak_mount(path.c_str(), SYS_READ);
    if (slot >= 0) {
      pak_unmount(slot);
      return "already carries an archive (is it an update package?); give the bare updater";
    }
  }
  return "";
}

// Refuses an output that is one of the inputs under another name: the
// package would replace it.
int check_not_an_input(const std::string& out,
                       const std::vector<std::pair<std::string, std::string>>& inputs) {
  for (const auto& [option, input] : inputs) {
    if (sys_same_file(input.c_str(), out.c_str()) == 1)
      return paks_error(out, "is the same file as " + option + " " + input +
                                 "; the package would replace it");
  }
  return PAKS_OK;
}

}  // namespace

int paks_pack_file(const char* packed_name, const std::string& source, int32_t size, int32_t level,
                   std::string* problem, int32_t* stored_size) {
  FileHandle in = sys_open(source.c_str(), SYS_READ);
  if (in == -1) {
    *problem = source + ": cannot be opened";
    return -1;
  }
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  FileHandle out = vf_create(packed_name, 0);
  if (out == -1) {
    *problem = "cannot be created in the archive";
    return -1;
  }
  PaksProgress progress("deflating " + source, size);
  FileSource src{in, &progress};
  int32_t n = blob_pack_stream(out, size, read_source, &src, level);
  (void)vf_close(out);
  if (n > 0) {
    *stored_size = n;
    return 0;
  }
  // A packed file stops growing short of the largest offset the format holds.
  PakSlotInfo info{};
  bool at_limit = pak_slot_info(pak_slot_for_path(packed_name), &info) == 0 &&
                  static_cast<int64_t>(info.dir_offset) + 2 * BLOB_CHUNK_SIZE >= PAKS_SIZE_LIMIT;
  if (src.failed) {
    *problem = source + ": read failed";
  } else if (at_limit) {
    *problem = "the archive would pass " + LIMIT_TEXT +
               " bytes, the most its signed 32-bit offsets reach";
  } else {
    *problem = "write failed (disk full?)";
  }
  (void)vf_delete(packed_name);
  return -1;
}

int paks_mkupdate(const PaksArgs& a) {
  if (a.has("--feed")) return paks_mkupdate_online(a);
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

  std::vector<StoredFile> files = {{UPD_STORED_GAME_EXE, *game}, {UPD_STORED_PACK, *pack}};
  int32_t updater_size = 0;
  if (int r = paks_source_size(*updater, "an update package holds", &updater_size); r != PAKS_OK) return r;
  for (StoredFile& f : files) {
    if (int r = paks_source_size(f.source, "a packed blob holds", &f.size); r != PAKS_OK) return r;
  }
  if (std::string why = updater_problem(*updater, updater_size); !why.empty())
    return paks_error(*updater, why);
  {
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"--updater", *updater}, {"--game", *game}, {"--pack", *pack}};
    for (const PaksOption& o : a.options)
      if (o.name == "--base" || o.name == "--sign" || o.name == "--key" || o.name == "--pass-file")
        inputs.push_back({o.name, o.value});
    if (int r = check_not_an_input(*out, inputs); r != PAKS_OK) return r;
  }
  PaksSigning signing;
  const bool sign = a.value("--sign") != nullptr;
  if (int r = signing_options(a, *updater, &signing); r != PAKS_OK) return r;
  UpdPackageSettings settings;
  bool with_settings = false;
  if (int r = settings_options(a, &settings, &with_settings); r != PAKS_OK) return r;
  if (int r = check_update_pack(*pack, settings.marker); r != PAKS_OK) return r;
  pak_unmount_all();
  std::vector<std::string> bases;
  for (const PaksOption& o : a.options)
    if (o.name == "--base") bases.push_back(o.value);
  if (bases.size() > static_cast<size_t>(UPD_MAX_DELTAS))
    return paks_usage_error("mkupdate", "at most " + std::to_string(UPD_MAX_DELTAS) + " --base");
  std::vector<int32_t> base_sizes(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) {
    if (int r = paks_source_size(bases[i], "a delta's base is", &base_sizes[i]); r != PAKS_OK) return r;
  }

  // Everything is built under temporary names beside OUT and checked before
  // OUT is replaced, so a failure leaves no output behind.
  std::string stem = out->substr(0, out->size() - 4);
  std::string tmp_pak = stem + ".paks-part.pak";
  std::string tmp_exe = stem + ".paks-part.exe";
  std::string tmp_signed = stem + ".paks-part-signed.exe";
  bool tmp_exe_handed_on = false;
  auto drop_temps = on_scope_exit([&] {
    pak_unmount_all();
    (void)sys_force_delete(tmp_pak.c_str());
    if (!tmp_exe_handed_on) {
      (void)sys_force_delete(tmp_exe.c_str());
      (void)sys_force_delete(tmp_signed.c_str());
    }
  });
  (void)sys_force_delete(tmp_pak.c_str());
  (void)sys_force_delete(tmp_exe.c_str());
  (void)sys_force_delete(tmp_signed.c_str());
  const int64_t reserve = static_cast<int64_t>(updater_size) + PAK_TRAILER_SIZE;

  // With bases, each delta is made and checked in a scratch file first;
  // the full pack goes in only when some delta is no smaller than it.
  std::vector<MadeDelta> deltas(bases.size());
  std::vector<RawFile> raws;
  auto drop_scratch = on_scope_exit([&] {
    for (const MadeDelta& d : deltas) (void)sys_force_delete(d.scratch.c_str());
    (void)sys_force_delete((stem + ".paks-part.full").c_str());
  });
  std::vector<std::string> notes;
  int32_t delta_count = 0;
  std::vector<StoredFile> deflated = files;  // deflated straight into the archive
  std::vector<StoredFile> checked = files;   // inflated again and compared
  if (!bases.empty()) {
    DeltaHash pack_hash{};
    if (int r = paks_hash_file(files[1].source, files[1].size, &pack_hash); r != PAKS_OK) return r;
    for (size_t i = 0; i < bases.size(); ++i) {
      deltas[i].base = bases[i];
      deltas[i].base_size = base_sizes[i];
      deltas[i].scratch = stem + ".paks-part.d" + std::to_string(i + 1);
      if (int r = make_delta(bases[i], base_sizes[i], files[1].source, files[1].size, pack_hash,
                             level, &deltas[i]);
          r != PAKS_OK)
        return r;
    }
    // A delta this much smaller than the raw pack is smaller than its blob
    // too (game packs hold mostly compressed data); otherwise the full blob
    // is made and weighed.
    int32_t full_size = INT32_MAX;
    bool weigh = false;
    for (const MadeDelta& d : deltas) weigh = weigh || d.info.blob_size >= files[1].size / 8;
    std::string full_scratch = stem + ".paks-part.full";
    if (weigh) {
      if (int r = deflate_to_scratch(files[1].source, files[1].size, level, full_scratch, &full_size);
          r != PAKS_OK)
        return r;
    }
    bool carry_full = false;
    for (const MadeDelta& d : deltas) {
      if (d.info.blob_size < full_size) {
        char name[32];
        if (upd_delta_name(++delta_count, name, sizeof name) != 0) return paks_error(*out, "too many deltas");
        raws.push_back({name, d.scratch, d.info.blob_size});
        notes.push_back(std::string(name) + " delta against " + d.base + ": " +
                        std::to_string(d.info.blob_size) + " bytes (base " +
                        std::to_string(d.base_size) +
                        " bytes, result " + std::to_string(files[1].size) + " bytes)");
      } else {
        carry_full = true;
        notes.push_back("the delta against " + d.base + " would not be smaller than the full pack (" +
                        std::to_string(d.info.blob_size) + " against " + std::to_string(full_size) +
                        " bytes); the package carries the full pack");
      }
    }
    if (carry_full) raws.insert(raws.begin(), RawFile{UPD_STORED_PACK, full_scratch, full_size});
    deflated.pop_back();  // the pack goes in as weighed, or not at all
    if (!carry_full) checked.pop_back();
  }
  if (int r = build_archive(tmp_pak, deflated, raws, level, reserve, with_settings ? &settings : nullptr);
      r != PAKS_OK)
    return r;

  // The archive is known now; the whole package must stay within the limit.
  FileHandle built = sys_open(tmp_pak.c_str(), SYS_READ);
  int64_t archive_size = sys_size(built);
  (void)sys_close(built);
  if (archive_size < 0) return paks_error(tmp_pak, "cannot be read back");
  if (reserve + archive_size > PAKS_SIZE_LIMIT)
    return paks_error(*out, package_too_large());

  if (int r = copy_file(*updater, updater_size, tmp_exe); r != PAKS_OK) return r;
  if (pak_append_to_exe(tmp_exe.c_str(), tmp_pak.c_str()) != 0)
    return paks_error(tmp_exe, "the package archive could not be appended");
  (void)sys_force_delete(tmp_pak.c_str());
  if (int r = verify_package(tmp_exe, checked, delta_count); r != PAKS_OK) return r;
  std::string problem;
  if (sign) {
    // Signed only once the package is known good, then checked again as
    // the player will get it: the signature must end the file and the
    // archive must still mount in front of it.
    if (paks_sign_file(signing, tmp_exe, tmp_signed, &problem) != 0) return paks_error(*out, problem);
    (void)sys_force_delete(tmp_exe.c_str());
    int32_t at = 0;
    int32_t table = 0;
    if (paks_signature_state(tmp_signed, &at, &table) != PAK_PE_SIGNED)
      return paks_error(*out, "osslsigncode left no signature at the end of the package");
    if (int r = verify_package(tmp_signed, checked, delta_count); r != PAKS_OK) return r;
    tmp_exe = tmp_signed;
  }

  if (int r = verify_settings(tmp_exe, settings); r != PAKS_OK) return r;

  paks_copy_mode(*updater, tmp_exe);
  tmp_exe_handed_on = true;
  if (paks_replace_with(tmp_exe, *out, &problem) != 0) return paks_error(*out, problem);

  FileHandle done = sys_open(out->c_str(), SYS_READ);
  int32_t total = sys_size(done);
  (void)sys_close(done);
  std::printf("%s: update package written, %d bytes (updater %d, %s %d, %s %d bytes unpacked)\n",
              out->c_str(), total, updater_size, UPD_STORED_GAME_EXE, files[0].size,
              UPD_STORED_PACK, files[1].size);
  for (const std::string& note : notes) std::printf("%s: %s\n", out->c_str(), note.c_str());
  if (sign) std::printf("%s: signed with %s\n", out->c_str(), signing.cert.c_str());
  paks_print_settings(*out, settings);
  return PAKS_OK;
}
