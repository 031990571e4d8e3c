// The table of mounted archives: mount, write-back, unmount and lookup;
// contracts in pak/pak.h and pak/pak_internal.h. Reads and writes archive
// files only through kit/sys.h and their directories through pak_format.cpp.
//
// Every offset and size taken from a file is checked in 64-bit arithmetic
// before it sizes an allocation or a read: a slot only ever holds values
// within 0..2^31-1, and its directory is at least record_count records long.
#include "pak/pak_internal.h"

#include "kit/scope.h"

#include <algorithm>
#include <cstring>

namespace {

// A scanning lookup that succeeded during a search: where the next one goes on.
struct ResumePoint {
  int32_t slot;    // -1: nothing to resume
  int32_t record;  // the record that matched; the scan goes on below it
};

ArchiveSlot g_slots[PAK_MAX_ARCHIVES];
int32_t g_slot_limit = 0;
int32_t g_strip_drive = 0;
int32_t g_lookup_mode = -1;
int32_t g_found_slot = -1;
int32_t g_found_record = -1;
ResumePoint g_resume = {-1, -1};

// One stored byte of an LZW stream never expands to more than this many bytes
// (a code is at least 9 bits and a string at most 8192 bytes), so a directory
// that claims more records than its stored bytes could hold is refused before
// anything is allocated for it.
constexpr int64_t MAX_EXPANSION = 8192;

bool slot_mounted(int32_t n) {
  return n >= 0 && n < PAK_MAX_ARCHIVES && (g_slots[n].state & PAK_MOUNTED) != 0;
}

bool slot_holds(const ArchiveSlot& s, uint8_t c) {
  return (s.state & PAK_MOUNTED) != 0 && s.first_drive <= c && c <= s.last_drive;
}

// Key of an index search: the stored name and the slot whose index it walks.
struct IndexKey {
  const char* name;
  const ArchiveSlot* slot;
};

int32_t compare_with_entry(const void* key, int32_t i) {
  const auto* k = static_cast<const IndexKey*>(key);
  return pak_compare_names(k->name, k->slot->directory[k->slot->index[i]].name);
}

// Scans records from..0 of slot n, newest first. The record number or -1.
int32_t scan_slot(int32_t n, const char* key, int32_t from) {
  const ArchiveSlot& s = g_slots[n];
  for (int32_t i = std::min(from, s.record_count - 1); i >= 0; --i) {
    const DirRecord& r = s.directory[i];
    if (r.data_offset != 0 && pak_wildcard_match(key, r.name, PAK_NAME_SIZE) == 0) return i;
  }
  return -1;
}

// Name hash: an open-addressing table (linear probing) beside the sorted
// index, so that a lookup touches one or two table lines and the record it
// finds instead of ~15 records spread over the directory. An entry is 0
// (empty) or the record number + 1 in its low 25 bits (a directory holds
// fewer than 2^25 records) under 7 bits of the name's hash, which spare most
// record reads on a probe that is not the name. Names hash over their bytes
// with 'A'..'Z' folded, so equal entries are exactly the names that
// pak_compare_names calls equal. Equal names share a probe sequence and lie
// in it newest first (an insert takes the place of an older equal name and
// carries that one on), so a lookup meets the newest one first. Unlike the
// sorted index the table survives new records: each is entered as it is
// appended, and the table doubles when it is 4/5 full. A rename drops it
// with the index.
constexpr uint32_t HASH_RECORD_BITS = 25;
constexpr uint32_t HASH_RECORD_MASK = (1u << HASH_RECORD_BITS) - 1;
constexpr int32_t HASH_MIN_SIZE = 64;

// FNV-1a over the folded bytes, then a final mix so the high bits that pick
// the bucket depend on every byte. false for a name of PAK_NAME_SIZE bytes or
// more, which equals no stored name.
bool hash_name(const char* name, uint32_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(name);
  uint32_t h = 2166136261u;
  for (int32_t i = 0;; ++i) {
    if (i == PAK_NAME_SIZE) return false;
    uint8_t c = p[i];
    if (c == 0) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + ('a' - 'A'));
    h = (h ^ c) * 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  *out = h;
  return true;
}

uint32_t hash_tag(uint32_t h) { return (h & 0x7Fu) << HASH_RECORD_BITS; }

// Maps the hash onto 0..size-1 by its high bits (no power-of-two size needed).
uint32_t hash_bucket(uint32_t h, int32_t size) {
  return static_cast<uint32_t>((static_cast<uint64_t>(h) * static_cast<uint32_t>(size)) >> 32);
}

bool hash_full(int32_t used, int32_t size) {
  return (static_cast<int64_t>(used) + 1) * 5 > static_cast<int64_t>(size) * 4;
}

// Enters record rec (live, its name hashing to h) into a table that has room.
void hash_insert(uint32_t* table, int32_t size, const DirRecord* dir, int32_t rec, uint32_t h) {
  uint32_t carry = hash_tag(h) | static_cast<uint32_t>(rec + 1);
  uint32_t at = hash_bucket(h, size);
  while (table[at] != 0) {
    const uint32_t e = table[at];
    if ((e & ~HASH_RECORD_MASK) == (carry & ~HASH_RECORD_MASK)) {
      const auto resident = static_cast<int32_t>(e & HASH_RECORD_MASK) - 1;
      const auto carried = static_cast<int32_t>(carry & HASH_RECORD_MASK) - 1;
      // The newer of two equal names keeps the earlier place.
      if (carried > resident && pak_compare_names(dir[carried].name, dir[resident].name) == 0) {
        table[at] = carry;
        carry = e;
      }
    }
    if (++at == static_cast<uint32_t>(size)) at = 0;
  }
  table[at] = carry;
}

// (Re)builds the name hash over every live record, with room to grow to
// twice as many. false, with the slot left without a hash, when the
// allocation fails or the directory is too large for an entry's record bits.
bool build_name_hash(ArchiveSlot& s) {
  sys_free(s.name_hash);
  s.name_hash = nullptr;
  s.hash_size = 0;
  s.hash_used = 0;
  if (static_cast<uint32_t>(s.record_count) >= HASH_RECORD_MASK / 2) return false;
  const int32_t size = std::max(HASH_MIN_SIZE, s.record_count * 2 + 1);  // always an empty entry
  auto* table = static_cast<uint32_t*>(sys_alloc(static_cast<int32_t>(static_cast<int64_t>(size) * 4)));
  if (!table) return false;
  std::memset(table, 0, static_cast<size_t>(size) * 4);
  int32_t used = 0;
  for (int32_t i = 0; i < s.record_count; ++i) {
    const DirRecord& r = s.directory[i];
    uint32_t h;
    // Deleted records never match; their names are empty anyway.
    if (r.data_offset == 0 || !hash_name(r.name, &h)) continue;
    hash_insert(table, size, s.directory, i, h);
    ++used;
  }
  s.name_hash = table;
  s.hash_size = size;
  s.hash_used = used;
  return true;
}

// Enters a record appended to the slot; a table that cannot grow is dropped,
// and the next exact lookup builds it again.
void hash_add_record(ArchiveSlot& s, int32_t rec) {
  if (s.name_hash == nullptr) return;
  uint32_t h;
  if (!hash_name(s.directory[rec].name, &h)) return;
  if (hash_full(s.hash_used, s.hash_size)) {
    (void)build_name_hash(s);  // counts rec too: it is in the directory already
    return;
  }
  hash_insert(s.name_hash, s.hash_size, s.directory, rec, h);
  ++s.hash_used;
}

// The newest live record whose name equals key, or -1. Every key the sorted
// index finds is found here too; where equal names are many, this one never
// stops at a deleted record while a live one remains.
int32_t hash_search(const ArchiveSlot& s, const char* key) {
  uint32_t h;
  if (!hash_name(key, &h)) return -1;
  const uint32_t tag = hash_tag(h);
  const auto size = static_cast<uint32_t>(s.hash_size);
  for (uint32_t at = hash_bucket(h, s.hash_size);;) {
    const uint32_t e = s.name_hash[at];
    if (e == 0) return -1;
    if ((e & ~HASH_RECORD_MASK) == tag) {
      const auto rec = static_cast<int32_t>(e & HASH_RECORD_MASK) - 1;
      const DirRecord& r = s.directory[rec];
      if (r.data_offset != 0 && pak_compare_names(key, r.name) == 0) return rec;
    }
    if (++at == size) at = 0;
  }
}

void free_index(ArchiveSlot& s) {
  sys_free(s.index);
  sys_free(s.name_hash);
  s.index = nullptr;
  s.name_hash = nullptr;
  s.hash_size = 0;
  s.hash_used = 0;
  s.indexed = 0;
}

// The sorted record numbers, for a slot whose lookups cannot have the hash.
void build_sorted_index(ArchiveSlot& s) {
  if (s.record_count <= 0 || s.index != nullptr) return;
  auto* index = static_cast<int32_t*>(
      sys_alloc(static_cast<int32_t>(static_cast<int64_t>(s.record_count) * 4)));
  if (!index) return;  // lookups then compare every name
  for (int32_t i = 0; i < s.record_count; ++i) index[i] = i;
  const DirRecord* dir = s.directory;
  std::sort(index, index + s.record_count, [dir](int32_t a, int32_t b) {
    return pak_compare_names(dir[a].name, dir[b].name) < 0;
  });
  s.index = index;
}

// Through the index a key is compared literally. The index is built by the
// first lookup that needs it: the name hash, or where that cannot be had
// the records sorted by name, or where neither can, a scan that compares
// as they would. Mounting stays linear, and commands that never look a
// name up (list, verify) never pay for either.
int32_t index_search(ArchiveSlot& s, const char* key) {
  if (s.name_hash == nullptr && s.index == nullptr && !build_name_hash(s)) build_sorted_index(s);
  if (s.name_hash != nullptr) return hash_search(s, key);
  if (s.index == nullptr) {
    for (int32_t i = s.record_count - 1; i >= 0; --i)
      if (s.directory[i].data_offset != 0 && pak_compare_names(key, s.directory[i].name) == 0) return i;
    return -1;
  }
  const IndexKey k = {key, &s};
  const int32_t at = pak_bounded_search(&k, s.record_count, compare_with_entry);
  if (at < 0) return -1;
  const int32_t rec = s.index[at];
  return s.directory[rec].data_offset != 0 ? rec : -1;
}

DirRecord* found(int32_t n, int32_t rec) {
  g_found_slot = n;
  g_found_record = rec;
  return &g_slots[n].directory[rec];
}

// Looks in slot n as a lookup without resume does; the record number or -1.
// A name without wildcards finds by a scan exactly what it finds by name
// (the newest live record of that name), so once new records have dropped
// the sorted index, such a name still goes through the hash, built again
// here when a rename dropped it; only a key with '*' or '?' scans.
int32_t search_slot(int32_t n, const char* key) {
  ArchiveSlot& s = g_slots[n];
  if (g_lookup_mode != 0) {
    if (s.indexed) return index_search(s, key);
    if (std::strpbrk(key, "*?") == nullptr && (s.name_hash != nullptr || build_name_hash(s)))
      return hash_search(s, key);
  }
  const int32_t rec = scan_slot(n, key, s.record_count - 1);
  if (rec >= 0 && g_lookup_mode == 0) g_resume = {n, rec};
  return rec;
}

// The archive start that a trailer ending at byte `end` of the file gives,
// when it leads to a header with the magic whose directory offset lies
// before the trailer; else -1.
int64_t trailer_base_at(FileHandle f, int64_t end) {
  uint8_t trailer[PAK_TRAILER_SIZE];
  if (end < PAK_TRAILER_SIZE + PAK_HEADER_SIZE || end > INT32_MAX) return -1;
  const auto at = static_cast<int32_t>(end - PAK_TRAILER_SIZE);
  if (sys_read_at(f, trailer, PAK_TRAILER_SIZE, at) != PAK_TRAILER_SIZE) return -1;
  const int32_t base = pak_trailer_base(trailer, static_cast<int32_t>(end));
  uint8_t head[PAK_HEADER_SIZE];
  if (base < 0 || sys_read_at(f, head, PAK_HEADER_SIZE, base) != PAK_HEADER_SIZE ||
      !pak_header_magic_ok(head))
    return -1;
  const int64_t dir_at = static_cast<int64_t>(base) + pak_read_u32le(head + 8);
  if (dir_at < static_cast<int64_t>(base) + PAK_HEADER_SIZE || dir_at >= at) return -1;
  return base;
}

// Start and end (the trailer's first byte) of the archive an executable
// carries. The trailer is the file's last four bytes; a code signature made
// after the archive was appended adds its certificate table behind it, after
// up to seven zero bytes of padding, so the archive then ends where that
// padding begins. The padding's length is not recorded anywhere and the
// trailer's own high bytes are usually zero, so each length whose bytes are
// zero is tried, shortest first, until one gives a trailer that leads to a
// header.
bool locate_appended(FileHandle f, int32_t file_size, int64_t* base, int64_t* end) {
  *base = trailer_base_at(f, file_size);
  if (*base >= 0) {
    *end = file_size - PAK_TRAILER_SIZE;
    return true;
  }
  int32_t table_at = 0;
  int32_t table_size = 0;
  if (pak_pe_cert_table(f, file_size, &table_at, &table_size) != PAK_PE_SIGNED) return false;
  if (static_cast<int64_t>(table_at) + table_size != file_size) return false;
  uint8_t pad[PAK_PE_MAX_PADDING];
  const int32_t room = table_at < PAK_PE_MAX_PADDING ? table_at : PAK_PE_MAX_PADDING;
  if (sys_read_at(f, pad, room, table_at - room) != room) return false;
  for (int32_t k = 0; k <= room; ++k) {
    if (k > 0 && pad[room - k] != 0) return false;  // padding is zeros only
    *base = trailer_base_at(f, static_cast<int64_t>(table_at) - k);
    if (*base >= 0) {
      *end = static_cast<int64_t>(table_at) - k - PAK_TRAILER_SIZE;
      return true;
    }
  }
  return false;
}

// Where an archive's parts lie in its file, as its header gives them once
// every field has been checked.
struct Layout {
  int64_t base = 0;        // the archive's start
  int64_t dir_at = 0;      // absolute
  int64_t count = 0;       // records
  int64_t capacity = 0;    // records the slot gets room for
  int64_t stored_len = 0;  // the directory's bytes in the file
  bool compressed = false; // an LZW directory
};

// The header checks that mount and probe share: finds the archive in f (behind
// an executable when appended), reads its header into probe and checks every
// field against the file. PAK_PROBE_OK with *l filled; otherwise the result,
// also in probe->result.
int32_t check_archive(FileHandle f, bool appended, Layout* l, PakProbe* probe) {
  auto result = [&](int32_t r) { return probe->result = r; };
  const int32_t file_size = sys_size(f);
  if (file_size < 0) return result(PAK_PROBE_NO_FILE);
  probe->file_size = file_size;
  if (file_size == 0) return result(PAK_PROBE_EMPTY);
  int64_t base = 0;
  int64_t end = file_size;
  if (appended && !locate_appended(f, file_size, &base, &end)) return result(PAK_PROBE_NO_MAGIC);
  probe->base_offset = static_cast<int32_t>(base);
  probe->archive_end = static_cast<int32_t>(end);

  uint8_t head[PAK_HEADER_SIZE];
  const int64_t have = end - base;
  const int32_t want = have < PAK_HEADER_SIZE ? static_cast<int32_t>(have) : PAK_HEADER_SIZE;
  if (!pak_seek_exact(f, base) || sys_read(f, head, want) != want) return result(PAK_PROBE_NO_FILE);
  if (want < 4 || !pak_header_magic_ok(head)) return result(PAK_PROBE_NO_MAGIC);
  if (want < PAK_HEADER_SIZE) return result(PAK_PROBE_SHORT_HEADER);
  ArchiveHeader& h = probe->header;
  pak_read_header(&h, head);

  const int64_t count = h.record_count;
  const int64_t rel_dir = h.dir_offset;
  const int64_t stored_size = h.dir_compressed_size;
  if (count > INT32_MAX || rel_dir > INT32_MAX || stored_size > INT32_MAX) return result(PAK_PROBE_DAMAGED);
  if (rel_dir < PAK_HEADER_SIZE) return result(PAK_PROBE_DAMAGED);
  const int64_t dir_at = base + rel_dir;
  const int64_t room = end - dir_at;  // bytes between the directory and the archive's end
  const bool compressed = stored_size != 0;
  const int64_t stored_len = count == 0 ? 0 : compressed ? stored_size : count * PAK_RECORD_SIZE;
  probe->dir_end = dir_at + stored_len;
  if (stored_len > room) return result(PAK_PROBE_TRUNCATED);
  if (room <= 0) return result(PAK_PROBE_DAMAGED);
  const int64_t capacity = count > 0 ? count + PAK_SPARE_RECORDS : PAK_EMPTY_CAPACITY;
  if (capacity * PAK_RECORD_SIZE > INT32_MAX) return result(PAK_PROBE_DAMAGED);
  if (compressed && count * PAK_RECORD_SIZE > stored_size * MAX_EXPANSION) return result(PAK_PROBE_DAMAGED);
  *l = Layout{base, dir_at, count, capacity, stored_len, compressed};
  return result(PAK_PROBE_OK);
}

// The directory that l describes, loaded and expanded into a sys_alloc block
// of l.capacity records (the caller frees it), deleted records without names;
// null when it cannot be read or expanded whole, or on no memory.
DirRecord* load_directory(FileHandle f, const Layout& l) {
  auto* dir = static_cast<DirRecord*>(sys_alloc(static_cast<int32_t>(l.capacity * PAK_RECORD_SIZE)));
  if (!dir) return nullptr;
  auto free_dir = on_scope_exit([&] { sys_free(dir); });
  std::memset(static_cast<void*>(dir), 0, static_cast<size_t>(l.capacity * PAK_RECORD_SIZE));
  if (l.count > 0) {
    auto* stored = static_cast<uint8_t*>(sys_alloc(static_cast<int32_t>(l.stored_len)));
    if (!stored) return nullptr;
    auto free_stored = on_scope_exit([&] { sys_free(stored); });
    if (!pak_seek_exact(f, l.dir_at)) return nullptr;
    if (sys_read(f, stored, static_cast<int32_t>(l.stored_len)) != l.stored_len) return nullptr;
    if (pak_load_directory(dir, static_cast<int32_t>(l.capacity), static_cast<int32_t>(l.count), stored,
                           static_cast<int32_t>(l.stored_len), l.compressed ? 1 : 0) != 0)
      return nullptr;
  }
  // A deleted record keeps its bytes in the file but answers to no name.
  for (int64_t i = 0; i < l.count; ++i)
    if (dir[i].data_offset == 0) dir[i].name[0] = 0;
  free_dir.release();
  return dir;
}

}  // namespace

