// paks: building and inspecting update packages. mkupdate builds the package
// the updater carries (an archive on drive '#' holding the new game
// executable and the update pack, whole or as deltas, appended to a copy of
// the updater); list and verify look into one. apply is paks_apply.cpp.
#include "app/upd.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Every offset and size of the format is a signed 32-bit number.
constexpr int64_t size_limit = INT32_MAX;
const std::string limit_text = std::to_string(size_limit);

struct StoredFile {
  const char* stored_name;  // inside the package
  std::string source;       // the real file it comes from
  int32_t size = 0;
};

// The size of a real file that goes into the package whole. 0, or an error
// (already reported) naming the file and why.
int source_size(const std::string& path, const char* too_large, int32_t* size) {
  int32_t attrs = sys_attributes(path.c_str());
  if (attrs == -1) return paks_error(path, "no such file");
  if ((static_cast<uint32_t>(attrs) & SYS_FA_DIRECTORY) != 0) return paks_error(path, "is a folder");
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  if (h == -1) return paks_error(path, "cannot be opened");
  int32_t n = sys_size(h);
  (void)sys_close(h);
  if (n < 0) {
    std::error_code ec;
    uintmax_t real = std::filesystem::file_size(path, ec);
    if (!ec && real > static_cast<uintmax_t>(size_limit))
      return paks_error(path, "is " + std::to_string(real) + " bytes; " + too_large + " at most " +
                                  limit_text + " bytes (signed 32-bit sizes)");
    return paks_error(path, "size cannot be read");
  }
  if (n == 0) return paks_error(path, "empty file");
  *size = n;
  return PAKS_OK;
}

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
  return "the package would pass " + limit_text +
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
    if (reserve + info.dir_offset > size_limit) return paks_error(path, package_too_large());
  }
  for (const RawFile& f : raws) {
    if (int r = store_raw(path, f); r != PAKS_OK) return r;
    PakSlotInfo info{};
    if (pak_slot_info(slot, &info) != 0) return paks_error(path, "the archive was lost");
    if (reserve + info.dir_offset > size_limit) return paks_error(path, package_too_large());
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

// Mounts the finished package and inflates both files again, each checked
// against its source as it comes.
int check_package_deltas(const std::string& path, int32_t count);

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

// The progress line of a delta call.
int32_t delta_progress(void* context, int64_t done, int64_t) {
  auto* p = static_cast<std::pair<PaksProgress*, int64_t>*>(context);
  p->first->advance(done - p->second);
  p->second = done;
  return paks_interrupted() ? 1 : 0;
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
    std::pair<PaksProgress*, int64_t> ctx{&line, 0};
    int32_t r = delta_make(out, old_pack, new_pack, 0, level, delta_progress, &ctx, &d->info);
    if (r == DELTA_CANCELLED) return paks_stopped(base, "interrupted");
    if (r != DELTA_OK) return paks_error(d->scratch, "the delta could not be made (read or write failed, or no memory)");
  }
  if (!delta_hash_equal(&d->info.result_hash, &pack_hash))
    return paks_error(pack, "changed while the delta was made");
  PaksProgress line("checking the delta against " + base, base_size);
  std::pair<PaksProgress*, int64_t> ctx{&line, 0};
  int32_t r = vf_seek(out, 0, 0) == 0
                  ? delta_apply_stream(out, d->info.blob_size, old_pack, nullptr, nullptr, nullptr,
                                       delta_progress, &ctx)
                  : DELTA_IO_FAILED;
  if (r == DELTA_CANCELLED) return paks_stopped(base, "interrupted");
  if (r != DELTA_OK)
    return paks_error(d->scratch, "the delta does not give the new pack when applied to " + base);
  return PAKS_OK;
}

