// Unified file handles: the ten-entry packed-file table over the archive
// table, real files straight to kit/sys.h; contracts in pak/vf.h and
// pak/pak_internal.h.
//
// An entry holds its archive's slot and record number, never a pointer into
// the directory, so it survives a directory that grows. The bytes of a
// packed file are contiguous and nothing may be written over another live
// file's bytes: a file grows only when it is the last one of its archive.
#include "pak/pak_internal.h"

#include <algorithm>
#include <cstring>

namespace {

OpenPackedFile g_entries[VF_MAX_OPEN];
int32_t g_open_count = 0;

// The in-use entry of a packed handle, or null (a real handle, or a packed
// handle that is not open).
OpenPackedFile* packed_entry(FileHandle h) {
  if (h < VF_HANDLE_BASE || h >= VF_HANDLE_BASE + VF_MAX_OPEN) return nullptr;
  OpenPackedFile* e = &g_entries[h - VF_HANDLE_BASE];
  return e->data_offset != 0 ? e : nullptr;
}

bool is_packed_handle(FileHandle h) {
  return h >= VF_HANDLE_BASE && h < VF_HANDLE_BASE + VF_MAX_OPEN;
}

// Fills entry e from record rec of slot n, refusing a record whose bytes do
// not lie within 24..2^31-1 of the file.
int32_t fill_entry(int32_t e, int32_t n, int32_t rec) {
  const ArchiveSlot* s = pak_slot(n);
  if (!s || rec < 0 || rec >= s->record_count) return -1;
  const DirRecord& r = s->directory[rec];
  const int64_t size = r.size;
  const int64_t start = static_cast<int64_t>(s->base_offset) + r.data_offset;
  if (size > INT32_MAX || r.data_offset < PAK_HEADER_SIZE || start + size > INT32_MAX) return -1;
  OpenPackedFile& f = g_entries[e];
  f.size = static_cast<int32_t>(size);
  f.data_offset = static_cast<int32_t>(start);
  f.reserved_word = r.reserved_word;
  f.position = 0;
  f.written = 0;
  f.record = rec;
  f.slot = n;
  return 0;
}

// May the file of entry f grow past its end? Only when no other live record
// of its archive ends behind it or starts at or after its end: growing would
// run into that record's bytes, or let it later grow into ours. An empty
// record at the same start as an empty f is the one exception; once f has
// grown, that record's own growth is refused in turn. The slot's growable
// record, appended behind every live record's data, passes without the walk
// over the directory: only the growth of another record, which clears it,
// could put bytes behind its end.
bool may_grow(const OpenPackedFile& f, const ArchiveSlot& s) {
  if (f.record == s.growable) return true;
  const int64_t start = static_cast<int64_t>(f.data_offset) - s.base_offset;
  const int64_t end = start + f.size;
  for (int32_t i = 0; i < s.record_count; ++i) {
    if (i == f.record) continue;
    const DirRecord& r = s.directory[i];
    if (r.data_offset == 0) continue;
    const int64_t r_start = r.data_offset;
    const int64_t r_end = r_start + r.size;
    if (r_end > end) return false;
    if (r_start >= end && r_start != start) return false;
  }
  return true;
}

// Moves record rec of slot n, whose bytes the header on disk refers to, to
// the append point: its bytes are copied there, then the record and every
// entry bound to it point at the copy. Until the next write-back the old
// bytes stay where the disk's directory expects them. false (nothing
// changed but bytes past the data area) when a copy fails.
bool relocate(int32_t n, int32_t rec) {
  ArchiveSlot* s = pak_slot(n);
  if (!s) return false;
  DirRecord& r = s->directory[rec];
  const int64_t from = static_cast<int64_t>(s->base_offset) + r.data_offset;
  const int64_t to = pak_append_point(*s);
  const int64_t size = r.size;
  if (to + size > INT32_MAX) return false;
  const int32_t chunk_size = static_cast<int32_t>(std::min<int64_t>(size, PAK_COPY_BUFFER_SIZE));
  auto* buf = static_cast<uint8_t*>(sys_alloc(chunk_size > 0 ? chunk_size : 1));
  if (!buf) return false;
  bool ok = true;
  for (int64_t done = 0; ok && done < size;) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(size - done, chunk_size));
    // A positioned read may move the file position (it does on Windows):
    // every write seeks first, or it would land on the bytes just read.
    ok = sys_read_at(s->file, buf, chunk, static_cast<int32_t>(from + done)) == chunk &&
         pak_seek_exact(s->file, to + done) && pak_write_exact(s->file, buf, chunk);
    done += chunk;
  }
  sys_free(buf);
  if (!ok) return false;
  r.data_offset = static_cast<uint32_t>(to - s->base_offset);
  s->dir_offset = static_cast<int32_t>(to + size);
  s->unsynced = 1;
  // Now behind every other record's data: the one record that may grow.
  s->growable = rec;
  s->live_end = std::max<int64_t>(s->live_end, to - s->base_offset + size);
  for (OpenPackedFile& e : g_entries)
    if (e.data_offset != 0 && e.slot == n && e.record == rec) e.data_offset = static_cast<int32_t>(to);
  return true;
}