// ---- mount and unmount --------------------------------------------------------

int32_t pak_probe(const char* path, PakProbe* probe) {
  *probe = PakProbe{};
  const FileHandle f = sys_open(path, SYS_READ);
  if (f == -1) return probe->result = PAK_PROBE_NO_FILE;
  auto close_file = on_scope_exit([&] { (void)sys_close(f); });
  Layout l;
  if (check_archive(f, pak_is_exe_name(path) != 0, &l, probe) != PAK_PROBE_OK) return probe->result;
  DirRecord* dir = load_directory(f, l);
  if (!dir) return probe->result = PAK_PROBE_DAMAGED;
  sys_free(dir);
  return probe->result;
}

int32_t pak_mount(const char* path, int32_t mode) {
  if (g_slot_limit >= PAK_MAX_ARCHIVES) return -1;
  const bool appended = pak_is_exe_name(path) != 0;
  if (appended && mode != SYS_READ) return -1;

  const FileHandle f = sys_open(path, mode);
  if (f == -1) return -1;
  auto close_file = on_scope_exit([&] { (void)sys_close(f); });
  Layout l;
  PakProbe probe;
  if (check_archive(f, appended, &l, &probe) != PAK_PROBE_OK) return -1;
  DirRecord* dir = load_directory(f, l);
  if (!dir) return -1;
  auto free_dir = on_scope_exit([&] { sys_free(dir); });
  const ArchiveHeader& h = probe.header;
  const int64_t count = l.count;

  const int32_t n = g_slot_limit;
  ArchiveSlot& s = g_slots[n];
  s.file = f;
  s.first_drive = h.first_drive;
  s.last_drive = h.last_drive;
  s.record_count = static_cast<int32_t>(count);
  s.dir_compressed_size = static_cast<int32_t>(h.dir_compressed_size);
  s.dir_offset = static_cast<int32_t>(l.dir_at);
  s.state = PAK_MOUNTED;
  s.capacity = static_cast<int32_t>(l.capacity);
  s.base_offset = static_cast<int32_t>(l.base);
  s.directory = dir;
  s.index = nullptr;
  s.indexed = 0;
  s.name_hash = nullptr;
  s.hash_size = 0;
  s.hash_used = 0;
  s.live_end = 0;
  for (int64_t i = 0; i < count; ++i)
    if (dir[i].data_offset != 0)
      s.live_end = std::max<int64_t>(s.live_end, static_cast<int64_t>(dir[i].data_offset) + dir[i].size);
  s.growable = -1;
  s.writable = (mode & 0xF) == SYS_READWRITE ? 1 : 0;
  s.disk_end = static_cast<int32_t>(l.dir_at + l.stored_len);
  s.unsynced = 0;
  s.unkicked = 0;
  s.disk_header = h;
  s.indexed = count > 0 ? 1 : 0;
  close_file.release();
  free_dir.release();
  g_slot_limit = n + 1;
  return n;
}

