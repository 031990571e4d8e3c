// paks: the archive commands but add (paks_add.cpp) and extract
// (paks_extract.cpp). Every archive is read and changed through the
// archive file system (mount, lookups, vf_ handles, authoring calls); real
// files go straight to the primitives of kit/sys.h, never through vf_, so a
// mounted archive's drive range can never capture a real path.
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::string format_u32(uint32_t v) { return std::to_string(v); }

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
  // The write and the flush come first; the close is on the left of && so it runs even when they
  // failed, and every handle opened here is closed before any delete.
  bool ok = write_all(out, data.data(), n) == 0 && sys_flush(out) == 0;
  ok = sys_close(out) == 0 && ok;
  // Any failure after the create removes the half-written copy, so a caller that gets -1 never
  // finds a partial file at to.
  if (!ok) {
    (void)sys_delete(to.c_str());
    *problem = to + ": write failed";
    return -1;
  }
  return 0;
}

uint32_t parse_u32(const std::string& text, bool* ok) {
  *ok = false;
  // A sign is refused before strtoull sees it: strtoull would accept "-1" and turn it into the
  // largest value instead of failing.
  if (text.empty() || text[0] == '-' || text[0] == '+') return 0;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes decimal, 0x-prefixed hex and 0-prefixed octal, so "0x10" and "16" both give 16,
  // while "010" gives 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno catches a value past unsigned long long, *end catches trailing text such as "12abc", and
  // the bound keeps the result in 32 bits: "4294967296" is refused.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return 0;
  *ok = true;
  return static_cast<uint32_t>(v);
}

// --drives FIRST[-LAST]: each drive a single byte given as itself.
bool parse_drives(const std::string& text, int32_t* first, int32_t* last) {
  // A drive is the byte before ':' in a packed name, so a control byte, a space, ':' or a
  // separator would make the name ambiguous; bytes above 0x7F pass because the comparison is
  // unsigned.
  auto usable = [](unsigned char c) { return c > 0x20 && c != ':' && c != '\\' && c != '/'; };
  unsigned char a = 0;
  unsigned char b = 0;
  // Only "X" (one drive) or "X-Y" are accepted: "AZ" has size 2 and "A--Z" size 4, so both are
  // refused.
  if (text.size() == 1) {
    a = b = static_cast<unsigned char>(text[0]);
  } else if (text.size() == 3 && text[1] == '-') {
    a = static_cast<unsigned char>(text[0]);
    b = static_cast<unsigned char>(text[2]);
  } else {
    return false;
  }
  // The bounds compare as bytes, so "A-Z" gives 65 to 90 while "Z-A" is refused.
  if (!usable(a) || !usable(b) || a > b) return false;
  *first = a;
  *last = b;
  return true;
}

}  // namespace

std::string printable_name(const char* name) {
  std::string shown = paks_show_name(name);
  // Applied after paks_show_name, so control bytes and DEL (0x7F) in the shown form become \xNN
  // text: a tab byte shows as "\x09" and cannot break the tab-separated lines of list.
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
  // '?' and '*' are skipped because names holding them are taken for patterns; for a range of
  // 'A'-'Z' the result is 'A'.
  for (int32_t d = info.first_drive; d <= info.last_drive; ++d)
    if (d != '?' && d != '*') return d;
  // When every drive in the range is '?' or '*', the first drive is still returned.
  return info.first_drive;
}

std::string packed_name(const std::string& given, int32_t first_drive) {
  // A name already carrying a drive (a ':' as its second byte) is kept as given, whatever the
  // drive.
  if (given.size() >= 2 && given[1] == ':') return given;
  size_t skip = 0;
  while (skip < given.size() && (given[skip] == '\\' || given[skip] == '/')) ++skip;
  std::string out(1, static_cast<char>(first_drive));
  out += ":\\";
  out += given.substr(skip);
  return out;
}

