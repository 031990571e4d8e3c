// Making and maintaining archives: create, tag, write-back on demand,
// delete and rename through the unified paths, the backup move, appending to
// an executable and compaction; contracts in pak/pak.h and pak/vf.h. Builds
// on the archive table and the packed-file entries (pak_internal.h) and the
// primitives of kit/sys.h.
#include "pak/pak_internal.h"

#include "kit/scope.h"

#include <cstring>

namespace {

constexpr int32_t BACKUP_PATH_SIZE = 128;  // the backup path with its NUL
constexpr int32_t BACKUP_NAME_SIZE = 32;   // the backup's file name with its NUL
constexpr char BACKUP_EXT[] = ".BAK";
// Temporary files of compaction beside the archive: the new archive and the
// copy that becomes the backup.
constexpr char FRESH_EXT[] = ".~PK";
constexpr char COPY_EXT[] = ".~BK";


bool same_name_ignoring_case(const char* a, const char* b) {
  return pak_compare_names(a, b) == 0;
}

// A file name that a rename may give: not empty, no folder part, no
// wildcard (a packed name with one could not be looked up as itself, and
// Windows refuses it for real files).
bool plain_file_name(const char* name, int32_t len) {
  if (len <= 0) return false;
  for (int32_t i = 0; i < len; ++i) {
    const char c = name[i];
    if (path_is_separator(c) || c == '*' || c == '?') return false;
  }
  return true;
}

// The backup path of path with ext (the extension replaced inside the file
// part only) into backup, and its file name into name. 0, or -1 when either
// does not fit its buffer, ext would add a folder, or the backup would be
// the file itself.
int32_t backup_names(const char* path, const char* ext, char* backup, char* name) {
  const int32_t len = pak_bounded_length(path, BACKUP_PATH_SIZE);
  const int32_t ext_len = pak_bounded_length(ext, BACKUP_NAME_SIZE);
  if (len <= 0 || ext_len < 0) return -1;
  for (int32_t i = 0; i < ext_len; ++i)
    if (path_is_separator(ext[i])) return -1;
  std::memcpy(backup, path, static_cast<size_t>(len) + 1);
  // Only the file part's own dot counts: "C:\my.dir\data" becomes
  // "C:\my.dir\data.BAK", never "C:\my.BAK".
  const int32_t start = path_file_offset(backup);
  if (start >= len) return -1;
  if (path_replace_extension(backup + start, BACKUP_PATH_SIZE - start, ext) != 0) return -1;
  const int32_t name_len = pak_bounded_length(backup + start, BACKUP_NAME_SIZE);
  if (name_len <= 0) return -1;
  std::memcpy(name, backup + start, static_cast<size_t>(name_len) + 1);
  // Deleting "the older backup" would delete the file itself.
  if (same_name_ignoring_case(backup, path)) return -1;
  return 0;
}

// Copies len bytes from src (positioned) to dst (positioned) through buf.
bool copy_bytes(FileHandle src, FileHandle dst, int64_t len, uint8_t* buf) {
  while (len > 0) {
    const int32_t chunk = static_cast<int32_t>(len < PAK_COPY_BUFFER_SIZE ? len : PAK_COPY_BUFFER_SIZE);
    if (!pak_read_exact(src, buf, chunk) || !pak_write_exact(dst, buf, chunk)) return false;
    len -= chunk;
  }
  return true;
}

// Copies the whole file src (from its first byte, positioned reads) to dst
// (positioned at 0). true when every byte was copied.
bool copy_whole(FileHandle src, FileHandle dst) {
  const int32_t size = sys_size(src);
  if (size < 0) return false;
  auto* buf = static_cast<uint8_t*>(sys_alloc(PAK_COPY_BUFFER_SIZE));
  if (!buf) return false;
  auto free_buf = on_scope_exit([&] { sys_free(buf); });
  for (int32_t done = 0; done < size;) {
    const int32_t chunk = size - done < PAK_COPY_BUFFER_SIZE ? size - done : PAK_COPY_BUFFER_SIZE;
    if (sys_read_at(src, buf, chunk, done) != chunk || !pak_write_exact(dst, buf, chunk)) return false;
    done += chunk;
  }
  return true;
}

// Writes the compacted archive of the mounted slot into out: the
// header h with the live records' data back to back from offset 24, then
// their directory in the backup's form. 0, or -1.
int32_t write_compacted(FileHandle out, int32_t slot, const ArchiveHeader& h) {
  const ArchiveSlot* s = pak_slot(slot);
  if (!s) return -1;
  auto* buf = static_cast<uint8_t*>(sys_alloc(PAK_COPY_BUFFER_SIZE));
  if (!buf) return -1;
  auto free_buf = on_scope_exit([&] { sys_free(buf); });
  // record_count records fit in memory: the mount sized the same bytes.
  auto* dir = static_cast<DirRecord*>(sys_alloc(s->record_count * PAK_RECORD_SIZE));
  if (!dir) return -1;
  auto free_dir = on_scope_exit([&] { sys_free(dir); });

  uint8_t head[PAK_HEADER_SIZE];
  pak_write_header(head, &h);
  if (!pak_seek_exact(out, 0) || !pak_write_exact(out, head, PAK_HEADER_SIZE)) return -1;

  int64_t pos = PAK_HEADER_SIZE;
  int32_t live = 0;
  for (int32_t i = 0; i < s->record_count; ++i) {
    const DirRecord& r = s->directory[i];
    if (r.data_offset == 0) continue;
    const int64_t size = r.size;
    const int64_t from = static_cast<int64_t>(s->base_offset) + r.data_offset;
    // A record pointing into the header or past 2^31-1 is damage, not data.
    if (r.data_offset < static_cast<uint32_t>(PAK_HEADER_SIZE) || from + size > INT32_MAX ||
        pos + size > INT32_MAX)
      return -1;
    dir[live] = r;
    dir[live].data_offset = static_cast<uint32_t>(pos);
    ++live;
    if (!pak_seek_exact(s->file, from) || !copy_bytes(s->file, out, size, buf)) return -1;
    pos += size;
  }

  const bool compressed = h.dir_compressed_size != 0;
  uint8_t* stored = nullptr;
  int32_t stored_len = 0;
  // A compressed directory that cannot be built fails here; it never turns
  // into a raw one of length 0.
  if (pak_store_directory(dir, live, compressed ? 1 : 0, &stored, &stored_len) != 0) return -1;
  auto free_stored = on_scope_exit([&] { sys_free(stored); });
  if (pos + stored_len > INT32_MAX) return -1;
  if (!pak_write_exact(out, stored, stored_len)) return -1;

  ArchiveHeader nh = h;
  nh.record_count = static_cast<uint32_t>(live);
  nh.dir_offset = static_cast<uint32_t>(pos);
  nh.dir_compressed_size = compressed ? static_cast<uint32_t>(stored_len) : 0;
  pak_write_header(head, &nh);
  if (!pak_seek_exact(out, 0) || !pak_write_exact(out, head, PAK_HEADER_SIZE)) return -1;
  return 0;
}

}  // namespace

