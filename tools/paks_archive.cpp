// paks: the archive commands. Every archive is read and changed through the
// archive file system (mount, lookups, vf_ handles, authoring calls); real
// files go straight to the primitives of kit/sys.h, never through vf_, so a
// mounted archive's drive range can never capture a real path.
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace {

constexpr int32_t copy_chunk = 64000;
constexpr char part_suffix[] = ".paks-part";

std::string format_u32(uint32_t v) { return std::to_string(v); }

bool is_directory(const std::string& path) {
  int32_t attrs = sys_attributes(path.c_str());
  return attrs != -1 && (static_cast<uint32_t>(attrs) & SYS_FA_DIRECTORY) != 0;
}

// Bytes that would break a line of output or drive the terminal are shown
// escaped; everything else of a name is printed as stored.
std::string printable_name(const char* name) {
  std::string shown = paks_show_name(name);
  std::string out;
  for (char c : shown) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The drive that names without a prefix get: the archive's first drive, or
// the first after it that is not a wildcard. A name on drive '?' could never
// be looked up as itself, so the kit refuses to create one, and the update
// pack's range begins with '?'.
int32_t default_drive(const PakSlotInfo& info) {
  for (int32_t d = info.first_drive; d <= info.last_drive; ++d)
    if (d != '?' && d != '*') return d;
  return info.first_drive;
}

// A NAME as the user gave it, in the stored form: one without a drive prefix
// gets the default drive.
std::string packed_name(const std::string& given, int32_t first_drive) {
  if (given.size() >= 2 && given[1] == ':') return given;
  size_t skip = 0;
  while (skip < given.size() && (given[skip] == '\\' || given[skip] == '/')) ++skip;
  std::string out(1, static_cast<char>(first_drive));
  out += ":\\";
  out += given.substr(skip);
  return out;
}

// The file part of a real path (after the last '/', '\' or ':').
std::string file_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string dir_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// A mounted archive that is unmounted when the object goes.
class Mount {
 public:
  Mount() = default;
  ~Mount() { release(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Mounts path; on failure prints the error and returns false.
  bool open(const std::string& path, int32_t mode) {
    path_ = path;
    if (mode != SYS_READ && pak_is_exe_name(path.c_str())) {
      paks_error(path, "an archive carried by an executable is read-only");
      return false;
    }
    slot_ = pak_mount(path.c_str(), mode);
    if (slot_ < 0) {
      if (!paks_exists(path)) paks_error(path, "no such file");
      else if (is_directory(path)) paks_error(path, "is a folder");
      else if (pak_is_exe_name(path.c_str()))
        paks_error(path, "carries no archive, or it is damaged (or the file is busy)");
      else paks_error(path, "not an archive, or it is damaged (or the file is busy)");
      return false;
    }
    (void)pak_slot_info(slot_, &info_);
    return true;
  }
  void release() {
    if (slot_ >= 0) pak_unmount(slot_);
    slot_ = -1;
  }
  // Writes a changed directory back; prints the error on failure.
  bool flush() {
    if (pak_flush(slot_) != 0) {
      paks_error(path_, "could not write the directory back");
      return false;
    }
    return true;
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

std::string drive_range(const PakSlotInfo& info) {
  std::string r = "'";
  r += static_cast<char>(info.first_drive);
  r += "'";
  if (info.last_drive != info.first_drive) {
    r += "-'";
    r += static_cast<char>(info.last_drive);
    r += "'";
  }
  return r;
}

// The message for a packed name that the archive cannot be asked for.
int not_reachable(const Mount& m, const std::string& name) {
  return paks_error(m.path(), printable_name(name.c_str()) + ": not on the archive's drives (" +
                                  drive_range(m.info()) + ")");
}

int32_t write_all(FileHandle h, const uint8_t* data, int32_t len) {
  return sys_write(h, data, len) == len ? 0 : -1;
}

// Makes a real folder and the folders above it that are missing.
bool make_dirs(const std::string& path) {
  if (path.empty() || is_directory(path)) return true;
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.pop_back();
  std::string parent = dir_part(trimmed);
  while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
  if (!parent.empty() && parent != trimmed && !make_dirs(parent)) return false;
  return sys_mkdir(trimmed.c_str()) == 0 || is_directory(trimmed);
}

// Why the new file could not take the place of final_path (nothing of it is
// left by then).
std::string replace_problem(const std::string& final_path) {
  if (!paks_exists(final_path)) return "the new file cannot take its place";
  if (is_directory(final_path)) return "a folder of that name is in the way";
  return "the new file cannot take its place (in use, or a read-only folder?); left unchanged";
}

// Copies a packed file into the real file target through buf (copy_chunk
// bytes). The file gets its name only once complete (on Linux it has none
// until then; elsewhere it is written at tmp), so a kill never leaves part
// of it under target. 0, or -1 with *problem and target as it was.
int extract_one(const std::string& name, int32_t size, const std::string& target, const std::string& tmp,
                std::vector<uint8_t>& buf, PaksProgress* progress, std::string* problem) {
  FileHandle in = vf_open(name.c_str(), SYS_READ);
  if (in == -1) {
    *problem = "cannot be opened in the archive";
    return -1;
  }
  auto close_in = on_scope_exit([&] { (void)vf_close(in); });
  FileHandle out = sys_create_unnamed(target.c_str(), tmp.c_str());
  if (out == -1) {
    *problem = "cannot be created";
    return -1;
  }
  auto drop_out = on_scope_exit([&] {
    (void)sys_close(out);
    (void)sys_delete(tmp.c_str());
  });
  int32_t left = size;
  while (left > 0) {
    int32_t want = std::min(left, copy_chunk);
    int32_t got = vf_read(in, buf.data(), want);
    if (got != want) {
      *problem = "short read from the archive";
      return -1;
    }
    if (write_all(out, buf.data(), got) != 0) {
      *problem = "write failed";
      return -1;
    }
    left -= got;
    progress->advance(got);
  }
  drop_out.release();
  if (sys_publish(out, target.c_str(), tmp.c_str()) != 0) {
    *problem = replace_problem(target);
    return -1;
  }
  return 0;
}

// Copies a real file to a new one. 0, or -1 with *problem (nothing left at to).
int copy_real_file(const std::string& from, const std::string& to, std::string* problem) {
  std::vector<uint8_t> data;
  if (paks_read_whole(from, &data, problem) != 0) {
    *problem = from + ": " + *problem;
    return -1;
  }
  FileHandle out = sys_create(to.c_str(), 0);
  if (out == -1) {
    *problem = to + ": cannot be created";
    return -1;
  }
  int32_t n = static_cast<int32_t>(data.size());  // paks_read_whole keeps it below 2^31
  bool ok = write_all(out, data.data(), n) == 0 && sys_flush(out) == 0;
  ok = sys_close(out) == 0 && ok;
  if (!ok) {
    (void)sys_delete(to.c_str());
    *problem = to + ": write failed";
    return -1;
  }
  return 0;
}

// The relative real path of a packed name inside the extraction folder, with
// '\' between its parts; empty with *why set when the name must not be
// written. Byte-wise on purpose: a 0x5C inside a GBK character separates
// here as it does everywhere in the kit, which only ever adds a folder level.
std::string extract_path(const std::string& name, std::string* why) {
  size_t i = 0;
  if (name.size() >= 2 && name[1] == ':') {
    i = 2;
    if (i < name.size() && name[i] == '\\') ++i;
  }
  std::string rest = name.substr(i);
  if (rest.empty()) {
    *why = "empty name";
    return {};
  }
  if (rest[0] == '\\' || rest[0] == '/') {
    *why = "refused: absolute path";
    return {};
  }
  if (rest.find(':') != std::string::npos) {
    *why = "refused: ':' after the drive prefix";
    return {};
  }
  std::string out;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    if (part.empty()) {
      *why = "refused: empty path part";
      return {};
    }
    // Windows drops trailing dots and blanks, so "..." or ". ." would act as "..".
    if (part.find_first_not_of(". ") == std::string::npos) {
      *why = part == ".." ? "refused: holds \"..\"" : "refused: a path part of only dots";
      return {};
    }
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20) {
        *why = "refused: control character";
        return {};
      }
    }
    if (!out.empty()) out += '\\';
    out += part;
    start = end + 1;
  }
  return out;
}

uint32_t parse_u32(const std::string& text, bool* ok) {
  *ok = false;
  if (text.empty() || text[0] == '-' || text[0] == '+') return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return 0;
  *ok = true;
  return static_cast<uint32_t>(v);
}

// --drives FIRST[-LAST]: each drive a single byte given as itself.
bool parse_drives(const std::string& text, int32_t* first, int32_t* last) {
  auto usable = [](unsigned char c) { return c > 0x20 && c != ':' && c != '\\' && c != '/'; };
  unsigned char a = 0;
  unsigned char b = 0;
  if (text.size() == 1) {
    a = b = static_cast<unsigned char>(text[0]);
  } else if (text.size() == 3 && text[1] == '-') {
    a = static_cast<unsigned char>(text[0]);
    b = static_cast<unsigned char>(text[2]);
  } else {
    return false;
  }
  if (!usable(a) || !usable(b) || a > b) return false;
  *first = a;
  *last = b;
  return true;
}

// A NAME from the command line in the archive's form: converted to GBK,
// with the default drive when it has none. false after an error naming it.
bool archive_name(const Mount& m, const std::string& given, std::string* out) {
  std::string converted;
  std::string bad;
  if (!paks_to_archive(given, &converted, &bad)) {
    paks_error(m.path(), given + ": '" + bad + "' has no GBK form, so no packed name holds it");
    return false;
  }
  *out = m.name(converted);
  return true;
}

// ---- what paks add takes in --------------------------------------------------------

// The files to add. A tree may hold hundreds of thousands, so each file is
// kept small: its folder, its own name in a shared buffer, and its size.
struct SourceFolder {
  std::string real;  // where its files are: empty, or ending in a separator
  std::string rel;   // relative to the base in the local charset, '\\' between the parts
};

// Sizes a walk could not take: unknown (looked at before the archive
// changes), or a file that cannot be read.
constexpr int64_t SIZE_UNKNOWN = -1;
constexpr int64_t SIZE_UNREADABLE = -2;

struct Source {
  uint32_t folder;
  uint32_t leaf;  // offset in Sources::leaves
  int64_t size;
};

struct Sources {
  std::vector<SourceFolder> folders;
  std::vector<Source> files;
  std::string leaves;  // the files' own names, each ending in NUL

  const char* leaf(const Source& s) const { return leaves.c_str() + s.leaf; }
  std::string file(const Source& s) const { return folders[s.folder].real + leaf(s); }
  std::string rel(const Source& s) const {
    const std::string& r = folders[s.folder].rel;
    return r.empty() ? std::string(leaf(s)) : r + "\\" + leaf(s);
  }
  uint32_t add_folder(std::string real, std::string rel) {
    folders.push_back({std::move(real), std::move(rel)});
    return static_cast<uint32_t>(folders.size() - 1);
  }
  void add(uint32_t folder, const char* name, int64_t size) {
    files.push_back({folder, static_cast<uint32_t>(leaves.size()), size});
    leaves.append(name);
    leaves.push_back('\0');
  }
};

bool absolute_path(const std::string& p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 2 && p[1] == ':';  // a drive letter (Windows)
}

// The parts of a relative path, "." and empty parts left out; false when
// one of them is "..", which would climb out of the base.
bool relative_parts(const std::string& p, std::vector<std::string>* parts) {
  parts->clear();
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return true;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

#ifndef _WIN32
// A symbolic link is followed only to a file inside the tree; links to
// folders (which could loop) and out of the tree are left, with a warning.
bool follow_link(const std::string& path, const std::string& base_real) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) {
    paks_error(path, "symbolic link that leads nowhere; left out");
    return false;
  }
  std::string t = target.string();
  bool inside = base_real == "/" || t.compare(0, base_real.size() + 1, base_real + "/") == 0;
  if (!inside) {
    paks_error(path, "symbolic link out of the tree (to " + t + "); not followed");
    return false;
  }
  if (std::filesystem::is_directory(target, ec)) {
    paks_error(path, "symbolic link to a folder; not followed");
    return false;
  }
  return true;
}

// Whether this process may read the file: its mode settles the usual
// cases without a system call.
bool readable(int dir, const char* name, const struct stat& st) {
  constexpr mode_t all_read = S_IRUSR | S_IRGRP | S_IROTH;
  if ((st.st_mode & all_read) == all_read) return true;
  if (st.st_uid == geteuid() && (st.st_mode & S_IRUSR) != 0) return true;
  return faccessat(dir, name, R_OK, AT_EACCESS) == 0;
}

// The files below folder (a path ending in '/'), each named rel\...;
// sub-folders recursively. One listing per folder gives each entry's kind,
// and one look at each file its size. false after an error naming a folder
// that cannot be read.
bool walk_folder(const std::string& folder, const std::string& rel, const std::string& base_real,
                 Sources* out) {
  std::vector<std::string> dirs;
  {
    DIR* d = opendir(folder.c_str());
    if (!d) {
      paks_error(folder, "the folder cannot be read");
      return false;
    }
    auto close_d = on_scope_exit([&] { closedir(d); });
    const int fd = dirfd(d);
    const uint32_t here = out->add_folder(folder, rel);
    while (dirent* e = readdir(d)) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      if (e->d_type == DT_DIR) {
        dirs.emplace_back(n);
        continue;
      }
      struct stat st;
      if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISLNK(st.st_mode) && (!follow_link(folder + n, base_real) || fstatat(fd, n, &st, 0) != 0))
        continue;
      if (S_ISDIR(st.st_mode)) dirs.emplace_back(n);
      else if (S_ISREG(st.st_mode)) out->add(here, n, readable(fd, n, st) ? st.st_size : SIZE_UNREADABLE);
    }
  }
  std::sort(dirs.begin(), dirs.end());
  bool ok = true;
  for (const std::string& d : dirs)
    ok = walk_folder(folder + d + "/", rel.empty() ? d : rel + "\\" + d, base_real, out) && ok;
  return ok;
}
#else
// Every name a search of pattern gives with the filter, "." and ".." left out.
std::vector<std::string> search_names(const std::string& pattern, uint32_t filter) {
  std::vector<std::string> out;
  char name[SYS_MAX_PATH];
  for (int32_t r = sys_find_first(pattern.c_str(), filter, name); r == 0; r = sys_find_next(name))
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) out.emplace_back(name);
  return out;
}