// The packed path's create, shared by both forms.
FileHandle create_packed(const char* path, int32_t slot, bool replace) {
  const char* stored = pak_stored_name(path);
  const size_t len = std::strlen(stored);
  if (len >= static_cast<size_t>(PAK_NAME_SIZE)) return -1;
  // A name with wildcards could never be opened by its own name again.
  if (std::strpbrk(stored, "*?") != nullptr) return -1;
  const int32_t e = vf_free_entry();
  if (e < 0) return -1;

  int32_t target = slot;
  DirRecord* old = nullptr;
  if (replace) {
    old = pak_lookup(path, 0);
    if (old) target = pak_found_slot();
  }
  // Grow first: a failed growth leaves the older record live.
  if (pak_reserve_record(target) != 0) return -1;
  if (old) {
    // The growth may have moved the directory: find the record by number.
    pak_slot(target)->directory[pak_found_record()].data_offset = 0;
  }
  const int32_t rec = pak_append_record(target, stored);
  if (rec < 0 || fill_entry(e, target, rec) != 0) return -1;
  ++g_open_count;
  return VF_HANDLE_BASE + e;
}

}  // namespace

// ---- entry operations shared inside pak/ ----------------------------------------

int32_t vf_free_entry() {
  for (int32_t e = 0; e < VF_MAX_OPEN; ++e)
    if (g_entries[e].data_offset == 0) return e;
  return -1;
}

int32_t vf_bind(int32_t e, const char* path) {
  if (e < 0 || e >= VF_MAX_OPEN) return -1;
  if (!pak_lookup(path, 0)) return -1;
  return fill_entry(e, pak_found_slot(), pak_found_record());
}

void vf_release(int32_t e) {
  if (e < 0 || e >= VF_MAX_OPEN || g_entries[e].data_offset == 0) return;
  OpenPackedFile& f = g_entries[e];
  if (f.written) {
    f.written = 0;
    pak_mark_dirty(f.slot);
  }
  f.data_offset = 0;
}

OpenPackedFile* vf_entry(int32_t e) {
  return (e >= 0 && e < VF_MAX_OPEN) ? &g_entries[e] : nullptr;
}

DirRecord* vf_entry_record(int32_t e) {
  if (e < 0 || e >= VF_MAX_OPEN || g_entries[e].data_offset == 0) return nullptr;
  ArchiveSlot* s = pak_slot(g_entries[e].slot);
  if (!s || g_entries[e].record >= s->record_count) return nullptr;
  return &s->directory[g_entries[e].record];
}

void vf_close_slot(int32_t n) {
  for (int32_t e = 0; e < VF_MAX_OPEN; ++e) {
    if (g_entries[e].data_offset != 0 && g_entries[e].slot == n) {
      vf_release(e);
      --g_open_count;
    }
  }
}

// ---- public operations ------------------------------------------------------------

FileHandle vf_open(const char* path, int32_t mode) {
  if (pak_slot_for_path(path) < 0) return sys_open(path, mode);
  const int32_t e = vf_free_entry();
  if (e < 0 || vf_bind(e, path) != 0) return -1;
  ++g_open_count;
  return VF_HANDLE_BASE + e;
}