int32_t pak_create(const char* path, int32_t first_drive, int32_t last_drive, uint32_t tag,
                   int32_t compressed) {
  if (first_drive < 0 || first_drive > 255 || last_drive < 0 || last_drive > 255) return -1;
  // Refused before the file is emptied: an ".exe" archive could never be
  // mounted for writing, and without a free slot the new archive could not be
  // mounted at all.
  if (pak_is_exe_name(path) || pak_slot_limit() >= PAK_MAX_ARCHIVES) return -1;

  auto* area = static_cast<uint8_t*>(sys_alloc(PAK_EMPTY_DIR_SIZE));
  if (!area) return -1;
  auto free_area = on_scope_exit([&] { sys_free(area); });
  const int32_t area_len = pak_empty_directory(area, compressed);
  if (area_len <= 0) return -1;

  ArchiveHeader h = {};
  h.record_count = 0;
  h.dir_offset = PAK_HEADER_SIZE;
  h.first_drive = static_cast<uint8_t>(first_drive);
  h.last_drive = static_cast<uint8_t>(last_drive);
  h.tag = tag;
  h.dir_compressed_size = compressed ? static_cast<uint32_t>(PAK_EMPTY_DIR_SIZE) : 0;
  uint8_t head[PAK_HEADER_SIZE];
  pak_write_header(head, &h);

  const FileHandle f = sys_create(path, 0);
  if (f == -1) return -1;
  const bool written = pak_write_exact(f, head, PAK_HEADER_SIZE) &&
                       pak_write_exact(f, area, area_len) && sys_flush(f) == 0;
  const bool closed = sys_close(f) == 0;
  if (!written || !closed) {
    (void)sys_delete(path);  // a half-written archive would not mount anyway
    return -1;
  }
  return pak_mount(path, SYS_READWRITE);
}

