// paks: the editing commands, create, rm, mv, compact and append (add is
// paks_add.cpp). Each changes an archive through the archive file system
// and its authoring calls, or builds the new file beside the old one and
// puts it in place in one step; real files go straight to the primitives
// of kit/sys.h, never through vf_, so a mounted archive's drive range can
// never capture a real path.
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_mount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// Parses a whole string as an unsigned 32-bit number. strtoull with base 0 reads decimal, a 0x
// prefix as hex and a leading 0 as octal, so "0x10" gives 16 and "4294967296" is refused as above
// the limit.
uint32_t parse_u32(const std::string& text, bool* ok) {
  *ok = false;
  // A leading sign is refused here because strtoull would accept "-1" and wrap it to a huge value
  // instead of failing.
  if (text.empty() || text[0] == '-' || text[0] == '+') return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno catches out-of-range input, and *end must be the terminator, so "12abc" is refused
  // rather than read as 12.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return 0;
  *ok = true;
  return static_cast<uint32_t>(v);
}

// --drives FIRST[-LAST]: each drive a single byte given as itself.
bool parse_drives(const std::string& text, int32_t* first, int32_t* last) {
  // A usable drive byte is above space and is none of the path separators ':', '\\' and '/'.
  // Comparing as unsigned char lets bytes above 0x7F through.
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
  // "Q" gives Q..Q and "X-Z" gives X..Z, while "Z-A" is refused because FIRST is above LAST.
  if (!usable(a) || !usable(b) || a > b) return false;
  *first = a;
  *last = b;
  return true;
}

}  // namespace

// The --drives, --tag and .exe checks all run before the file system is touched, and an existing
// file is never overwritten.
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
    // The cause is worked out before the delete, which then removes any file pak_create left
    // behind.
    const std::string why = paks_create_problem(path);
    (void)sys_delete(path.c_str());
    return paks_error(paks_local_path(path), why);
  }
  // pak_create leaves the new archive mounted in the returned slot; unmounting it releases the
  // file.
  pak_unmount(slot);
  return PAKS_OK;
}