// The files below folder (a path ending in a separator), each named
// rel\...; sub-folders recursively. Searches give no links here, and the
// sizes are taken before the archive changes.
bool walk_folder(const std::string& folder, const std::string& rel, const std::string& base_real,
                 Sources* out) {
  (void)base_real;
  const std::string pattern = folder + "*";
  std::vector<std::string> dirs = search_names(pattern, SYS_FA_DIRECTORY);
  std::set<std::string> dir_set(dirs.begin(), dirs.end());
  const uint32_t here = out->add_folder(folder, rel);
  const uint32_t any_file = SYS_FA_NORMAL | SYS_FA_ARCHIVE | SYS_FA_READONLY | SYS_FA_HIDDEN | SYS_FA_SYSTEM;
  for (const std::string& f : search_names(pattern, any_file))
    if (dir_set.count(f) == 0) out->add(here, f.c_str(), SIZE_UNKNOWN);
  std::sort(dirs.begin(), dirs.end());
  bool ok = true;
  for (const std::string& d : dirs)
    ok = walk_folder(folder + d + "/", rel.empty() ? d : rel + "\\" + d, base_real, out) && ok;
  return ok;
}
#endif

// The packed form of a relative name in the local charset: converted to
// GBK part by part, so that a GBK byte 0x5C, which the archive reads as a
// folder separator, shows up where no '\' was meant. false with *why.
bool pack_parts(const std::string& rel, std::string* packed, std::string* why) {
  std::vector<std::string> parts;
  (void)relative_parts(rel, &parts);
  packed->clear();
  for (const std::string& part : parts) {
    std::string converted;
    std::string bad;
    if (!paks_to_archive(part, &converted, &bad)) {
      *why = "the name has no GBK form ('" + bad + "'); it cannot be packed";
      return false;
    }
    if (converted.find_first_of("\\/") != std::string::npos) {
      *why = "the name's GBK form holds the byte 0x5C, which packed names take for a folder separator";
      return false;
    }
    if (!packed->empty()) *packed += '\\';
    *packed += converted;
  }
  return true;
}

}  // namespace