int64_t pak_read_tag(const char* path) {
  const FileHandle f = sys_open(path, SYS_READ);
  if (f == -1) return -1;
  uint8_t head[PAK_HEADER_SIZE];
  const bool got = pak_read_exact(f, head, PAK_HEADER_SIZE);
  (void)sys_close(f);
  if (!got) return -1;
  ArchiveHeader h;
  pak_read_header(&h, head);
  return h.tag;
}

int32_t pak_flush_last() {
  // slot_limit - 1 is always mounted.
  const int32_t limit = pak_slot_limit();
  return limit > 0 ? pak_flush(limit - 1) : 0;
}

int32_t vf_delete(const char* path) {
  if (pak_slot_for_path(path) < 0) return sys_delete(path);
  const int32_t e = vf_free_entry();
  if (e < 0 || vf_bind(e, path) != 0) return -1;
  // A temporary binding: the open count is not touched.
  vf_entry_record(e)->data_offset = 0;
  vf_entry(e)->written = 1;
  vf_release(e);
  return 0;
}

int32_t vf_rename(const char* path, const char* new_name) {
  const int32_t path_len = pak_bounded_length(path, SYS_MAX_PATH);
  const int32_t name_len = pak_bounded_length(new_name, SYS_MAX_PATH);
  if (path_len <= 0 || !plain_file_name(new_name, name_len)) return -1;
  char target[SYS_MAX_PATH];

  if (pak_slot_for_path(path) < 0) {
    path_dir_part(target, path);
    const size_t dir_len = std::strlen(target);
    if (dir_len + static_cast<size_t>(name_len) + 1 > static_cast<size_t>(SYS_MAX_PATH)) return -1;
    std::memcpy(target + dir_len, new_name, static_cast<size_t>(name_len) + 1);
    return sys_move(path, target);
  }

  const int32_t e = vf_free_entry();
  if (e < 0 || vf_bind(e, path) != 0) return -1;
  DirRecord* r = vf_entry_record(e);
  // The folder comes from the record, not from the caller's spelling: a
  // lookup that matched by case or wildcard must not move the record.
  path_packed_dir_part(target, r->name);
  const size_t dir_len = std::strlen(target);
  if (dir_len + static_cast<size_t>(name_len) + 1 > static_cast<size_t>(PAK_NAME_SIZE)) {
    vf_release(e);  // nothing written: the archive stays clean
    return -1;
  }
  std::memcpy(target + dir_len, new_name, static_cast<size_t>(name_len) + 1);
  (void)pak_set_record_name(r, target);  // fits: checked above
  vf_entry(e)->written = 1;
  const int32_t slot = vf_entry(e)->slot;
  vf_release(e);
  // The new name would break the index's order.
  pak_drop_index(slot);
  return 0;
}

int32_t pak_move_to_backup(const char* path, const char* ext) {
  char backup[BACKUP_PATH_SIZE];
  char name[BACKUP_NAME_SIZE];
  if (backup_names(path, ext, backup, name) != 0) return -1;
  (void)vf_delete(backup);  // there may be no older backup
  return vf_rename(path, name);
}