// Finds out why an archive would not mount by looking at the file itself: busy, missing,
// unreadable or read-only first, then the kind of file, the header and the directory's extent; it
// returns a message, never an empty string.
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
  // The guard covers the early returns between the open and the explicit close a few lines below.
  auto close_h = on_scope_exit([&] { (void)sys_close(h); });
  const int32_t size = sys_size(h);
  uint8_t header[PAK_HEADER_SIZE] = {};
  const int32_t got = sys_read_at(h, header, PAK_HEADER_SIZE, 0);
  (void)sys_close(h);
  // The handle is already closed above, so the guard is released to keep it from closing it a
  // second time.
  close_h.release();
  // A mode other than read is tried with a real open, so a read-only or locked file is reported
  // before header problems; the handle is closed at once.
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
  // An .exe name is reported before the header checks: an executable's own header sits at byte 0,
  // so those checks would say nothing about the archive it carries.
  if (pak_is_exe_name(path.c_str())) return "carries no archive, or its archive is damaged";
  if (size == 0) return "is empty, not an archive";
  if (got < 4 || std::memcmp(header, "PAKS", 4) != 0) return "not an archive (no PAKS header)";
  if (got < PAK_HEADER_SIZE) return "truncated: shorter than an archive's header";
  ArchiveHeader hd{};
  pak_read_header(&hd, header);
  // A raw directory takes 64 bytes per record, a compressed one its compressed size: with
  // dir_offset 1000 and 10 raw records it ends at 1640, so a 1500-byte file is reported truncated.
  const int64_t dir_bytes = hd.dir_compressed_size != 0 ? static_cast<int64_t>(hd.dir_compressed_size)
                                                        : static_cast<int64_t>(hd.record_count) * 64;
  if (static_cast<int64_t>(hd.dir_offset) + dir_bytes > size)
    return "truncated: its directory ends at byte " + std::to_string(hd.dir_offset + dir_bytes) +
           " but the file has " + std::to_string(size);
  // Reached when size, header and directory extent all look sound, so only the directory's
  // contents can be at fault.
  return "the archive is damaged (its directory cannot be read)";
}

// Snapshot of the archive's size and header bytes before an add; known is true only when a full
// header could be read, and give_space_back uses nothing without it.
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

// Trims the bytes a failed add appended, but only when the header still matches the snapshot: a
// header that changed means a directory was written pointing past the old end, so the file is
// kept. Example: snapshot 5000 bytes, now 7000 with the same header, truncated back to 5000.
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
  // Shown as 'C' for a single drive, or as 'A'-'Z' for a range.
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

bool archive_name(const Mount& m, const std::string& given, std::string* out) {
  // paks_to_archive gives the GBK form, or the part with no GBK form in bad; m.name then turns the
  // converted text into the packed name that is looked up.
  std::string converted;
  std::string bad;
  if (!paks_to_archive(given, &converted, &bad)) {
    paks_error(m.path(), given + ": '" + bad + "' has no GBK form, so no packed name holds it");
    return false;
  }
  *out = m.name(converted);
  return true;
}

// ---- commands ---------------------------------------------------------------------