// ---- shared with paks_update.cpp ------------------------------------------------

int paks_read_whole(const std::string& path, std::vector<uint8_t>* out, std::string* problem) {
  if (is_directory(path)) {
    *problem = "is a folder";
    return -1;
  }
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  if (h == -1) {
    *problem = paks_exists(path) ? "cannot be opened" : "no such file";
    return -1;
  }
  auto close_h = on_scope_exit([&] { (void)sys_close(h); });
  int32_t size = sys_size(h);
  if (size < 0) {
    *problem = "too large (2 GiB or more) or unreadable";
    return -1;
  }
  out->assign(static_cast<size_t>(size), 0);
  int32_t got = 0;
  while (got < size) {
    int32_t n = sys_read(h, out->data() + got, std::min(size - got, copy_chunk));
    if (n <= 0) {
      *problem = "read failed";
      return -1;
    }
    got += n;
  }
  return 0;
}

bool paks_exists(const std::string& path) { return sys_attributes(path.c_str()) != -1; }

std::string paks_backup_path(const std::string& path) {
  std::string dir = dir_part(path);
  std::string file = path.substr(dir.size());
  size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.resize(dot);
  return dir + file + ".BAK";
}

void paks_copy_mode(const std::string& from, const std::string& to) {
#ifndef _WIN32
  std::error_code ec;
  auto perms = std::filesystem::status(from, ec).permissions();
  if (!ec) std::filesystem::permissions(to, perms, ec);
#else
  (void)from;
  (void)to;
#endif
}

// One step: a kill or a power cut leaves the old file or the new one.
int paks_replace_with(const std::string& tmp, const std::string& final_path, std::string* problem) {
  // A move never replaces: where nothing is in the way it is all there is to do.
  if (sys_move(tmp.c_str(), final_path.c_str()) == 0) return 0;
  if (!paks_exists(final_path)) {
    (void)sys_force_delete(tmp.c_str());
    *problem = "the new file cannot take its place";
    return -1;
  }
  if (is_directory(final_path)) {
    (void)sys_force_delete(tmp.c_str());
    *problem = "a folder of that name is in the way";
    return -1;
  }
  if (sys_replace(tmp.c_str(), final_path.c_str()) == 0) return 0;
  (void)sys_force_delete(tmp.c_str());
  *problem = replace_problem(final_path);
  return -1;
}

// ---- commands ---------------------------------------------------------------------

int paks_create(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  const std::string* drives = a.value("--drives");
  if (!drives) return paks_usage_error("create", "--drives is required");
  int32_t first = 0;
  int32_t last = 0;
  if (!parse_drives(*drives, &first, &last))
    return paks_usage_error("create", "--drives wants FIRST or FIRST-LAST (single characters, "
                                      "FIRST not above LAST), not '" + *drives + "'");
  uint32_t tag = 0;
  if (const std::string* t = a.value("--tag")) {
    bool ok = false;
    tag = parse_u32(*t, &ok);
    if (!ok) return paks_usage_error("create", "--tag wants a number from 0 to 4294967295");
  }
  if (pak_is_exe_name(path.c_str()))
    return paks_error(path, "a name ending in .exe is read as an executable carrying an archive; "
                            "create a stand-alone archive and use paks append");
  if (paks_exists(path)) return paks_error(path, "already exists; not replaced");
  int32_t slot = pak_create(path.c_str(), first, last, tag, a.has("--compress-dir") ? 1 : 0);
  if (slot < 0) {
    (void)sys_delete(path.c_str());
    return paks_error(path, "cannot be created");
  }
  pak_unmount(slot);
  return PAKS_OK;
}