void pak_unmount(int32_t slot) {
  if (!slot_mounted(slot)) return;
  vf_close_slot(slot);
  ArchiveSlot& s = g_slots[slot];
  // A failed write-back cannot be reported from here: the changes are lost.
  if (s.state & PAK_DIRTY) (void)pak_flush(slot);
  free_index(s);
  sys_free(s.directory);
  (void)sys_close(s.file);
  s = ArchiveSlot{};
  if (g_resume.slot == slot) g_resume = {-1, -1};
  if (g_found_slot == slot) g_found_slot = g_found_record = -1;
  if (slot + 1 == g_slot_limit) {
    while (g_slot_limit > 0 && !slot_mounted(g_slot_limit - 1)) --g_slot_limit;
  }
}

void pak_unmount_all() {
  for (int32_t n = g_slot_limit - 1; n >= 0; --n) pak_unmount(n);
  g_slot_limit = 0;
}

int32_t pak_flush(int32_t slot) {
  if (!slot_mounted(slot)) return -1;
  ArchiveSlot& s = g_slots[slot];
  if (!s.writable) return -1;  // every write would fail; the file stays as it is
  // Nothing changed since the header on disk was written: it already says
  // what memory says. No records: nothing to write behind the header either.
  if (!s.unsynced || s.record_count == 0) return 0;
  const bool compressed = s.dir_compressed_size != 0;
  uint8_t* stored = nullptr;
  int32_t stored_len = 0;
  // Built whole before the first write, so a failure leaves the file as it was.
  if (pak_store_directory(s.directory, s.record_count, compressed ? 1 : 0, &stored, &stored_len) != 0)
    return -1;
  auto free_stored = on_scope_exit([&] { sys_free(stored); });

  // The new directory goes behind everything the old header depends on and
  // is made durable with the data before it; then one write of the header
  // switches from the old archive to the new one. A kill or power cut at
  // any point leaves one of the two.
  const int64_t at = pak_append_point(s);
  if (at + stored_len > INT32_MAX) return -1;
  if (!pak_seek_exact(s.file, at) || !pak_write_exact(s.file, stored, stored_len)) return -1;
  if (sys_flush(s.file) != 0) return -1;
  ArchiveHeader h = s.disk_header;
  h.record_count = static_cast<uint32_t>(s.record_count);
  h.dir_offset = static_cast<uint32_t>(at - s.base_offset);
  h.dir_compressed_size = compressed ? static_cast<uint32_t>(stored_len) : 0;
  uint8_t head[PAK_HEADER_SIZE];
  pak_write_header(head, &h);
  if (!pak_seek_exact(s.file, s.base_offset) || !pak_write_exact(s.file, head, PAK_HEADER_SIZE))
    return -1;
  if (sys_flush(s.file) != 0) return -1;
  s.dir_offset = static_cast<int32_t>(at);
  s.disk_end = static_cast<int32_t>(at + stored_len);
  s.disk_header = h;
  s.unsynced = 0;
  return 0;
}