FileHandle vf_create(const char* path, int32_t attrs) {
  const int32_t slot = pak_slot_for_path(path);
  if (slot < 0) return sys_create(path, attrs);
  return create_packed(path, slot, true);
}

FileHandle vf_create_no_lookup(const char* path, int32_t attrs) {
  const int32_t slot = pak_slot_for_path(path);
  if (slot < 0) return sys_create(path, attrs);
  return create_packed(path, slot, false);
}

int32_t vf_read(FileHandle h, void* buf, int32_t count) {
  if (!is_packed_handle(h)) return sys_read(h, buf, count);
  OpenPackedFile* f = packed_entry(h);
  if (!f || count <= 0) return 0;
  const ArchiveSlot* s = pak_slot(f->slot);
  if (!s) return 0;
  const int32_t left = f->size - f->position;
  if (count > left) count = left;
  if (count <= 0) return 0;
  // One positional read: the archive file's own position is left to whoever
  // writes next (vf_write and the write-back seek first). Bytes the record
  // claims beyond the end of the file come back as a short read.
  const int32_t at = f->data_offset + f->position;  // within 2^31-1: checked at bind
  const int32_t got = sys_read_at(s->file, buf, count, at);
  f->position += got;
  return got;
}

int32_t vf_write(FileHandle h, const void* buf, int32_t count) {
  if (!is_packed_handle(h)) return sys_write(h, buf, count);
  OpenPackedFile* f = packed_entry(h);
  if (!f) return 0;
  ArchiveSlot* s = pak_slot(f->slot);
  if (!s) return 0;
  if (count > 0 && f->data_offset < s->disk_end && !relocate(f->slot, f->record)) return 0;
  const int32_t at = f->data_offset + f->position;
  if (sys_seek(s->file, at, 0) != at) return 0;
  if (count <= 0) return 0;
  f->written = 1;
  s->unsynced = 1;

  int64_t n = count;
  if (f->position + n > f->size && !may_grow(*f, *s)) n = f->size - f->position;
  // Neither the file's bytes nor the directory may pass 2^31-1.
  n = std::min<int64_t>(n, static_cast<int64_t>(INT32_MAX) - at);
  n = std::min<int64_t>(n, static_cast<int64_t>(INT32_MAX) - s->dir_offset);
  if (n <= 0) return 0;

  const int32_t w = sys_write(s->file, buf, static_cast<int32_t>(n));
  // The write-back must make all of it durable before the header switches:
  // start the disk on it as it comes, not all at once there.
  s->unkicked += w;
  if (s->unkicked >= PAK_FLUSH_START_BYTES) {
    (void)sys_flush_start(s->file);
    s->unkicked = 0;
  }
  // The directory offset moves on by every byte written, also when they
  // overwrote older bytes in place: it must stay behind all data.
  s->dir_offset += w;
  f->position += w;
  if (f->position > f->size) {
    f->size = f->position;
    if (f->record != s->growable) s->growable = -1;
    s->live_end = std::max<int64_t>(s->live_end, static_cast<int64_t>(at) - s->base_offset + w);
    DirRecord& r = s->directory[f->record];
    // Another handle on the same file may already have made it longer.
    if (static_cast<uint32_t>(f->size) > r.size) r.size = static_cast<uint32_t>(f->size);
  }
  return w;
}

int32_t vf_size(FileHandle h) {
  if (!is_packed_handle(h)) return sys_size(h);
  const OpenPackedFile* f = packed_entry(h);
  return f ? f->size : -1;
}

int32_t vf_seek(FileHandle h, int32_t offset, int32_t origin) {
  if (!is_packed_handle(h)) return sys_seek(h, offset, origin);
  OpenPackedFile* f = packed_entry(h);
  if (!f) return -1;
  int64_t pos = offset;
  if (origin == 1)
    pos += f->position;
  else if (origin == 2)
    pos += f->size;
  if (pos < 0) pos = 0;
  if (pos > f->size) pos = f->size;
  f->position = static_cast<int32_t>(pos);
  return f->position;
}

int32_t vf_close(FileHandle h) {
  if (!is_packed_handle(h)) return sys_close(h);
  if (!packed_entry(h)) return 0;
  vf_release(h - VF_HANDLE_BASE);
  --g_open_count;
  return 0;
}

int32_t vf_open_count() { return g_open_count; }