namespace {

// Orders packed names as a tree: part by part without regard to case, so a
// folder's contents sit together right after it ('\' below every byte).
bool tree_less(const char* x, const char* y) {
  for (;; ++x, ++y) {
    auto key = [](char c) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '\\') return 1;
      if (b >= 'a' && b <= 'z') return b - 'a' + 'A' + 1;
      return b == 0 ? 0 : b + 1;
    };
    const int kx = key(*x);
    const int ky = key(*y);
    if (kx != ky) return kx < ky;
    if (kx == 0) return false;
  }
}

// The live files (the newest record of each name) as an indented tree: a
// line per folder, ending in '\', and a line per file with its size after
// a tab, each level two spaces further in.
int list_tree(const Mount& m) {
  struct Entry {
    const char* name;
    uint32_t size;
  };
  std::vector<Entry> entries;
  for (int32_t i = 0; i < m.records(); ++i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (r && r->data_offset != 0) entries.push_back({r->name, r->size});
  }
  // Equal names keep directory order, so the last of a run is the newest.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return tree_less(x.name, y.name); });
  std::string out;
  std::vector<std::string> open_folders;  // the folders of the line before
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k + 1 < entries.size() && pak_compare_names(entries[k].name, entries[k + 1].name) == 0) continue;
    std::vector<std::string> parts;
    const char* name = entries[k].name;
    for (const char* at = name;; ++at) {
      if (*at == '\\' || *at == '\0') {
        parts.emplace_back(name, static_cast<size_t>(at - name));
        if (*at == '\0') break;
        name = at + 1;
      }
    }
    size_t same = 0;
    while (same < open_folders.size() && same + 1 < parts.size() &&
           pak_compare_names(open_folders[same].c_str(), parts[same].c_str()) == 0)
      ++same;
    open_folders.resize(same);
    for (size_t d = same; d + 1 < parts.size(); ++d) {
      out.append(2 * d, ' ');
      out += printable_name(parts[d].c_str()) + "\\\n";
      open_folders.push_back(parts[d]);
    }
    out.append(2 * (parts.size() - 1), ' ');
    out += printable_name(parts.back().c_str()) + '\t' + format_u32(entries[k].size) + '\n';
    if (out.size() > 65536) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return PAKS_OK;
}

}  // namespace