// ---- lookup ---------------------------------------------------------------------

int32_t pak_slot_for_path(const char* path) {
  const auto c = static_cast<uint8_t>(path[0]);
  for (int32_t n = g_slot_limit - 1; n >= 0; --n)
    if (slot_holds(g_slots[n], c)) return n;
  return -1;
}

DirRecord* pak_lookup(const char* path, int32_t resume) {
  const auto c = static_cast<uint8_t>(path[0]);
  const char* key = pak_stored_name(path);
  int32_t n = g_slot_limit - 1;
  if (resume) {
    const ResumePoint at = g_resume;
    if (at.slot < 0) return nullptr;
    if (slot_holds(g_slots[at.slot], c)) {
      const int32_t rec = scan_slot(at.slot, key, at.record - 1);
      if (rec >= 0) {
        if (g_lookup_mode == 0) g_resume = {at.slot, rec};
        return found(at.slot, rec);
      }
    }
    n = at.slot - 1;
  }
  for (; n >= 0; --n) {
    const ArchiveSlot& s = g_slots[n];
    if (!slot_holds(s, c) || s.record_count == 0) continue;
    const int32_t rec = search_slot(n, key);
    if (rec >= 0) return found(n, rec);
  }
  // Nothing further to resume: the next lookup with resume finds nothing too.
  if (resume) g_resume = {-1, -1};
  return nullptr;
}