int paks_create(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  const std::string* drives = a.value("--drives");
  if (!drives) return paks_usage_error("create", "--drives is required");
  int32_t first = 0;
  int32_t last = 0;
  // Malformed drives are a usage error, so the usage text is shown along with the message.
  if (!parse_drives(*drives, &first, &last))
    return paks_usage_error("create", "--drives wants FIRST or FIRST-LAST (single characters, "
                                      "FIRST not above LAST), not '" + *drives + "'");
  uint32_t tag = 0;
  if (const std::string* t = a.value("--tag")) {
    bool ok = false;
    tag = parse_u32(*t, &ok);
    if (!ok) return paks_usage_error("create", "--tag wants a number from 0 to 4294967295");
  }
  // Refused before anything exists on disk, because an .exe name makes the archive be looked for
  // at the end of an executable.
  if (pak_is_exe_name(path.c_str()))
    return paks_error(path, "a name ending in .exe is read as an executable carrying an archive; "
                            "create a stand-alone archive and use paks append");
  // An existing file is never replaced; the check comes before pak_create, so the delete below
  // only removes what that call left.
  if (paks_exists(path)) return paks_error(path, "already exists; not replaced");
  // pak_create returns a mounted slot, which is unmounted at once: create only writes the empty
  // archive.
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
      // Each byte gets a sort key: the end of a name 0, '\' 1, other bytes their value plus 1 with
      // a-z folded to A-Z. So "DATA\X" sorts before "DATA.TXT" ('\' key 1 against '.' key 47), and
      // a folder's files follow the folder straight away.
      if (c == '\\') return 1;
      if (b >= 'a' && b <= 'z') return b - 'a' + 'A' + 1;
      return b == 0 ? 0 : b + 1;
    };
    const int kx = key(*x);
    const int ky = key(*y);
    if (kx != ky) return kx < ky;
    // Both names ended with equal keys, so they differ at most in case and neither is less;
    // stable_sort then keeps their directory order.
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
    // A data_offset of 0 marks a deleted record, so only live records are listed.
    if (r && r->data_offset != 0) entries.push_back({r->name, r->size});
  }
  // Equal names keep directory order, so the last of a run is the newest.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return tree_less(x.name, y.name); });
  std::string out;
  std::vector<std::string> open_folders;  // the folders of the line before
  for (size_t k = 0; k < entries.size(); ++k) {
    // Of a run of names equal without regard to case, only the last (the newest, thanks to the
    // stable sort) is printed.
    if (k + 1 < entries.size() && pak_compare_names(entries[k].name, entries[k + 1].name) == 0) continue;
    std::vector<std::string> parts;
    const char* name = entries[k].name;
    // The name is split at each '\', the drive prefix being the first part, so "C:\DATA\A.TXT"
    // gives "C:", "DATA", "A.TXT".
    for (const char* at = name;; ++at) {
      if (*at == '\\' || *at == '\0') {
        parts.emplace_back(name, static_cast<size_t>(at - name));
        if (*at == '\0') break;
        name = at + 1;
      }
    }
    // Counts the leading folders this name shares with the line before; the last part is a file,
    // so it never counts.
    size_t same = 0;
    while (same < open_folders.size() && same + 1 < parts.size() &&
           pak_compare_names(open_folders[same].c_str(), parts[same].c_str()) == 0)
      ++same;
    open_folders.resize(same);
    // Opens only the folders not open yet, each at two spaces per level. Example: after
    // "C:\DATA\A.TXT" has printed "C:\", "  DATA\" and "    A.TXT", "C:\DATA\B.TXT" adds just "
    // B.TXT".
    for (size_t d = same; d + 1 < parts.size(); ++d) {
      out.append(2 * d, ' ');
      out += printable_name(parts[d].c_str()) + "\\\n";
      open_folders.push_back(parts[d]);
    }
    out.append(2 * (parts.size() - 1), ' ');
    out += printable_name(parts.back().c_str()) + '\t' + format_u32(entries[k].size) + '\n';
    // Output goes out in pieces of about 64 KiB, so a huge archive does not pile up its whole
    // listing in memory.
    if (out.size() > 65536) {
      (void)paks_print(out);
      out.clear();
    }
  }
  (void)paks_print(out);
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
    // A record that cannot be read ends the listing rather than printing a gap.
    if (!r) break;
    bool deleted = r->data_offset == 0;
    if (deleted && !all) continue;
    // One line per record: size, data offset, then the name or "-" and "deleted", all separated by
    // tabs.
    out += format_u32(r->size) + '\t' + format_u32(r->data_offset) + '\t';
    out += deleted ? std::string("-\tdeleted") : printable_name(r->name);
    out += '\n';
    if (out.size() > 65536) {
      (void)paks_print(out);
      out.clear();
    }
  }
  (void)paks_print(out);
  // After the records come the package deltas and the package settings; a failure in either fails
  // the command.
  if (paks_show_package_deltas(m.path()) != PAKS_OK) return PAKS_FAILED;
  return paks_show_package_settings(m.path());
}