int paks_list(const PaksArgs& a) {
  bool all = a.has("--all");
  if (all && a.has("--tree"))
    return paks_usage_error("list", "--tree shows live files only; it does not go with --all");
  Mount m;
  if (!m.open(a.positional[0], SYS_READ)) return PAKS_FAILED;
  if (a.has("--tree")) return list_tree(m);
  std::string out;
  int32_t n = m.records();
  for (int32_t i = 0; i < n; ++i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (!r) break;
    bool deleted = r->data_offset == 0;
    if (deleted && !all) continue;
    out += format_u32(r->size) + '\t' + format_u32(r->data_offset) + '\t';
    out += deleted ? std::string("-\tdeleted") : printable_name(r->name);
    out += '\n';
    if (out.size() > 65536) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return paks_show_package_settings(m.path());
}

int paks_add(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  std::vector<std::string> given_paths(a.positional.begin() + 1, a.positional.end());
  const std::string* given = a.value("--name");
  if (given && given_paths.size() != 1) return paks_usage_error("add", "--name goes with a single FILE");
  const std::string* base_opt = a.value("-C");
  const std::string base = base_opt ? *base_opt : std::string(".");
  if (base.empty()) return paks_usage_error("add", "-C wants a folder");
  const std::string* prefix_opt = a.value("--prefix");
  if (given && prefix_opt) return paks_usage_error("add", "--name and --prefix do not go together");
  bool blob = a.has("--blob");
  if (!is_directory(base)) return paks_error(base, paks_exists(base) ? "is not a folder" : "no such folder");
  std::string base_real = base;
#ifndef _WIN32
  {
    std::error_code ec;
    base_real = std::filesystem::canonical(base, ec).string();
    if (ec) return paks_error(base, "cannot be resolved");
  }
#endif

  // The files: folders are walked, and each file is named by its path
  // relative to the base. A path outside the base (absolute, or climbing
  // with "..") is named from its own last part.
  Sources sources;
  for (const std::string& p : given_paths) {
    const std::string real = absolute_path(p) || base == "." ? p : base + "/" + p;
    std::vector<std::string> parts;
    std::string rel;
    if (!absolute_path(p) && relative_parts(p, &parts)) {
      rel = join_parts(parts);
    } else {
      rel = file_part(p);
      while (!p.empty() && rel.empty()) rel = file_part(p.substr(0, p.find_last_not_of("/\\") + 1));
      if (rel == "..") rel.clear();
    }
    if (is_directory(real)) {
      if (given) return paks_error(real, "is a folder; --name goes with a single FILE");
      std::string folder = real;
      if (folder.back() != '/' && folder.back() != '\\') folder += '/';
      if (!walk_folder(folder, rel, base_real, &sources)) return PAKS_FAILED;
    } else {
      if (!paks_exists(real)) return paks_error(real, "no such file");
      // rel ends in the file's own name, which the archive keeps apart.
      const std::string leaf = file_part(real);
      const bool named = !rel.empty() && !leaf.empty() && rel.size() >= leaf.size() &&
                         rel.compare(rel.size() - leaf.size(), leaf.size(), leaf) == 0 &&
                         (rel.size() == leaf.size() || rel[rel.size() - leaf.size() - 1] == '\\');
      if (!named) return paks_error(real, "gives no name to store the file under");
      std::string rel_folder = rel.substr(0, rel.size() - leaf.size());
      if (!rel_folder.empty()) rel_folder.pop_back();
      sources.add(sources.add_folder(dir_part(real), rel_folder), leaf.c_str(), SIZE_UNKNOWN);
    }
  }
  if (sources.files.empty()) return paks_error(path, "nothing to add: the folders hold no files");

  Mount m;
  if (!m.open(path, SYS_READWRITE)) return PAKS_FAILED;

  // Every name is judged, and every source looked at, before the archive changes.
  std::string prefix;
  if (prefix_opt) {
    std::string bad;
    if (!paks_to_archive(*prefix_opt, &prefix, &bad))
      return paks_error(path, "--prefix " + *prefix_opt + ": '" + bad + "' has no GBK form");
    if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != ':') prefix += '\\';
    if (prefix.find('/') != std::string::npos)
      return paks_usage_error("add", "--prefix separates folders with '\\', not '/'");
  }
  // One per file to add, small: a tree may hold hundreds of thousands.
  struct Item {
    uint32_t src;
    char name[PAK_NAME_SIZE + 4];  // a drive prefix and at most 39 stored bytes
  };
  std::vector<Item> items;
  items.reserve(sources.files.size());
  int problems = 0;
  auto refuse = [&](const std::string& file, const std::string& why) {
    paks_error(file, why);
    ++problems;
  };
  // Each folder's part of the packed names, converted once.
  struct FolderName {
    bool done = false;
    std::string packed;  // ends in '\' unless empty
    std::string why;     // why its files cannot be packed
  };
  std::vector<FolderName> folder_names(sources.folders.size());
  for (uint32_t i = 0; i < sources.files.size(); ++i) {
    const Source& src = sources.files[i];
    std::string name;
    if (given) {
      std::string bad;
      std::string converted;
      if (!paks_to_archive(*given, &converted, &bad)) {
        refuse(sources.file(src), "--name: '" + bad + "' has no GBK form");
        continue;
      }
      name = m.name(converted);
    } else {
      FolderName& folder = folder_names[src.folder];
      if (!folder.done) {
        folder.done = true;
        if (pack_parts(sources.folders[src.folder].rel, &folder.packed, &folder.why) && !folder.packed.empty())
          folder.packed += '\\';
      }
      std::string leaf;
      std::string why = folder.why;
      if (!why.empty() || !pack_parts(sources.leaf(src), &leaf, &why)) {
        refuse(sources.file(src), why);
        continue;
      }
      name = m.name(prefix + folder.packed + leaf);
    }
    const size_t stored = std::strlen(pak_stored_name(name.c_str()));
    Item it{i, {}};
    if (stored >= static_cast<size_t>(PAK_NAME_SIZE) || name.size() >= sizeof it.name)
      refuse(sources.file(src), "packed name " + printable_name(name.c_str()) +
                                    ": packed names hold at most 39 bytes (this one " +
                                    std::to_string(stored) + ")");
    else if (name.find_first_of("*?", 2) != std::string::npos)
      refuse(sources.file(src),
             "packed name " + printable_name(name.c_str()) + ": '*' and '?' cannot be stored in a name");
    else if (!m.reaches(name))
      refuse(sources.file(src), "packed name " + printable_name(name.c_str()) +
                                    ": not on the archive's drives (" + drive_range(m.info()) + ")");
    else {
      std::memcpy(it.name, name.c_str(), name.size() + 1);
      items.push_back(it);
    }
  }
  // Sorted by packed name: a stable order whatever the file system lists,
  // and names that differ only in case end up side by side.
  std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
    int c = pak_compare_names(x.name, y.name);
    return c != 0 ? c < 0 : std::strcmp(x.name, y.name) < 0;
  });
  for (size_t k = 1; k < items.size(); ++k)
    if (pak_compare_names(items[k - 1].name, items[k].name) == 0)
      refuse(sources.file(sources.files[items[k].src]),
             "packed name " + printable_name(items[k].name) + ": also that of " +
                 sources.file(sources.files[items[k - 1].src]) +
                 " (packed names match without regard to case)");
  int64_t total = 0;
  for (const Item& it : items) {
    Source& src = sources.files[it.src];
    if (src.size == SIZE_UNKNOWN) {
      // Not seen by a walk: looked at here.
      const std::string file = sources.file(src);
      if (is_directory(file)) {
        refuse(file, "is a folder");
        continue;
      }
      FileHandle h = sys_open(file.c_str(), SYS_READ);
      if (h == -1) {
        refuse(file, paks_exists(file) ? "cannot be opened" : "no such file");
        continue;
      }
      src.size = sys_size(h);
      (void)sys_close(h);
      if (src.size < 0) src.size = INT64_MAX;
    }
    if (src.size == SIZE_UNREADABLE) refuse(sources.file(src), "cannot be opened");
    else if (src.size > INT32_MAX) refuse(sources.file(src), "too large (2 GiB or more) or unreadable");
    else if (blob && src.size == 0) refuse(sources.file(src), "empty; a packed blob cannot hold an empty file");
    else total += src.size;
  }
  if (problems > 1) paks_error(path, std::to_string(problems) + " problems; nothing added");
  if (problems > 0) return PAKS_FAILED;
  if (static_cast<int64_t>(m.info().dir_offset) + total >= INT32_MAX)
    return paks_error(path, "the archive would grow past 2 GiB");

  PaksProgress progress("adding to " + path, total);
  std::vector<uint8_t> buf(copy_chunk);
  // A signal ends the work between two files or two chunks: the file being
  // written goes, the ones before it stay, and the directory is written.
  auto interrupted = [&](size_t added) {
    (void)m.flush();
    return paks_error(path, "interrupted; " + std::to_string(added) + " of " +
                                std::to_string(items.size()) + " files added");
  };
  for (size_t k = 0; k < items.size(); ++k) {
    if (paks_interrupted()) return interrupted(k);
    const std::string f = sources.file(sources.files[items[k].src]);
    const std::string name = items[k].name;
    const auto size = static_cast<int32_t>(sources.files[items[k].src].size);  // below 2^31: checked above
    progress.set_label("adding " + file_part(f));
    if (blob) {
      // Deflated from the file piece by piece, straight into the archive.
      std::string problem;
      int32_t stored = 0;
      if (paks_pack_file(name.c_str(), f, size, -1, &problem, &stored) != 0) {
        (void)m.flush();
        return paks_error(path, printable_name(name.c_str()) + ": " + problem);
      }
      progress.advance(size);
      continue;
    }
    FileHandle src = sys_open(f.c_str(), SYS_READ);
    if (src == -1) return paks_error(f, "cannot be opened");
    auto close_src = on_scope_exit([&] { (void)sys_close(src); });
    FileHandle out = vf_create(name.c_str(), 0);
    if (out == -1) {
      (void)m.flush();
      return paks_error(path, printable_name(name.c_str()) + ": cannot be created in the archive");
    }
    bool ok = true;
    bool cut = false;
    std::string problem;
    int32_t left = size;
    while (ok && left > 0) {
      if (paks_interrupted()) {
        cut = true;
        break;
      }
      int32_t want = std::min(left, copy_chunk);
      int32_t got = sys_read(src, buf.data(), want);
      if (got != want) {
        ok = false;
        problem = f + ": read failed";
      } else if (vf_write(out, buf.data(), got) != got) {
        ok = false;
        problem = "write failed (disk full?)";
      }
      left -= want;
      progress.advance(want);
    }
    (void)vf_close(out);
    if (cut) {
      (void)vf_delete(name.c_str());
      return interrupted(k);
    }
    if (!ok) {
      // Keep the archive whole: the partial file goes, the directory is written.
      (void)vf_delete(name.c_str());
      (void)m.flush();
      return paks_error(path, printable_name(name.c_str()) + ": " + problem);
    }
  }
  progress.done();
  return m.flush() ? PAKS_OK : PAKS_FAILED;
}