void pak_drop_index(int32_t slot) {
  if (!slot_mounted(slot)) return;
  free_index(g_slots[slot]);
}

const char* pak_stored_name(const char* path) {
  if (g_strip_drive == 0) return path;
  if (path[0] == 0 || path[1] != ':' || path[2] == 0) return path;
  return path[2] == '\\' ? path + 3 : path + 2;
}

int32_t pak_set_strip_drive(int32_t on) {
  g_strip_drive = on;
  return on;
}

int32_t pak_slot_info(int32_t slot, PakSlotInfo* info) {
  if (!slot_mounted(slot)) return -1;
  const ArchiveSlot& s = g_slots[slot];
  info->first_drive = s.first_drive;
  info->last_drive = s.last_drive;
  info->record_count = s.record_count;
  info->dir_offset = s.dir_offset;
  info->base_offset = s.base_offset;
  info->dir_compressed_size = s.dir_compressed_size;
  info->state = s.state;
  return 0;
}

const DirRecord* pak_record(int32_t slot, int32_t i) {
  if (!slot_mounted(slot) || i < 0 || i >= g_slots[slot].record_count) return nullptr;
  return &g_slots[slot].directory[i];
}

// ---- internals shared inside pak/ ----------------------------------------------

ArchiveSlot* pak_slot(int32_t n) { return slot_mounted(n) ? &g_slots[n] : nullptr; }