int paks_cat(const PaksArgs& a) {
  Mount m;
  if (!m.open(a.positional[0], SYS_READ)) return PAKS_FAILED;
  std::string name;
  if (!archive_name(m, a.positional[1], &name)) return PAKS_FAILED;
  // Reachability is checked first, so a name on another drive is reported as such, not as a
  // missing file.
  if (!m.reaches(name)) return not_reachable(m, name);
  FileHandle h = vf_open(name.c_str(), SYS_READ);
  if (h == -1) return paks_error(m.path(), printable_name(name.c_str()) + ": no such packed file");
  auto close_h = on_scope_exit([&] { (void)vf_close(h); });
  int32_t size = vf_size(h);
  std::vector<uint8_t> buf(COPY_CHUNK);
  int32_t done = 0;
  // Copied in COPY_CHUNK pieces until vf_size bytes have been written; a read that returns 0 or
  // less before then is reported as short.
  while (done < size) {
    int32_t n = vf_read(h, buf.data(), std::min(size - done, COPY_CHUNK));
    if (n <= 0) return paks_error(m.path(), printable_name(name.c_str()) + ": short read");
    if (paks_write_stdout(buf.data(), static_cast<size_t>(n)) != 0)
      return paks_error("standard output", "write failed");
    done += n;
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
  // The set compares names without regard to case, so "a.txt" and "A.TXT" given together are
  // deleted once.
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
        // pak_wildcard_match returns 0 on a match; only live records are matched, so a pattern
        // matching only deleted records counts as missing.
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
    // A plain name is only opened and closed here, to prove it exists; nothing is deleted until
    // every name has been checked.
    FileHandle h = vf_open(name.c_str(), SYS_READ);
    if (h == -1) {
      paks_error(m.path(), printable_name(name.c_str()) + ": no such packed file");
      ++missing;
      continue;
    }
    (void)vf_close(h);
    names.insert(name);
  }
  // Any name that is missing or matches nothing stops the command before a single delete, so the
  // archive is left as it was.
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
  // The folders compare without regard to case; vf_rename below takes only the new file part, so a
  // move between folders is refused here.
  if (pak_compare_names(dir_part(from).c_str(), dir_part(to).c_str()) != 0 ||
      to.find('/') != std::string::npos)
    return paks_error(m.path(), printable_name(to.c_str()) + ": mv renames within a folder; " +
                                    printable_name(from.c_str()) + " is in " +
                                    printable_name(dir_part(from).c_str()));
  // A rename that changes only case would find the file itself under the new name, so the
  // existence check is skipped for it.
  bool case_only = pak_compare_names(from.c_str(), to.c_str()) == 0;
  if (!case_only) {
    FileHandle other = vf_open(to.c_str(), SYS_READ);
    if (other != -1) {
      (void)vf_close(other);
      return paks_error(m.path(), printable_name(to.c_str()) + ": a packed file of that name exists");
    }
  }
  if (std::string why = paks_name_refusal(to); !why.empty())
    return paks_error(m.path(), printable_name(to.c_str()) + ": refused: " + why +
                                    " (extract could not write it back)");
  // The new name must be its own stored form and stay below PAK_NAME_SIZE bytes, the same bound
  // add applies.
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
    // The mount is scoped so the archive is unmounted before it is compacted or replaced; info
    // keeps its drives and directory form for later.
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
  // Equal without regard to case means the archive already has the backup's name, so writing the
  // backup would overwrite it.
  if (pak_compare_names(backup.c_str(), path.c_str()) == 0)
    return paks_error(path, "already has the backup extension .BAK; rename it first");

  // An older backup stays: it moves to the first free NAME.1.BAK, NAME.2.BAK,
  // ..., so NAME.BAK is always the archive as it was before this compact.
  std::string kept_older;
  if (paks_exists(backup)) {
    const std::string stem = backup.substr(0, backup.size() - 4);
    // Tries NAME.1.BAK up to NAME.999.BAK; stem drops the four characters of ".BAK".
    for (int n = 1; n < 1000 && kept_older.empty(); ++n) {
      std::string older = stem + "." + std::to_string(n) + ".BAK";
      if (!paks_exists(older)) kept_older = older;
    }
    if (kept_older.empty())
      return paks_error(paks_local_path(backup), "999 older backups are kept beside it; remove some first");
    if (sys_move(backup.c_str(), kept_older.c_str()) != 0)
      return paks_error(paks_local_path(backup), "the older backup cannot be kept as " +
                                                     paks_local_path(file_part(kept_older)) + ": " +
                                                     paks_cause("cannot be renamed") + "; the archive is unchanged");
  }
  PaksProgress progress("compacting " + path, 0);
  if (live == 0) {
    // Nothing live: a fresh empty archive, which still mounts, built beside
    // the old one; the backup is a copy. Each takes its place in one step.
    std::string fresh = path + PART_SUFFIX;
    std::string copy = backup + PART_SUFFIX;
    std::string problem;
    (void)sys_force_delete(fresh.c_str());
    // The fresh archive keeps the old one's drive range, tag and directory compression, so only
    // its contents change.
    int32_t slot = pak_create(fresh.c_str(), info.first_drive, info.last_drive,
                              static_cast<uint32_t>(pak_read_tag(path.c_str())),
                              info.dir_compressed_size != 0 ? 1 : 0);
    if (slot < 0) {
      (void)sys_force_delete(fresh.c_str());
      return paks_error(path, "compaction failed (" + fresh + " cannot be written); the archive is unchanged");
    }
    pak_unmount(slot);
    // The backup is written and put in place before the archive is touched; on failure the fresh
    // file is removed and the archive stays.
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
  // The result is mounted once to prove it can be read; the slot is only needed for that check.
  int32_t slot = pak_mount(path.c_str(), SYS_READ);
  pak_unmount(slot);
  if (slot < 0) return paks_error(path, "the compacted archive does not mount; the old one is in " + backup);
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  int32_t new_size = sys_size(h);
  (void)sys_close(h);
  std::printf("%s: %d packed files, %d -> %d bytes (old archive kept as %s%s)\n", path.c_str(), live,
              old_size, new_size, backup.c_str(),
              kept_older.empty() ? "" : ("; the older backup as " + kept_older).c_str());
  return PAKS_OK;
}

int paks_tag(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  Mount m;
  if (!m.open(path, SYS_READ)) return PAKS_FAILED;
  int64_t tag = -1;
  // A base_offset of 0 means a stand-alone archive whose header starts at byte 0.
  if (m.info().base_offset == 0) {
    tag = pak_read_tag(path.c_str());
  } else {
    // An appended archive: its header sits at the trailer's offset.
    FileHandle h = sys_open(path.c_str(), SYS_READ);
    uint8_t bytes[PAK_HEADER_SIZE];
    // The header is read at base_offset; tag stays -1 when the seek or the read falls short, and
    // the 64-bit tag leaves room for every 32-bit value besides -1.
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
    // The record count is kept so the appended result can be checked against it.
    records = m.info().record_count;
  }
  std::string problem;
  if (!paks_exists(exe)) return paks_error(exe, "no such file");
  int32_t table_at = 0;
  int32_t table_size = 0;
  const int signature = paks_signature_state(exe, &table_at, &table_size);
  // Each of these three states is refused: adding bytes to a signed executable would break its
  // signature.
  if (signature == PAK_PE_SIGNED || signature == PAKS_SIGNED_INSIDE || signature == PAK_PE_BAD_TABLE)
    return paks_error(exe, "is signed; appending would break its signature (append to the unsigned "
                           "program, then sign the result)");
  {
    // A mount that succeeds means the executable already carries an archive.
    int32_t slot = pak_mount(exe.c_str(), SYS_READ);
    if (slot >= 0) {
      pak_unmount(slot);
      return paks_error(exe, "already carries an archive");
    }
  }
  // Built beside the executable and moved over it only once it mounts.
  std::string tmp = exe.substr(0, exe.size() - 4) + PART_SUFFIX + ".exe";
  if (paks_exists(tmp)) (void)sys_force_delete(tmp.c_str());
  if (copy_real_file(exe, tmp, &problem) != 0) return paks_error(exe, problem);
  bool ok = false;
  // Until ok is set, every return deletes the temporary copy, so a failed append leaves only the
  // original executable.
  auto drop_tmp = on_scope_exit([&] {
    if (!ok) (void)sys_delete(tmp.c_str());
  });
  if (pak_append_to_exe(tmp.c_str(), archive.c_str()) != 0)
    return paks_error(exe, "the archive could not be appended");
  int32_t slot = pak_mount(tmp.c_str(), SYS_READ);
  PakSlotInfo info{};
  // The result must mount and show exactly the record count read from the stand-alone archive.
  bool mounts = slot >= 0 && pak_slot_info(slot, &info) == 0 && info.record_count == records;
  pak_unmount(slot);
  if (!mounts) return paks_error(exe, "the result does not mount; left unchanged");
  // The executable's mode is copied onto the new file before it replaces the old one.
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
    // Only a signature paks_check_signature reports as failed becomes a problem; any other verdict
    // is printed.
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
  // The data area runs from just past the header to the directory, both counted from base_offset,
  // so an appended archive is checked in file positions.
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
    else if (std::string why = paks_name_refusal(r->name); !why.empty())
      problem(label() + ": extract would refuse the name: " + why);
    else if (r->name[1] == ':' && pak_slot_for_path(r->name) != m.slot())
      problem(label() + ": drive outside the archive's range " + drive_range(info) + "; unreachable");
    // The offset checks run whether or not the name was refused, so a single record can count as
    // two problems.
    if (from < data_start)
      problem(label() + ": data offset " + format_u32(r->data_offset) + " lies in the header");
    else if (to > data_end)
      problem(label() + ": data " + format_u32(r->data_offset) + "+" + format_u32(r->size) +
              " runs past the data area, which ends at " +
              std::to_string(data_end - info.base_offset));
    else if (to > from)  // an empty file takes no bytes, so it overlaps nothing
      spans.push_back({from, to, i});
  }
  // Labels only for what is reported: building one per record would cost
  // more than the whole check.
  auto span_label = [&](const Span& span) {
    return "record " + std::to_string(span.record) + " " + printable_name(pak_record(m.slot(), span.record)->name);
  };
  // Sorted by start; each span is then compared with the span seen so far that reaches furthest.
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
  // Each span against the one reaching furthest before it, so a long span
  // that covers several later ones is seen for each of them.
  size_t furthest = 0;
  for (size_t k = 1; k < spans.size(); ++k) {
    // Example: [10,100), [20,30), [40,50) are reported as two overlaps, both with the first span,
    // because it stays furthest: 30 and 50 never pass 100.
    if (spans[k].from < spans[furthest].to)
      problem(span_label(spans[k]) + ": overlaps " + span_label(spans[furthest]));
    if (spans[k].to > spans[furthest].to) furthest = k;
  }
  // The package settings, the package check and, for an executable, the signature all add to the
  // same count as the record problems.
  if (paks_show_package_settings(path) != PAKS_OK) ++problems;
  problems += paks_check_package(path, a);
  if (pak_is_exe_name(path.c_str())) {
    const std::string* ca = a.value("--ca");
    report_signature(path, ca ? *ca : std::string(), problem);
  }
  if (problems > 0) {
    std::printf("%s: %d problem%s\n", path.c_str(), problems, problems == 1 ? "" : "s");
    return PAKS_FAILED;
  }
  // Deleted records are all the records that are not live.
  std::printf("%s: ok, %d packed files, %d deleted records, directory %s\n", path.c_str(), live,
              info.record_count - live, info.dir_compressed_size != 0 ? "compressed" : "raw");
  return PAKS_OK;
}