int paks_cat(const PaksArgs& a) {
  Mount m;
  if (!m.open(a.positional[0], SYS_READ)) return PAKS_FAILED;
  std::string name;
  if (!archive_name(m, a.positional[1], &name)) return PAKS_FAILED;
  if (!m.reaches(name)) return not_reachable(m, name);
  FileHandle h = vf_open(name.c_str(), SYS_READ);
  if (h == -1) return paks_error(m.path(), printable_name(name.c_str()) + ": no such packed file");
  auto close_h = on_scope_exit([&] { (void)vf_close(h); });
  int32_t size = vf_size(h);
  std::vector<uint8_t> buf(copy_chunk);
  int32_t done = 0;
  while (done < size) {
    int32_t n = vf_read(h, buf.data(), std::min(size - done, copy_chunk));
    if (n <= 0) return paks_error(m.path(), printable_name(name.c_str()) + ": short read");
    if (paks_write_stdout(buf.data(), static_cast<size_t>(n)) != 0)
      return paks_error("standard output", "write failed");
    done += n;
  }
  return PAKS_OK;
}

int paks_extract(const PaksArgs& a) {
  Mount m;
  if (!m.open(a.positional[0], SYS_READ)) return PAKS_FAILED;
  const std::string* dir_opt = a.value("-C");
  std::string dir = dir_opt ? *dir_opt : std::string(".");
  if (dir.empty()) return paks_usage_error("extract", "-C wants a folder");

  std::vector<std::string> patterns;
  for (size_t i = 1; i < a.positional.size(); ++i) {
    std::string pattern;
    if (!archive_name(m, a.positional[i], &pattern)) return PAKS_FAILED;
    patterns.push_back(pattern);
  }
  std::vector<bool> pattern_used(patterns.size(), false);

  // The newest live record of each name, in directory order.
  struct Entry {
    std::string name;
    int32_t size;
  };
  auto less = [](const std::string& x, const std::string& y) {
    return pak_compare_names(x.c_str(), y.c_str()) < 0;
  };
  std::set<std::string, decltype(less)> seen(less);
  std::vector<Entry> picked;
  for (int32_t i = m.records() - 1; i >= 0; --i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (!r || r->data_offset == 0) continue;
    bool wanted = patterns.empty();
    for (size_t p = 0; p < patterns.size(); ++p) {
      if (pak_wildcard_match(patterns[p].c_str(), r->name, PAK_NAME_SIZE) == 0) {
        wanted = true;
        pattern_used[p] = true;
      }
    }
    if (wanted && seen.insert(r->name).second)
      picked.push_back({r->name, static_cast<int32_t>(r->size)});
  }
  std::reverse(picked.begin(), picked.end());

  // Every name is judged before anything is written.
  int refused = 0;
  for (size_t p = 0; p < patterns.size(); ++p) {
    if (!pattern_used[p]) {
      paks_error(m.path(), printable_name(patterns[p].c_str()) + ": no packed file matches");
      ++refused;
    }
  }
  std::vector<std::string> targets;
  int64_t total = 0;
  for (const Entry& e : picked) {
    std::string why;
    std::string rel = extract_path(e.name, &why);
    std::string local;
    if (!rel.empty() && !paks_to_local(rel, &local)) {
      local.clear();
      why = "refused: not a GBK name, so it has no name here (--raw-names keeps the bytes)";
    }
    rel = local;
    if (rel.empty()) {
      paks_error(m.path(), printable_name(e.name.c_str()) + ": " + why);
      ++refused;
    } else if (!m.reaches(e.name)) {
      not_reachable(m, e.name);
      ++refused;
    }
    std::string target = dir + "\\" + rel;
    if (!rel.empty() && target.size() + sizeof part_suffix > static_cast<size_t>(SYS_MAX_PATH)) {
      paks_error(m.path(), printable_name(e.name.c_str()) + ": the path in " + dir + " would be too long");
      ++refused;
    }
    targets.push_back(target);
    total += e.size;
  }
  if (refused > 0) return PAKS_FAILED;

  if (!make_dirs(dir)) return paks_error(dir, "cannot create the folder");
  PaksProgress progress("extracting", total);
  std::set<std::string> made;  // folders known to exist
  std::vector<uint8_t> buf(copy_chunk);
  // Each file gets its name only when complete, so a kill never leaves a
  // partial file under a real name. Files are not flushed one by one: a flush per file made an extract of
  // many small files several times slower, and extractors make no promise
  // of their own about a power cut (a second run extracts again what one
  // lost).
  for (size_t k = 0; k < picked.size(); ++k) {
    const Entry& e = picked[k];
    const std::string& target = targets[k];
    if (paks_interrupted())
      return paks_error(dir, "interrupted; " + std::to_string(k) + " of " + std::to_string(picked.size()) +
                                 " files extracted");
    progress.set_label("extracting " + printable_name(e.name.c_str()));
    std::string folder = dir_part(target);
    if (!folder.empty() && made.count(folder) == 0) {
      if (!make_dirs(folder)) return paks_error(folder, "cannot create the folder");
      made.insert(folder);
    }
    std::string problem;
    const std::string tmp = target + part_suffix;
    if (extract_one(e.name, e.size, target, tmp, buf, &progress, &problem) != 0)
      return paks_error(target, problem);
  }
  return PAKS_OK;
}