int32_t pak_slot_limit() { return g_slot_limit; }

void pak_drop_name_hash(int32_t n) {
  if (!slot_mounted(n)) return;
  // While the slot is indexed, the sorted records take the hash's place.
  if (g_slots[n].indexed) build_sorted_index(g_slots[n]);
  sys_free(g_slots[n].name_hash);
  g_slots[n].name_hash = nullptr;
  g_slots[n].hash_size = 0;
  g_slots[n].hash_used = 0;
}

void pak_mark_dirty(int32_t n) {
  if (!slot_mounted(n)) return;
  g_slots[n].state |= PAK_DIRTY;
  g_slots[n].unsynced = 1;
}

int32_t pak_reserve_record(int32_t n) {
  if (!slot_mounted(n)) return -1;
  ArchiveSlot& s = g_slots[n];
  if (s.record_count < s.capacity) return 0;
  const int64_t capacity = static_cast<int64_t>(s.capacity) + PAK_GROW_RECORDS;
  if (capacity * PAK_RECORD_SIZE > INT32_MAX) return -1;
  auto* dir = static_cast<DirRecord*>(
      sys_realloc(s.directory, static_cast<int32_t>(capacity * PAK_RECORD_SIZE)));
  if (!dir) return -1;
  std::memset(static_cast<void*>(dir + s.capacity), 0,
              static_cast<size_t>(PAK_GROW_RECORDS) * PAK_RECORD_SIZE);
  s.directory = dir;
  s.capacity = static_cast<int32_t>(capacity);
  return 0;
}

