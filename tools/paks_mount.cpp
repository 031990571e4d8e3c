// paks: the mounted archive and its names, for every archive command: why
// an archive does not mount (the words for what pak_probe finds), names
// between the command line and the archive, and the space a failed write
// gives back. The archive's format stays in pak/; this file only words it.
#include "kit/sys.h"
#include "pak/pak.h"
#include "tools/paks.h"
#include "tools/paks_mount.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What a probe result means to a maker, after the system's own causes
// (missing, busy, denied) have had their say.
std::string probe_words(const std::string& path, const PakProbe& probe) {
  // An .exe without the magic bytes looks the same whether no archive was ever appended or the
  // appended one is damaged, so both cases get one message.
  if (pak_is_exe_name(path.c_str()) && probe.result == PAK_PROBE_NO_MAGIC)
    return "carries no archive, or its archive is damaged";
  switch (probe.result) {
    case PAK_PROBE_EMPTY: return "is empty, not an archive";
    case PAK_PROBE_NO_MAGIC:
      // The magic is shown as its raw bytes, over its full size.
      return "not an archive (no " + std::string(reinterpret_cast<const char*>(PAK_MAGIC), sizeof PAK_MAGIC) +
             " header)";
    case PAK_PROBE_SHORT_HEADER: return "truncated: shorter than an archive's header";
    case PAK_PROBE_TRUNCATED:
      // Both positions are measured from base_offset, so an archive behind an executable is
      // described by its own bytes. For example, base 1000, dir_end 5000 and archive_end 4200 read
      // "ends at byte 4000 but the file has 3200".
      return "truncated: its directory ends at byte " + std::to_string(probe.dir_end - probe.base_offset) +
             " but the file has " + std::to_string(probe.archive_end - probe.base_offset);
    case PAK_PROBE_NO_FILE: return "cannot be read: " + paks_cause("unreadable");
    default: return "the archive is damaged (its directory cannot be read)";
  }
}

}  // namespace

// After conversion by paks_show_name, control bytes below 0x20 and DEL become \xNN; a tab, for
// example, shows as "\x09". Bytes from 0x80 up are kept as they are, so multibyte text still
// prints.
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

int32_t default_drive(const PakSlotInfo& info) {
  // Scans from the first drive to the last, skipping '?' and '*'. When every drive in the range is
  // one of these, the first drive is returned anyway.
  for (int32_t d = info.first_drive; d <= info.last_drive; ++d)
    if (d != '?' && d != '*') return d;
  return info.first_drive;
}

std::string packed_name(const std::string& given, int32_t first_drive) {
  // A second character ':' counts as a drive prefix, and the name is kept as given. Otherwise
  // leading slashes and backslashes are dropped, so "/data\a.txt" on drive 'A' becomes
  // "A:\data\a.txt".
  if (given.size() >= 2 && given[1] == ':') return given;
  size_t skip = 0;
  while (skip < given.size() && (given[skip] == '\\' || given[skip] == '/')) ++skip;
  std::string out(1, static_cast<char>(first_drive));
  out += ":\\";
  out += given.substr(skip);
  return out;
}

// Causes are tried in this order: a folder, then opening for reading, then opening in the
// requested mode, and only then the archive's bytes. Each handle is closed at once, since these
// opens only test.
std::string mount_problem(const std::string& path, int32_t mode) {
  if (is_directory(path)) return "is a folder";
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  if (h == -1) {
    const int32_t cause = sys_last_error();
    if (cause == SYS_ERR_BUSY)
      return "another program is changing it (another paks?); try again when it is done";
    if (cause == SYS_ERR_NOT_FOUND) return "no such file";
    return "cannot be opened: " + paks_cause("unreadable");
  }
  (void)sys_close(h);
  if (mode != SYS_READ) {
    FileHandle w = sys_open(path.c_str(), mode);
    if (w == -1) {
      const int32_t cause = sys_last_error();
      if (cause == SYS_ERR_BUSY)
        return "another program is reading or changing it (another paks?); try again when it is done";
      if (cause == SYS_ERR_DENIED) return "is read-only (permission denied); nothing changed";
      return "cannot be opened for writing: " + paks_cause("unknown cause");
    }
    (void)sys_close(w);
  }
  PakProbe probe{};
  (void)pak_probe(path.c_str(), &probe);
  return probe_words(path, probe);
}

// known is set only when the file holds at least a whole header and all of it was read. An
// unopenable file gives known false and size 0, and give_space_back then does nothing.
ArchiveBefore archive_before(const std::string& path) {
  ArchiveBefore b;
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  if (h == -1) return b;
  b.size = sys_size(h);
  b.known = b.size >= PAK_HEADER_SIZE &&
            sys_read_at(h, b.header, PAK_HEADER_SIZE, 0) == PAK_HEADER_SIZE;
  (void)sys_close(h);
  return b;
}

// The file is truncated only when the header is byte-for-byte the earlier one and the file has
// grown. For example, 10000 bytes before and 14096 now with the same header are cut back to 10000.
void give_space_back(const std::string& path, const ArchiveBefore& before) {
  if (!before.known) return;
  FileHandle h = sys_open(path.c_str(), SYS_READWRITE);
  if (h == -1) return;
  uint8_t now[PAK_HEADER_SIZE] = {};
  if (sys_read_at(h, now, PAK_HEADER_SIZE, 0) == PAK_HEADER_SIZE &&
      std::memcmp(now, before.header, PAK_HEADER_SIZE) == 0 && sys_size(h) > before.size)
    (void)sys_truncate(h, before.size);
  (void)sys_close(h);
}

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

int not_reachable(const Mount& m, const std::string& name) {
  return paks_error(m.path(), printable_name(name.c_str()) + ": not on the archive's drives (" +
                                  drive_range(m.info()) + ")");
}

// A name that cannot be put into GBK is reported against the archive's path. A name that converts
// gets the archive's default drive through Mount::name.
int name_in_archive(const Mount& m, const std::string& given, std::string* out) {
  std::string converted;
  if (std::string why = paks_gbk_form(given, &converted); !why.empty()) return paks_error(m.path(), why);
  *out = m.name(converted);
  return PAKS_OK;
}