// The hash of a whole real file with a progress line.
int hash_file(const std::string& path, int32_t size, DeltaHash* out) {
  FileHandle h = vf_open(path.c_str(), SYS_READ);
  if (h == -1) return paks_error(path, "cannot be opened");
  auto close_h = on_scope_exit([&] { (void)vf_close(h); });
  PaksProgress line("hashing " + path, size);
  std::pair<PaksProgress*, int64_t> ctx{&line, 0};
  int32_t r = delta_hash_file(h, out, delta_progress, &ctx);
  if (r == DELTA_CANCELLED) return paks_stopped(path, "interrupted");
  if (r != DELTA_OK) return paks_error(path, "read failed");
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

// Why the first size bytes of the real file path cannot be an updater, or
// an empty string: a Windows program (PE) or an ELF program (the native
// updater), unsigned (the whole package is signed, never the updater alone)
// and without an appended archive (a package inside a package would never
// be found by the updater).
// 1 for a file that begins as an ELF program, 2 for a PE, 0 otherwise; *state
// gets the PE's signature state.
int updater_kind(const std::string& path, int* state = nullptr) {
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  uint8_t head[4] = {};
  int32_t got = h == -1 ? 0 : sys_read(h, head, 4);
  if (h != -1) (void)sys_close(h);
  int32_t at = 0;
  int32_t table = 0;
  int pe = paks_signature_state(path, &at, &table);
  if (state) *state = pe;
  if (got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return 1;
  return pe == PAK_PE_NOT_PE ? 0 : 2;
}

std::string updater_problem(const std::string& path, int32_t size) {
  int state = PAK_PE_NOT_PE;
  if (updater_kind(path, &state) == 0) return "not a program (neither a Windows PE nor an ELF file)";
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

// Two lines for a package's marker and title, in the local charset.
void print_settings(const std::string& path, const UpdPackageSettings& s) {
  std::printf("%s: marker %s\n", path.c_str(), paks_show_name(s.marker).c_str());
  std::printf("%s: title %s\n", path.c_str(), paks_show_name(s.title).c_str());
}

}  // namespace

int paks_show_package_settings(const std::string& path) {
  // An update package is what holds the settings file or both stored files.
  bool package = pak_lookup(UPD_PACKAGE_SETTINGS, 0) != nullptr ||
                 (pak_lookup(UPD_STORED_GAME_EXE, 0) && pak_lookup(UPD_STORED_PACK, 0));
  if (!package) return PAKS_OK;
  UpdPackageSettings settings;
  if (upd_read_package_settings(path.c_str(), &settings) != 0)
    return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) +
                                ": the settings cannot be read; the updater reports this package damaged");
  print_settings(path, settings);
  return PAKS_OK;
}

namespace {

struct Counted {
  PaksProgress* line;
};

int32_t drop_piece(void* context, const void*, int32_t len) {
  static_cast<Counted*>(context)->line->advance(len);
  return paks_interrupted() ? -1 : 0;
}

}  // namespace

bool paks_is_package() {
  return pak_lookup(UPD_PACKAGE_SETTINGS, 0) != nullptr ||
         (pak_lookup(UPD_STORED_GAME_EXE, 0) &&
          (pak_lookup(UPD_STORED_PACK, 0) || pak_lookup("#:\\TorvUpd.d01", 0)));
}

int paks_show_package_deltas(const std::string& path) {
  if (!paks_is_package()) return PAKS_OK;
  for (int32_t i = 1; i <= UPD_MAX_DELTAS; ++i) {
    char name[32];
    if (upd_delta_name(i, name, sizeof name) != 0) break;
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) break;
    DeltaHeader d{};
    int32_t r = delta_read_header(h, vf_size(h), &d);
    (void)vf_close(h);
    if (r != DELTA_OK) return paks_error(path, std::string(name) + ": the delta's header is damaged");
    char hex[33];
    delta_hash_hex(&d.base_hash, hex);
    std::printf("%s: %s delta: base %d bytes (%s), result %d bytes\n", path.c_str(), name,
                d.base_size, hex, d.result_size);
  }
  return PAKS_OK;
}