int32_t pak_append_record(int32_t n, const char* stored_name) {
  if (!slot_mounted(n)) return -1;
  ArchiveSlot& s = g_slots[n];
  if (s.record_count >= s.capacity) return -1;
  DirRecord& r = s.directory[s.record_count];
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  if (pak_set_record_name(&r, stored_name) != 0) return -1;
  r.size = 0;
  // Never over the directory the header on disk points at.
  s.dir_offset = pak_append_point(s);
  r.data_offset = static_cast<uint32_t>(s.dir_offset - s.base_offset);
  // New records come in no particular name order: the sorted index goes,
  // the hash takes the record.
  sys_free(s.index);
  s.index = nullptr;
  s.indexed = 0;
  const int32_t rec = s.record_count++;
  hash_add_record(s, rec);
  const int64_t start = r.data_offset;
  s.growable = start >= s.live_end ? rec : -1;
  s.live_end = std::max(s.live_end, start);
  s.state |= PAK_DIRTY;
  s.unsynced = 1;
  return rec;
}

int32_t pak_lookup_mode() { return g_lookup_mode; }

void pak_set_lookup_mode(int32_t mode) { g_lookup_mode = mode; }

void pak_clear_resume() { g_resume = {-1, -1}; }

int32_t pak_found_slot() { return g_found_slot; }

int32_t pak_found_record() { return g_found_record; }