int paks_rm(const PaksArgs& a) {
  Mount m;
  if (!m.open(a.positional[0], SYS_READWRITE)) return PAKS_FAILED;
  // Each name to delete once, whatever the case it was given in.
  auto less = [](const std::string& x, const std::string& y) {
    return pak_compare_names(x.c_str(), y.c_str()) < 0;
  };
  std::set<std::string, decltype(less)> names(less);
  int missing = 0;
  for (size_t i = 1; i < a.positional.size(); ++i) {
    std::string name;
    if (!archive_name(m, a.positional[i], &name)) return PAKS_FAILED;
    if (!m.reaches(name)) return not_reachable(m, name);
    if (name.find_first_of("*?") != std::string::npos) {
      // A pattern: every live name it matches with the archive's wildcards.
      bool any = false;
      for (int32_t k = 0; k < m.records(); ++k) {
        const DirRecord* r = pak_record(m.slot(), k);
        if (r && r->data_offset != 0 && pak_wildcard_match(name.c_str(), r->name, PAK_NAME_SIZE) == 0) {
          names.insert(r->name);
          any = true;
        }
      }
      if (!any) {
        paks_error(m.path(), printable_name(name.c_str()) + ": no packed file matches");
        ++missing;
      }
      continue;
    }
    FileHandle h = vf_open(name.c_str(), SYS_READ);
    if (h == -1) {
      paks_error(m.path(), printable_name(name.c_str()) + ": no such packed file");
      ++missing;
      continue;
    }
    (void)vf_close(h);
    names.insert(name);
  }
  if (missing > 0) return PAKS_FAILED;
  // Older live records of the same name would surface again: remove them all.
  for (const std::string& name : names)
    for (int32_t n = m.records(); n > 0 && vf_delete(name.c_str()) == 0; --n) {
    }
  return m.flush() ? PAKS_OK : PAKS_FAILED;
}

int paks_mv(const PaksArgs& a) {
  Mount m;
  if (!m.open(a.positional[0], SYS_READWRITE)) return PAKS_FAILED;
  std::string from;
  std::string given;
  if (!archive_name(m, a.positional[1], &from)) return PAKS_FAILED;
  {
    std::string bad;
    if (!paks_to_archive(a.positional[2], &given, &bad))
      return paks_error(m.path(), a.positional[2] + ": '" + bad + "' has no GBK form, so no packed name holds it");
  }
  // A bare file name stays in the folder of NAME.
  bool bare = given.find_first_of("\\/:") == std::string::npos;
  std::string to = bare ? dir_part(from) + given : m.name(given);
  if (!m.reaches(from)) return not_reachable(m, from);
  if (!m.reaches(to)) return not_reachable(m, to);
  FileHandle h = vf_open(from.c_str(), SYS_READ);
  if (h == -1) return paks_error(m.path(), printable_name(from.c_str()) + ": no such packed file");
  (void)vf_close(h);
  std::string new_file = file_part(to);
  if (new_file.empty()) return paks_usage_error("mv", "NEWNAME has no file name");
  if (pak_compare_names(dir_part(from).c_str(), dir_part(to).c_str()) != 0 ||
      to.find('/') != std::string::npos)
    return paks_error(m.path(), printable_name(to.c_str()) + ": mv renames within a folder; " +
                                    printable_name(from.c_str()) + " is in " +
                                    printable_name(dir_part(from).c_str()));
  bool case_only = pak_compare_names(from.c_str(), to.c_str()) == 0;
  if (!case_only) {
    FileHandle other = vf_open(to.c_str(), SYS_READ);
    if (other != -1) {
      (void)vf_close(other);
      return paks_error(m.path(), printable_name(to.c_str()) + ": a packed file of that name exists");
    }
  }
  if (pak_stored_name(to.c_str()) != to || to.size() >= static_cast<size_t>(PAK_NAME_SIZE))
    return paks_error(m.path(), printable_name(to.c_str()) + ": packed names hold at most 39 bytes");
  if (vf_rename(from.c_str(), new_file.c_str()) != 0)
    return paks_error(m.path(), printable_name(from.c_str()) + ": cannot be renamed");
  return m.flush() ? PAKS_OK : PAKS_FAILED;
}

int paks_compact(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  if (pak_is_exe_name(path.c_str()))
    return paks_error(path, "an archive carried by an executable cannot be compacted");
  PakSlotInfo info{};
  int32_t live = 0;
  int32_t old_size = 0;
  {
    Mount m;
    if (!m.open(path, SYS_READ)) return PAKS_FAILED;
    info = m.info();
    for (int32_t i = 0; i < info.record_count; ++i) {
      const DirRecord* r = pak_record(m.slot(), i);
      if (r && r->data_offset != 0) ++live;
    }
  }
  {
    FileHandle h = sys_open(path.c_str(), SYS_READ);
    old_size = sys_size(h);
    (void)sys_close(h);
  }
  std::string backup = paks_backup_path(path);
  if (pak_compare_names(backup.c_str(), path.c_str()) == 0)
    return paks_error(path, "already has the backup extension .BAK; rename it first");

  PaksProgress progress("compacting " + path, 0);
  if (live == 0) {
    // Nothing live: a fresh empty archive, which still mounts, built beside
    // the old one; the backup is a copy. Each takes its place in one step.
    std::string fresh = path + part_suffix;
    std::string copy = backup + part_suffix;
    std::string problem;
    (void)sys_force_delete(fresh.c_str());
    int32_t slot = pak_create(fresh.c_str(), info.first_drive, info.last_drive,
                              static_cast<uint32_t>(pak_read_tag(path.c_str())),
                              info.dir_compressed_size != 0 ? 1 : 0);
    if (slot < 0) {
      (void)sys_force_delete(fresh.c_str());
      return paks_error(path, "compaction failed (" + fresh + " cannot be written); the archive is unchanged");
    }
    pak_unmount(slot);
    if (copy_real_file(path, copy, &problem) != 0 || paks_replace_with(copy, backup, &problem) != 0) {
      (void)sys_force_delete(fresh.c_str());
      return paks_error(path, "compaction failed (the backup: " + problem + "); the archive is unchanged");
    }
    if (paks_replace_with(fresh, path, &problem) != 0)
      return paks_error(path, "compaction failed: " + problem);
  } else if (pak_compact(path.c_str()) != 0) {
    return paks_error(path, "compaction failed; the archive is unchanged");
  }
  progress.done();
  int32_t slot = pak_mount(path.c_str(), SYS_READ);
  pak_unmount(slot);
  if (slot < 0) return paks_error(path, "the compacted archive does not mount; the old one is in " + backup);
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  int32_t new_size = sys_size(h);
  (void)sys_close(h);
  std::printf("%s: %d packed files, %d -> %d bytes (old archive kept as %s)\n", path.c_str(), live,
              old_size, new_size, backup.c_str());
  return PAKS_OK;
}