int paks_check_package(const std::string& path, const PaksArgs& a) {
  if (!paks_is_package()) return 0;
  int problems = 0;
  auto problem = [&](const std::string& what) {
    paks_error(path, what);
    ++problems;
  };
  // The updater: the bytes in front of the archive.
  PakSlotInfo info{};
  int32_t slot = pak_slot_for_path(UPD_STORED_GAME_EXE);
  if (slot < 0 || pak_slot_info(slot, &info) != 0) return 1;
  if (info.base_offset == 0) {
    problem("carries no updater in front of its archive");
  } else if (updater_kind(path) == 0) {
    problem("its updater is not a program (neither a Windows PE nor an ELF file)");
  }
  // Full blobs: inflated whole, their size and checksum checked.
  for (const char* name : {UPD_STORED_GAME_EXE, UPD_STORED_PACK}) {
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) {
      if (name == UPD_STORED_GAME_EXE) problem(std::string(name) + ": missing");
      continue;
    }
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    int32_t stored = vf_size(h);
    uint8_t head[BLOB_HEADER_SIZE];
    int32_t unpacked = 0;
    int32_t stream = 0;
    if (stored < BLOB_HEADER_SIZE || vf_read(h, head, BLOB_HEADER_SIZE) != BLOB_HEADER_SIZE ||
        blob_header_sizes(head, stored, &unpacked, &stream) != 0 || vf_seek(h, 0, 0) != 0) {
      problem(std::string(name) + ": the blob's header is damaged");
      continue;
    }
    PaksProgress line(std::string("checking ") + name, unpacked);
    Counted c{&line};
    if (blob_unpack_stream(h, stored, drop_piece, &c) != unpacked)
      problem(std::string(name) + ": the blob is damaged (it does not inflate to its size and checksum)");
  }
  // Deltas: structure, inserts and body hash; with --base, the result too.
  std::vector<std::string> bases;
  for (const PaksOption& o : a.options)
    if (o.name == "--base") bases.push_back(o.value);
  std::vector<bool> base_used(bases.size(), false);
  std::vector<DeltaHash> base_hashes(bases.size());
  std::vector<int32_t> base_sizes(bases.size(), -1);
  for (size_t k = 0; k < bases.size(); ++k) {
    int32_t size = 0;
    if (source_size(bases[k], "a delta's base is", &size) != PAKS_OK ||
        hash_file(bases[k], size, &base_hashes[k]) != PAKS_OK) {
      ++problems;
      continue;
    }
    base_sizes[k] = size;
  }
  for (int32_t i = 1; i <= UPD_MAX_DELTAS; ++i) {
    char name[32];
    if (upd_delta_name(i, name, sizeof name) != 0) break;
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) break;
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    int32_t stored = vf_size(h);
    DeltaHeader d{};
    if (delta_read_header(h, stored, &d) != DELTA_OK || vf_seek(h, 0, 0) != 0) {
      problem(std::string(name) + ": the delta's header is damaged");
      continue;
    }
    {
      PaksProgress line(std::string("checking ") + name, d.result_size);
      std::pair<PaksProgress*, int64_t> ctx{&line, 0};
      if (delta_check(h, stored, delta_progress, &ctx) != DELTA_OK) {
        problem(std::string(name) + ": the delta is damaged");
        continue;
      }
    }
    for (size_t k = 0; k < bases.size(); ++k) {
      if (base_sizes[k] != d.base_size || !delta_hash_equal(&base_hashes[k], &d.base_hash)) continue;
      base_used[k] = true;
      FileHandle b = vf_open(bases[k].c_str(), SYS_READ);
      if (b == -1) {
        problem(bases[k] + ": cannot be opened");
        continue;
      }
      PaksProgress line(std::string("applying ") + name + " to " + bases[k], d.result_size);
      std::pair<PaksProgress*, int64_t> ctx{&line, 0};
      int32_t r = vf_seek(h, 0, 0) == 0 ? delta_apply_stream(h, stored, b, &base_hashes[k], nullptr,
                                                              nullptr, delta_progress, &ctx)
                                        : DELTA_IO_FAILED;
      (void)vf_close(b);
      if (r != DELTA_OK)
        problem(std::string(name) + ": applied to " + bases[k] + " it does not give the pack it names");
    }
  }
  for (size_t k = 0; k < bases.size(); ++k)
    if (base_sizes[k] >= 0 && !base_used[k])
      problem(bases[k] + ": no delta of the package has this pack as its base");
  return problems;
}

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
                  static_cast<int64_t>(info.dir_offset) + 2 * BLOB_CHUNK_SIZE >= size_limit;
  if (src.failed) {
    *problem = source + ": read failed";
  } else if (at_limit) {
    *problem = "the archive would pass " + limit_text +
               " bytes, the most its signed 32-bit offsets reach";
  } else {
    *problem = "write failed (disk full?)";
  }
  (void)vf_delete(packed_name);
  return -1;
}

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

  std::vector<StoredFile> files = {{UPD_STORED_GAME_EXE, *game}, {UPD_STORED_PACK, *pack}};
  int32_t updater_size = 0;
  if (int r = source_size(*updater, "an update package holds", &updater_size); r != PAKS_OK) return r;
  for (StoredFile& f : files) {
    if (int r = source_size(f.source, "a packed blob holds", &f.size); r != PAKS_OK) return r;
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
    if (int r = source_size(bases[i], "a delta's base is", &base_sizes[i]); r != PAKS_OK) return r;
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
    if (int r = hash_file(files[1].source, files[1].size, &pack_hash); r != PAKS_OK) return r;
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
  if (reserve + archive_size > size_limit)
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
  print_settings(*out, settings);
  return PAKS_OK;
}