int32_t pak_append_to_exe(const char* exe_path, const char* pak_path) {
  auto* buf = static_cast<uint8_t*>(sys_alloc(PAK_COPY_BUFFER_SIZE));
  if (!buf) return -1;
  auto free_buf = on_scope_exit([&] { sys_free(buf); });
  const FileHandle exe = sys_open(exe_path, SYS_READWRITE);
  if (exe == -1) return -1;
  auto close_exe = on_scope_exit([&] { (void)sys_close(exe); });
  const FileHandle pak = sys_open(pak_path, SYS_READ);
  if (pak == -1) return -1;
  auto close_pak = on_scope_exit([&] { (void)sys_close(pak); });

  const int32_t exe_size = sys_size(exe);
  const int32_t pak_size = sys_size(pak);
  if (exe_size < 0 || pak_size < 0) return -1;
  // A header and at least one byte behind it, and every offset of the
  // result (the trailer included) within 2^31-1.
  if (pak_size < PAK_HEADER_SIZE + 1) return -1;
  if (static_cast<int64_t>(exe_size) + pak_size + PAK_TRAILER_SIZE > INT32_MAX) return -1;

  // The first chunk is read before anything is written, so a file that is
  // not an archive leaves the executable untouched.
  int32_t left = pak_size;
  int32_t chunk = left < PAK_COPY_BUFFER_SIZE ? left : PAK_COPY_BUFFER_SIZE;
  if (!pak_read_exact(pak, buf, chunk) || !pak_header_magic_ok(buf)) return -1;
  if (!pak_seek_exact(exe, exe_size)) return -1;
  for (;;) {
    if (!pak_write_exact(exe, buf, chunk)) return -1;
    left -= chunk;
    if (left == 0) break;
    chunk = left < PAK_COPY_BUFFER_SIZE ? left : PAK_COPY_BUFFER_SIZE;
    if (!pak_read_exact(pak, buf, chunk)) return -1;
  }
  uint8_t trailer[PAK_TRAILER_SIZE];
  pak_write_trailer(trailer, exe_size);
  if (!pak_write_exact(exe, trailer, PAK_TRAILER_SIZE) || sys_flush(exe) != 0) return -1;
  close_exe.release();
  return sys_close(exe) == 0 ? 0 : -1;
}

int32_t pak_compact(const char* path) {
  pak_unmount_all();
  if (pak_is_exe_name(path)) return -1;  // appended archives are never rewritten

  uint8_t head[PAK_HEADER_SIZE];
  const FileHandle in = sys_open(path, SYS_READ);
  if (in == -1) return -1;
  const bool got = pak_read_exact(in, head, PAK_HEADER_SIZE);
  (void)sys_close(in);
  if (!got || !pak_header_magic_ok(head)) return -1;
  ArchiveHeader h;
  pak_read_header(&h, head);

  char backup[BACKUP_PATH_SIZE];
  char name[BACKUP_NAME_SIZE];
  char fresh[BACKUP_PATH_SIZE];
  char copy[BACKUP_PATH_SIZE];
  if (backup_names(path, BACKUP_EXT, backup, name) != 0 ||
      backup_names(path, FRESH_EXT, fresh, name) != 0 ||
      backup_names(path, COPY_EXT, copy, name) != 0)
    return -1;

  // The archive keeps its name and its bytes until the complete, durable
  // new file replaces it in one step; its backup is a durable copy put in
  // place the same way. A kill at any instant leaves the old archive or the
  // new one under path, and leftovers only under the temporary names, which
  // the next run overwrites.
  const int32_t slot = pak_mount(path, SYS_READ);
  if (slot < 0) return -1;
  auto unmount = on_scope_exit([] { pak_unmount_all(); });
  bool fresh_made = false;
  bool copy_made = false;
  auto drop_temps = on_scope_exit([&] {
    if (fresh_made) (void)sys_delete(fresh);
    if (copy_made) (void)sys_delete(copy);
  });

  const FileHandle out = sys_create(fresh, 0);
  if (out == -1) return -1;
  fresh_made = true;
  bool ok = write_compacted(out, slot, h) == 0 && sys_flush(out) == 0;
  ok = sys_close(out) == 0 && ok;
  if (!ok) return -1;

  const FileHandle bak = sys_create(copy, 0);
  if (bak == -1) return -1;
  copy_made = true;
  ok = copy_whole(pak_slot(slot)->file, bak) && sys_flush(bak) == 0;
  ok = sys_close(bak) == 0 && ok;
  if (!ok || sys_replace(copy, backup) != 0) return -1;
  copy_made = false;

  pak_unmount_all();  // the file must be free to be replaced
  if (sys_replace(fresh, path) != 0) return -1;
  fresh_made = false;
  return 0;
}