// Works in two passes: it first gathers and checks every requested name, and only then deletes, so
// one bad name leaves the archive untouched.
int paks_rm(const PaksArgs& a) {
  Mount m;
  if (int r = m.mount(a.positional[0], SYS_READWRITE); r != PAKS_OK) return r;
  // Each name to delete once, whatever the case it was given in.
  auto less = [](const std::string& x, const std::string& y) {
    return pak_compare_names(x.c_str(), y.c_str()) < 0;
  };
  // The set orders by pak_compare_names, so names differing only in case count as one entry and
  // are deleted once.
  std::set<std::string, decltype(less)> names(less);
  int missing = 0;
  for (size_t i = 1; i < a.positional.size(); ++i) {
    std::string name;
    if (int r = name_in_archive(m, a.positional[i], &name); r != PAKS_OK) return r;
    if (!m.reaches(name)) return not_reachable(m, name);
    if (name.find_first_of("*?") != std::string::npos) {
      // A pattern: every live name it matches with the archive's wildcards.
      bool any = false;
      for (int32_t k = 0; k < m.records(); ++k) {
        const DirRecord* r = pak_record(m.slot(), k);
        // Only records with a nonzero data_offset count as live. The match reads at most
        // PAK_NAME_SIZE bytes of the stored name, and 0 means it matched.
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
    // Opening through vf_ serves only as an existence probe inside the mounted archive; the handle
    // is closed at once.
    FileHandle h = vf_open(name.c_str(), SYS_READ);
    if (h == -1) {
      paks_error(m.path(), printable_name(name.c_str()) + ": no such packed file");
      ++missing;
      continue;
    }
    (void)vf_close(h);
    names.insert(name);
  }
  // Once every name is confirmed, each one is deleted repeatedly until vf_delete fails. The count
  // is capped at records() per name, so the loop ends even if deletes keep succeeding.
  if (missing > 0) return PAKS_FAILED;
  // Older live records of the same name would surface again: remove them all.
  for (const std::string& name : names)
    for (int32_t n = m.records(); n > 0 && vf_delete(name.c_str()) == 0; --n) {
    }
  return m.flush();
}

int paks_mv(const PaksArgs& a) {
  Mount m;
  if (int r = m.mount(a.positional[0], SYS_READWRITE); r != PAKS_OK) return r;
  std::string from;
  std::string given;
  if (int r = name_in_archive(m, a.positional[1], &from); r != PAKS_OK) return r;
  if (std::string why = paks_gbk_form(a.positional[2], &given); !why.empty()) return paks_error(m.path(), why);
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
  // The rename only changes the file part, so the two folders must compare equal. A '/' in the
  // target is also refused.
  if (pak_compare_names(dir_part(from).c_str(), dir_part(to).c_str()) != 0 ||
      to.find('/') != std::string::npos)
    return paks_error(m.path(), printable_name(to.c_str()) + ": mv renames within a folder; " +
                                    printable_name(from.c_str()) + " is in " +
                                    printable_name(dir_part(from).c_str()));
  // When the names differ only in case, the clash check is skipped, because opening the target
  // would just find the source itself.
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
  // The target must survive pak_stored_name unchanged and stay shorter than PAK_NAME_SIZE, or it
  // could not be stored as given.
  if (pak_stored_name(to.c_str()) != to || to.size() >= static_cast<size_t>(PAK_NAME_SIZE))
    return paks_error(m.path(), printable_name(to.c_str()) + ": packed names hold at most 39 bytes");
  // vf_rename takes only the new file part; the folder stays the source's.
  if (vf_rename(from.c_str(), new_file.c_str()) != 0)
    return paks_error(m.path(), printable_name(from.c_str()) + ": cannot be renamed");
  return m.flush();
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
    // The mount is scoped so it is released before the file is measured and replaced. Only its
    // info and live-record count leave the scope.
    if (int r = m.mount(path, SYS_READ); r != PAKS_OK) return r;
    info = m.info();
    for (int32_t i = 0; i < info.record_count; ++i) {
      const DirRecord* r = pak_record(m.slot(), i);
      if (r && r->data_offset != 0) ++live;
    }
  }
  {
    // The size is read straight from the real file through sys_, as the old size for the final
    // report.
    FileHandle h = sys_open(path.c_str(), SYS_READ);
    old_size = sys_size(h);
    (void)sys_close(h);
  }
  std::string backup = paks_backup_path(path);
  // An archive that already has the backup's name would be its own backup, so it is refused.
  if (pak_compare_names(backup.c_str(), path.c_str()) == 0)
    return paks_error(path, "already has the backup extension .BAK; rename it first");

  // An older backup stays: it moves to the first free NAME.1.BAK, NAME.2.BAK,
  // ..., so NAME.BAK is always the archive as it was before this compact.
  std::string kept_older;
  if (paks_exists(backup)) {
    // The last four characters, the .BAK extension, are cut off, so X.BAK yields candidates
    // X.1.BAK through X.999.BAK.
    const std::string stem = backup.substr(0, backup.size() - 4);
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
  // With no live records, a fresh empty archive is built instead of calling pak_compact.
  if (live == 0) {
    // Nothing live: a fresh empty archive, which still mounts, built beside
    // the old one; the backup is a copy. Each takes its place in one step.
    std::string fresh = path + PART_SUFFIX;
    std::string copy = backup + PART_SUFFIX;
    std::string problem;
    (void)sys_force_delete(fresh.c_str());
    // The fresh archive keeps the old drive range and tag, and it compresses its directory if the
    // old directory was compressed.
    int32_t slot = pak_create(fresh.c_str(), info.first_drive, info.last_drive,
                              static_cast<uint32_t>(pak_read_tag(path.c_str())),
                              info.dir_compressed_size != 0 ? 1 : 0);
    if (slot < 0) {
      const std::string why = paks_create_problem(fresh);
      (void)sys_force_delete(fresh.c_str());
      return paks_error(path, "compaction failed (the new archive beside it " + why + "); the archive is unchanged");
    }
    pak_unmount(slot);
    // The backup is copied to a part file and put in place before the archive is touched. If
    // anything fails up to this point, only the fresh part file is removed.
    problem = paks_copy_file(path, copy, backup);
    if (problem.empty()) {
      problem = paks_replace_with(copy, backup);
      if (!problem.empty()) problem = backup + ": " + problem;
    }
    if (!problem.empty()) {
      (void)sys_force_delete(fresh.c_str());
      if (paks_interrupted()) return paks_stopped(path, "interrupted; the archive is unchanged");
      return paks_error(path, "compaction failed (the backup: " + problem + "); the archive is unchanged");
    }
    // The archive itself is replaced last, so a failure before this leaves the old one in place.
    if (problem = paks_replace_with(fresh, path); !problem.empty())
      return paks_error(path, "compaction failed: " + problem);
  } else if (pak_compact(path.c_str()) != 0) {
    return paks_error(path, "compaction failed; the archive is unchanged");
  }
  progress.done();
  // Mounting the result read-only checks that the compacted archive still opens; the slot is
  // released right away.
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

int paks_append(const PaksArgs& a) {
  const std::string& exe = a.positional[0];
  const std::string& archive = a.positional[1];
  if (!pak_is_exe_name(exe.c_str()))
    return paks_error(exe, "the name must end in .exe (only such files are searched for an archive)");
  if (pak_is_exe_name(archive.c_str()))
    return paks_error(archive, "give a stand-alone archive, not an executable");
  // The stand-alone archive's record count is kept so the appended result can be checked against
  // it.
  int32_t records = 0;
  {
    Mount m;
    if (int r = m.mount(archive, SYS_READ); r != PAKS_OK) return r;
    records = m.info().record_count;
  }
  std::string problem;
  if (!paks_exists(exe)) return paks_error(exe, "no such file");
  int32_t table_at = 0;
  int32_t table_size = 0;
  const int signature = paks_signature_state(exe, &table_at, &table_size);
  // Each of these three signature states refuses the append, because adding bytes would invalidate
  // the signature.
  if (signature == PAK_PE_SIGNED || signature == PAKS_SIGNED_INSIDE || signature == PAK_PE_BAD_TABLE)
    return paks_error(exe, "is signed; appending would break its signature (append to the unsigned "
                           "program, then sign the result)");
  {
    // If the executable already mounts as an archive, it already carries one.
    int32_t slot = pak_mount(exe.c_str(), SYS_READ);
    if (slot >= 0) {
      pak_unmount(slot);
      return paks_error(exe, "already carries an archive");
    }
  }
  // Built beside the executable and moved over it only once it mounts.
  std::string tmp = exe.substr(0, exe.size() - 4) + PART_SUFFIX + ".exe";
  if (paks_exists(tmp)) (void)sys_force_delete(tmp.c_str());
  if (problem = paks_copy_file(exe, tmp, exe); !problem.empty()) {
    if (paks_interrupted()) return paks_stopped(exe, "interrupted; left unchanged");
    return paks_error(exe, problem);
  }
  bool ok = false;
  // Every early return below deletes the partial copy until ok is set.
  auto drop_tmp = on_scope_exit([&] {
    if (!ok) (void)sys_delete(tmp.c_str());
  });
  if (pak_append_to_exe(tmp.c_str(), archive.c_str()) != 0)
    return paks_error(exe, "the archive could not be appended");
  int32_t slot = pak_mount(tmp.c_str(), SYS_READ);
  PakSlotInfo info{};
  // The result counts as good only if it mounts, reports its info, and shows the same number of
  // records as the stand-alone archive.
  bool mounts = slot >= 0 && pak_slot_info(slot, &info) == 0 && info.record_count == records;
  pak_unmount(slot);
  if (!mounts) return paks_error(exe, "the result does not mount; left unchanged");
  // The original's mode is copied onto tmp before tmp replaces it.
  paks_copy_mode(exe, tmp);
  ok = true;  // from here paks_replace_with decides what becomes of tmp
  problem = paks_replace_with(tmp, exe);
  return problem.empty() ? PAKS_OK : paks_error(exe, problem);
}