int paks_tag(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  Mount m;
  if (!m.open(path, SYS_READ)) return PAKS_FAILED;
  int64_t tag = -1;
  if (m.info().base_offset == 0) {
    tag = pak_read_tag(path.c_str());
  } else {
    // An appended archive: its header sits at the trailer's offset.
    FileHandle h = sys_open(path.c_str(), SYS_READ);
    uint8_t bytes[PAK_HEADER_SIZE];
    if (h != -1 && sys_seek(h, m.info().base_offset, 0) == m.info().base_offset &&
        sys_read(h, bytes, PAK_HEADER_SIZE) == PAK_HEADER_SIZE) {
      ArchiveHeader header{};
      pak_read_header(&header, bytes);
      tag = header.tag;
    }
    (void)sys_close(h);
  }
  if (tag < 0) return paks_error(path, "the header cannot be read");
  std::printf("%lld\n", static_cast<long long>(tag));
  return PAKS_OK;
}

int paks_append(const PaksArgs& a) {
  const std::string& exe = a.positional[0];
  const std::string& archive = a.positional[1];
  if (!pak_is_exe_name(exe.c_str()))
    return paks_error(exe, "the name must end in .exe (only such files are searched for an archive)");
  if (pak_is_exe_name(archive.c_str()))
    return paks_error(archive, "give a stand-alone archive, not an executable");
  int32_t records = 0;
  {
    Mount m;
    if (!m.open(archive, SYS_READ)) return PAKS_FAILED;
    records = m.info().record_count;
  }
  std::string problem;
  if (!paks_exists(exe)) return paks_error(exe, "no such file");
  int32_t table_at = 0;
  int32_t table_size = 0;
  const int signature = paks_signature_state(exe, &table_at, &table_size);
  if (signature == PAK_PE_SIGNED || signature == PAKS_SIGNED_INSIDE || signature == PAK_PE_BAD_TABLE)
    return paks_error(exe, "is signed; appending would break its signature (append to the unsigned "
                           "program, then sign the result)");
  {
    int32_t slot = pak_mount(exe.c_str(), SYS_READ);
    if (slot >= 0) {
      pak_unmount(slot);
      return paks_error(exe, "already carries an archive");
    }
  }
  // Built beside the executable and moved over it only once it mounts.
  std::string tmp = exe.substr(0, exe.size() - 4) + part_suffix + ".exe";
  if (paks_exists(tmp)) (void)sys_force_delete(tmp.c_str());
  if (copy_real_file(exe, tmp, &problem) != 0) return paks_error(exe, problem);
  bool ok = false;
  auto drop_tmp = on_scope_exit([&] {
    if (!ok) (void)sys_delete(tmp.c_str());
  });
  if (pak_append_to_exe(tmp.c_str(), archive.c_str()) != 0)
    return paks_error(exe, "the archive could not be appended");
  int32_t slot = pak_mount(tmp.c_str(), SYS_READ);
  PakSlotInfo info{};
  bool mounts = slot >= 0 && pak_slot_info(slot, &info) == 0 && info.record_count == records;
  pak_unmount(slot);
  if (!mounts) return paks_error(exe, "the result does not mount; left unchanged");
  paks_copy_mode(exe, tmp);
  ok = true;  // from here paks_replace_with decides what becomes of tmp
  return paks_replace_with(tmp, exe, &problem) == 0 ? PAKS_OK : paks_error(exe, problem);
}

namespace {

// Whether an executable carries a code signature and what osslsigncode
// makes of it; what is wrong goes to problem.
template <typename Problem>
void report_signature(const std::string& path, const std::string& ca, Problem& problem) {
  int32_t table_at = 0;
  int32_t table_size = 0;
  switch (paks_signature_state(path, &table_at, &table_size)) {
    case PAK_PE_SIGNED: {
      std::printf("%s: signed (certificate table of %d bytes)\n", path.c_str(), table_size);
      std::string verdict;
      if (paks_check_signature(path, ca, &verdict) == PAKS_SIGNATURE_FAILED) problem(verdict);
      else std::printf("%s: %s\n", path.c_str(), verdict.c_str());
      return;
    }
    case PAKS_SIGNED_INSIDE:
      problem("signed before the archive was appended: the signature does not cover it (sign the "
              "finished package instead)");
      return;
    case PAK_PE_BAD_TABLE:
      problem("its security directory names no certificate table inside the file");
      return;
    default:
      std::printf("%s: not signed\n", path.c_str());
  }
}

}  // namespace

int paks_verify(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  Mount m;
  if (!m.open(path, SYS_READ)) return PAKS_FAILED;
  const PakSlotInfo& info = m.info();
  const int64_t data_start = static_cast<int64_t>(info.base_offset) + PAK_HEADER_SIZE;
  const int64_t data_end = info.dir_offset;
  struct Span {
    int64_t from;
    int64_t to;
    int32_t record;
  };
  std::vector<Span> spans;
  int problems = 0;
  int32_t live = 0;
  auto problem = [&](const std::string& what) {
    paks_error(path, what);
    ++problems;
  };
  for (int32_t i = 0; i < info.record_count; ++i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (!r || r->data_offset == 0) continue;
    ++live;
    auto label = [&] { return "record " + std::to_string(i) + " " + printable_name(r->name); };
    int64_t from = info.base_offset + static_cast<int64_t>(r->data_offset);
    int64_t to = from + r->size;
    if (r->name[0] == '\0') problem("record " + std::to_string(i) + ": live record without a name");
    else if (r->name[1] == ':' && pak_slot_for_path(r->name) != m.slot())
      problem(label() + ": drive outside the archive's range " + drive_range(info) + "; unreachable");
    if (from < data_start)
      problem(label() + ": data offset " + format_u32(r->data_offset) + " lies in the header");
    else if (to > data_end)
      problem(label() + ": data " + format_u32(r->data_offset) + "+" + format_u32(r->size) +
              " runs past the data area, which ends at " +
              std::to_string(data_end - info.base_offset));
    else
      spans.push_back({from, to, i});
  }
  // Labels only for what is reported: building one per record would cost
  // more than the whole check.
  auto span_label = [&](const Span& span) {
    return "record " + std::to_string(span.record) + " " + printable_name(pak_record(m.slot(), span.record)->name);
  };
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
  for (size_t k = 1; k < spans.size(); ++k)
    if (spans[k].from < spans[k - 1].to) problem(span_label(spans[k]) + ": overlaps " + span_label(spans[k - 1]));
  if (paks_show_package_settings(path) != PAKS_OK) ++problems;
  if (pak_is_exe_name(path.c_str())) {
    const std::string* ca = a.value("--ca");
    report_signature(path, ca ? *ca : std::string(), problem);
  }
  if (problems > 0) {
    std::printf("%s: %d problem%s\n", path.c_str(), problems, problems == 1 ? "" : "s");
    return PAKS_FAILED;
  }
  std::printf("%s: ok, %d packed files, %d deleted records, directory %s\n", path.c_str(), live,
              info.record_count - live, info.dir_compressed_size != 0 ? "compressed" : "raw");
  return PAKS_OK;
}
