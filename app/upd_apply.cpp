// The update procedure; contracts in upd.h. Uses only the public calls of
// the archive file system, the packed blobs and the kit's primitives.
//
// A destination is never touched before its new content is complete and
// verified: the stored blob is inflated piece by piece into a temporary file
// beside it, and only once the stream has ended with its checksum and its
// exact unpacked size does that file take the destination's place. The
// update writes and checks both of its files before it replaces either, so
// a damaged package, a full disk or a cancel leaves the game as it was.
// Memory stays a few pieces whatever the package's size.
#include "app/upd.h"

#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"

#include <cstdio>
#include <cstring>

namespace {

char game_folder[UPD_GAME_FOLDER_SIZE] = "_A_A_A_";
uint32_t outcome_bits = 0;

constexpr int32_t WORK_PATH_SIZE = SYS_MAX_PATH;
// Longest full path of a match that upd_unpack_matching unpacks.
constexpr size_t MATCH_PATH_LIMIT = 127;

// dst (capacity bytes) receives s. 0; -1 (dst untouched) when it does not fit.
int32_t copy_text(char* dst, int32_t capacity, const char* s) {
  size_t len = std::strlen(s);
  if (len >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, s, len + 1);
  return 0;
}

// dst (WORK_PATH_SIZE bytes) receives folder, a backslash unless it ends
// with one, and name. -1 when the result is no path the primitives take.
int32_t build_path(char* dst, const char* folder, const char* name) {
  if (copy_text(dst, SYS_MAX_PATH, folder) != 0) return -1;
  if (path_add_backslash(dst, SYS_MAX_PATH) != 0) return -1;
  size_t used = std::strlen(dst);
  return copy_text(dst + used, SYS_MAX_PATH - static_cast<int32_t>(used), name);
}

size_t file_part_offset(const char* path) { return static_cast<size_t>(path_file_offset(path)); }

bool same_name(const char* a, const char* b) { return pak_compare_names(a, b) == 0; }

// dst (SYS_MAX_PATH bytes) receives destination with the extension of its
// file name replaced by ext, or ext added when it has none or when the
// replacement would give the destination itself. 0, or -1 when it does not
// fit. Only the file name is looked at: a dot in a folder never counts.
int32_t beside(char* dst, const char* destination, const char* ext) {
  size_t len = std::strlen(destination);
  size_t file = file_part_offset(destination);
  if (file == len) return -1;  // no file name to put beside
  const char* dot = std::strrchr(destination + file, '.');
  size_t keep = dot ? static_cast<size_t>(dot - destination) : len;
  size_t ext_len = std::strlen(ext);
  if (keep + ext_len >= static_cast<size_t>(SYS_MAX_PATH)) return -1;
  std::memcpy(dst, destination, keep);
  std::memcpy(dst + keep, ext, ext_len + 1);
  if (!same_name(dst, destination)) return 0;
  if (len + ext_len >= static_cast<size_t>(SYS_MAX_PATH)) return -1;
  std::memcpy(dst, destination, len);
  std::memcpy(dst + len, ext, ext_len + 1);
  return 0;
}

// The temporary file beside destination.
int32_t temp_path(char* temp, const char* destination) {
  return beside(temp, destination, UPD_TEMP_EXTENSION);
}

// Where the old game executable at exe_dest waits while the pack is put in place.
int32_t backup_path(char* backup, const char* exe_dest) {
  return beside(backup, exe_dest, UPD_BACKUP_EXTENSION);
}

// Whether a packed file of that name is there now.
bool packed_exists(const char* path) {
  FileHandle h = vf_open(path, SYS_READ);
  if (h == -1) return false;
  (void)vf_close(h);
  return true;
}

// Removes a temporary file that this run created.
void remove_temp(const char* temp, bool packed) {
  if (packed) {
    (void)vf_delete(temp);
  } else {
    (void)sys_force_delete(temp);
  }
}

// A long write asks the disk to start on its bytes this often, so that the
// flush before the replace finds little left to wait for.
constexpr int64_t FLUSH_START_EVERY = 8 * 1024 * 1024;

// The progress of one update run and its cancel.
struct Run {
  UpdProgress progress = nullptr;
  void* context = nullptr;
  int32_t stage = UPD_STAGE_GAME_EXE;
  int64_t done = 0;
  int64_t total = 0;
  bool cancelled = false;
};

// Tells the caller how far the run is. false once it has been cancelled.
bool report(Run* run) {
  if (!run) return true;
  if (!run->cancelled && run->progress &&
      run->progress(run->context, run->stage, run->done, run->total) != 0)
    run->cancelled = true;
  return !run->cancelled;
}

// How a step of the update ended; outcome_of gives the outcome bits it means.
enum class Step { OK, DAMAGED, GAME_DAMAGED, FAILED, CANCELLED };

uint32_t outcome_of(Step s) {
  switch (s) {
    case Step::OK: return UPD_DONE;
    case Step::DAMAGED: return UPD_PACKAGE_DAMAGED;
    case Step::GAME_DAMAGED: return UPD_GAME_DAMAGED;
    case Step::CANCELLED: return 0;  // a cancel leaves no bit
    case Step::FAILED: break;
  }
  return UPD_FAILED;
}

// The sink of one unpack into a file.
struct Writer {
  FileHandle out;
  bool packed;
  Run* run;
  bool write_failed = false;
  int64_t unstarted = 0;
};

int32_t write_piece(void* context, const void* data, int32_t len) {
  auto* w = static_cast<Writer*>(context);
  if (vf_write(w->out, data, len) != len) {
    w->write_failed = true;
    return -1;
  }
  if (!w->packed) {
    w->unstarted += len;
    if (w->unstarted >= FLUSH_START_EVERY) {
      (void)sys_flush_start(w->out);
      w->unstarted = 0;
    }
  }
  if (!w->run) return 0;
  w->run->done += len;
  // The last piece is reported by the finish, once the files are durable:
  // 100% means done.
  if (w->run->done == w->run->total) return 0;
  return report(w->run) ? 0 : -1;
}

// Inflates the stored blob of stored_len bytes that in reads into a new
// file temp, piece by piece, reporting to run (may be null). OK once temp
// holds exactly the verified unpacked bytes, durable (a real file is
// flushed) and closed; otherwise temp is gone and the result says why: a
// stream that fails its checks (or cannot be read) is DAMAGED, a file that
// cannot be written FAILED, a cancel CANCELLED.
Step unpack_to_temp(const char* temp, FileHandle in, int32_t stored_len, bool packed, Run* run) {
  FileHandle out = vf_create(temp, 0);
  if (out == -1) {
    // A create that failed part-way may leave an empty file behind.
    if (!packed) (void)sys_delete(temp);
    return Step::FAILED;
  }
  Writer w{out, packed, run};
  bool unpacked = blob_unpack_stream(in, stored_len, write_piece, &w) > 0;
  bool flushed = packed || (unpacked && sys_flush(out) == 0);
  bool closed = vf_close(out) == 0;
  if (unpacked && flushed && closed) return Step::OK;
  remove_temp(temp, packed);
  if (unpacked || w.write_failed) return Step::FAILED;
  return run && run->cancelled ? Step::CANCELLED : Step::DAMAGED;
}

// A stored file of the package, open, its blob header checked.
struct Stored {
  FileHandle in = -1;
  int32_t stored_len = 0;
  int32_t unpacked = 0;
};

// Opens source and checks its blob header; in is left at the blob's start.
// 1 with *s filled; 0 when there is no such file; -1 (nothing left open)
// when its header is not sound.
int32_t open_stored(const char* source, Stored* s) {
  FileHandle in = vf_open(source, SYS_READ);
  if (in == -1) return 0;
  int32_t stored_len = 0;
  int32_t unpacked = 0;
  if (blob_read_header(in, &stored_len, &unpacked) != 0) {
    (void)vf_close(in);
    return -1;
  }
  *s = Stored{in, stored_len, unpacked};
  return 1;
}

void close_stored(Stored* s) {
  if (s->in != -1) (void)vf_close(s->in);
  s->in = -1;
}

// Whether folder's volume has room for bytes more plus the margin. A volume
// that cannot be asked gets the benefit of the doubt: a write that then
// fails still leaves the game as it was.
bool room_for(const char* folder, int64_t bytes) {
  int64_t free_bytes = 0;
  if (sys_free_space(folder, &free_bytes) != 0) return true;
  return free_bytes >= bytes + UPD_SPACE_MARGIN;
}

// Replaces destination with the complete file temp. A real file moves over
// the destination in one step (sys_replace): at every instant, a kill or a
// power cut included, the destination is its old file or the complete new
// one; one held open by a running game, or in a read-only folder, stays as
// it was. Inside an archive the replace is a delete and a rename in its
// directory, which reach the file together at the next write-back. 0; -1
// with the destination as it was and temp removed.
int32_t put_in_place(const char* destination, const char* temp, bool packed) {
  if (!packed) {
    if (sys_replace(temp, destination) == 0) return 0;
    remove_temp(temp, false);
    return -1;
  }
  (void)vf_delete(destination);  // a missing destination is normal
  if (packed_exists(destination) ||
      vf_rename(temp, destination + file_part_offset(destination)) != 0) {
    remove_temp(temp, true);
    return -1;
  }
  return 0;
}

// ---- the old executable, kept until the pack is in place --------------------

// Pieces in which the old executable is copied and compared.
constexpr int32_t COPY_PIECE = 64 * 1024;

// The size of the real file at path; 0 when it cannot be opened (missing).
int64_t real_file_size(const char* path) {
  FileHandle h = sys_open(path, SYS_READ);
  if (h == -1) return 0;
  int32_t size = sys_size(h);
  (void)sys_close(h);
  return size > 0 ? size : 0;
}

// to receives a copy of the real file from with its permission bits,
// flushed and closed. 0; -1 with nothing left under to.
int32_t copy_file(const char* from, const char* to) {
  FileHandle in = sys_open(from, SYS_READ);
  if (in == -1) return -1;
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  int32_t size = sys_size(in);
  FileHandle out = sys_recreate(to, 0);
  if (out == -1) {
    (void)sys_force_delete(to);  // a create that failed part-way
    return -1;
  }
  void* piece = sys_alloc(COPY_PIECE);
  bool ok = piece != nullptr && size >= 0;
  for (int32_t left = size; ok && left > 0;) {
    int32_t n = left < COPY_PIECE ? left : COPY_PIECE;
    ok = sys_read(in, piece, n) == n && sys_write(out, piece, n) == n;
    left -= n;
  }
  sys_free(piece);
  ok = ok && sys_flush(out) == 0;
  ok = sys_close(out) == 0 && ok;
  if (!ok) {
    (void)sys_force_delete(to);
    return -1;
  }
  sys_copy_mode(from, to);
  return 0;
}

// Whether the real files a and b hold the same bytes; false also when
// either cannot be read.
bool same_content(const char* a, const char* b) {
  FileHandle ha = sys_open(a, SYS_READ);
  FileHandle hb = sys_open(b, SYS_READ);
  auto close_both = on_scope_exit([&] {
    if (ha != -1) (void)sys_close(ha);
    if (hb != -1) (void)sys_close(hb);
  });
  if (ha == -1 || hb == -1) return false;
  int32_t size = sys_size(ha);
  if (size < 0 || sys_size(hb) != size) return false;
  auto* pa = static_cast<uint8_t*>(sys_alloc(COPY_PIECE));
  auto* pb = static_cast<uint8_t*>(sys_alloc(COPY_PIECE));
  auto free_both = on_scope_exit([&] {
    sys_free(pa);
    sys_free(pb);
  });
  if (!pa || !pb) return false;
  for (int32_t left = size; left > 0;) {
    int32_t n = left < COPY_PIECE ? left : COPY_PIECE;
    if (sys_read(ha, pa, n) != n || sys_read(hb, pb, n) != n ||
        std::memcmp(pa, pb, static_cast<size_t>(n)) != 0)
      return false;
    left -= n;
  }
  return true;
}

// Where the game executable from before the update is while the update
// replaces the two files.
enum class Kept {
  NONE,    // the game folder had no executable: none to put back
  FOUND,   // an earlier run's, left by a kill between its two replaces
  MADE,    // a copy made by this run
  FAILED,  // neither: the update must not start its replaces
};

bool real_exists(const char* path) { return sys_attributes(path) != -1; }

// Keeps the game executable at exe_dest as it is before this run's
// replaces in backup, unless backup already holds the one from before an
// earlier run of this same update: an executable that already is this
// update's new one (exe_temp) beside a backup tells of a kill between that
// run's two replaces, and the backup is then the game to put back. Any
// other backup is stale and made afresh. Afterwards backup exists exactly
// when the result is FOUND or MADE.
Kept keep_old_exe(const char* exe_dest, const char* exe_temp, const char* backup) {
  bool have_exe = real_exists(exe_dest);
  if (real_exists(backup)) {
    if (have_exe && same_content(exe_dest, exe_temp)) return Kept::FOUND;
    if (!have_exe && sys_force_delete(backup) != 0) return Kept::FAILED;
  }
  if (!have_exe) return Kept::NONE;
  return copy_file(exe_dest, backup) == 0 ? Kept::MADE : Kept::FAILED;
}

}  // namespace

char* upd_game_folder() { return game_folder; }

int32_t upd_delta_name(int32_t index, char* dst, int32_t capacity) {
  if (index < 1 || index > UPD_MAX_DELTAS || !dst) return -1;
  int n = std::snprintf(dst, static_cast<size_t>(capacity > 0 ? capacity : 0), "%s%02d",
                        UPD_STORED_DELTA_PREFIX, static_cast<int>(index));
  return n > 0 && n < capacity ? 0 : -1;
}

int32_t upd_set_game_folder(const char* folder) {
  if (!folder) return -1;
  return copy_text(game_folder, UPD_GAME_FOLDER_SIZE, folder);
}

uint32_t upd_outcome() { return outcome_bits; }

void upd_set_outcome(uint32_t bits) { outcome_bits = bits; }

namespace {

// A delta of the package, open, its header read; in is left at its start.
struct Delta {
  FileHandle in = -1;
  int32_t stored_len = 0;
  DeltaHeader header{};
};

void close_delta(Delta* d) {
  if (d->in != -1) (void)vf_close(d->in);
  d->in = -1;
}

// Opens the delta stored as name. 1 with *d filled; 0 when the package has
// no such file; -1 (nothing left open) when its header is not sound.
int32_t open_delta(const char* name, Delta* d) {
  FileHandle in = vf_open(name, SYS_READ);
  if (in == -1) return 0;
  int32_t stored_len = vf_size(in);
  DeltaHeader h{};
  if (stored_len < DELTA_HEADER_SIZE || delta_read_header(in, stored_len, &h) != DELTA_OK ||
      vf_seek(in, 0, 0) != 0) {
    (void)vf_close(in);
    return -1;
  }
  *d = Delta{in, stored_len, h};
  return 1;
}

int32_t hash_progress(void* context, int64_t, int64_t) {
  return report(static_cast<Run*>(context)) ? 0 : 1;
}

// What an update installs, open in the package: the new game executable
// and either the full new pack or the delta chosen for the installed pack,
// with that pack open as its base and its hash.
struct Payload {
  Stored exe;
  Stored pack;  // in is -1 when the package carries no full pack
  Delta delta;  // in is -1 when no delta was chosen
  FileHandle base = -1;
  DeltaHash base_hash{};
  bool has_deltas = false;
};

// Closes whatever of p is open; again is harmless.
void close_payload(Payload* p) {
  close_stored(&p->exe);
  close_stored(&p->pack);
  close_delta(&p->delta);
  if (p->base != -1) (void)vf_close(p->base);
  p->base = -1;
}

// Opens the package's deltas one by one and keeps in p the one whose base
// is the installed pack at pack_dest, with that pack open and its hash; none
// is kept when no base matches. Every delta gives the same new pack, so the
// first one found tells the run's total before the (long) hash of the
// installed pack, which reports 0 done. The pack is hashed only when some
// delta names its size.
Step pick_delta(const char* pack_dest, Run* run, Payload* p) {
  FileHandle pack = -1;
  int32_t pack_size = -1;
  auto close_pack = on_scope_exit([&] {
    if (pack != -1) (void)vf_close(pack);
  });
  bool hashed = false;
  for (int32_t i = 1; i <= UPD_MAX_DELTAS; ++i) {
    char name[32];
    if (upd_delta_name(i, name, sizeof name) != 0) return Step::FAILED;
    Delta d;
    int32_t found = open_delta(name, &d);
    if (found == 0) break;
    if (found < 0) return Step::DAMAGED;
    auto close_d = on_scope_exit([&] { close_delta(&d); });
    if (!p->has_deltas) {
      p->has_deltas = true;
      run->total = static_cast<int64_t>(p->exe.unpacked) + d.header.result_size;
      if (!report(run)) return Step::CANCELLED;
      pack = vf_open(pack_dest, SYS_READ);
      pack_size = pack == -1 ? -1 : vf_size(pack);
    }
    if (pack_size < 0 || d.header.base_size != pack_size) continue;
    if (!hashed) {
      int32_t r = delta_hash_file(pack, &p->base_hash, hash_progress, run);
      if (r != DELTA_OK) return r == DELTA_CANCELLED ? Step::CANCELLED : Step::FAILED;
      hashed = true;
    }
    if (delta_hash_equal(&d.header.base_hash, &p->base_hash)) {
      close_d.release();
      p->delta = d;
      close_pack.release();
      p->base = pack;
      return Step::OK;
    }
  }
  return Step::OK;
}

// Step 3a of upd_apply_marked: opens what the update installs into p and
// sets the run's total.
Step open_payload(const char* pack_dest, Run* run, Payload* p) {
  if (open_stored(UPD_STORED_GAME_EXE, &p->exe) != 1) return Step::DAMAGED;
  if (open_stored(UPD_STORED_PACK, &p->pack) < 0) return Step::DAMAGED;
  Step s = pick_delta(pack_dest, run, p);
  if (s != Step::OK) return s;
  const bool use_delta = p->delta.in != -1;
  if (!use_delta && p->pack.in == -1) return p->has_deltas ? Step::GAME_DAMAGED : Step::DAMAGED;
  run->total = static_cast<int64_t>(p->exe.unpacked) +
               (use_delta ? p->delta.header.result_size : p->pack.unpacked);
  return Step::OK;
}

// Writes the new pack into a new file temp by applying the delta d to the
// installed pack base (hash base_hash), reporting to run. As unpack_to_temp:
// OK once temp holds the result, its size and hash checked, durable and
// closed; otherwise temp is gone. A delta that breaks its rules is DAMAGED;
// an installed pack that changed since it was hashed GAME_DAMAGED.
Step apply_delta_to_temp(const char* temp, const Delta& d, FileHandle base,
                         const DeltaHash* base_hash, Run* run) {
  FileHandle out = vf_create(temp, 0);
  if (out == -1) {
    (void)sys_delete(temp);
    return Step::FAILED;
  }
  Writer w{out, false, run};
  int32_t r = vf_seek(d.in, 0, 0) == 0
                  ? delta_apply_stream(d.in, d.stored_len, base, base_hash, write_piece, &w,
                                       nullptr, nullptr)
                  : DELTA_IO_FAILED;
  bool applied = r == DELTA_OK;
  bool flushed = applied && sys_flush(out) == 0;
  bool closed = vf_close(out) == 0;
  if (applied && flushed && closed) return Step::OK;
  remove_temp(temp, false);
  if (applied || w.write_failed) return Step::FAILED;
  if (run && run->cancelled) return Step::CANCELLED;
  if (r == DELTA_DAMAGED) return Step::DAMAGED;
  if (r == DELTA_BASE_MISMATCH) return Step::GAME_DAMAGED;
  return Step::FAILED;  // the installed pack could not be read
}

// Step 4: both new files into their temporary files. OK with both complete
// and durable; otherwise neither is left.
Step write_temps(const Payload& p, const char* exe_temp, const char* pack_temp, Run* run) {
  Step s = unpack_to_temp(exe_temp, p.exe.in, p.exe.stored_len, false, run);
  if (s != Step::OK) return s;
  run->stage = UPD_STAGE_PACK;
  if (!report(run)) {
    s = Step::CANCELLED;
  } else if (p.delta.in != -1) {
    s = apply_delta_to_temp(pack_temp, p.delta, p.base, &p.base_hash, run);
  } else {
    s = unpack_to_temp(pack_temp, p.pack.in, p.pack.stored_len, false, run);
  }
  if (s != Step::OK) remove_temp(exe_temp, false);
  return s;
}

// Step 5: the complete temporary files take their destinations' places,
// both or neither; backup keeps the old executable meanwhile.
Step put_both_in_place(const char* exe_dest, const char* exe_temp, const char* pack_dest,
                       const char* pack_temp, const char* backup) {
  // One file held open must stop the update before the other is replaced.
  Kept kept = Kept::FAILED;
  if (sys_can_replace(exe_dest) == 0 && sys_can_replace(pack_dest) == 0)
    kept = keep_old_exe(exe_dest, exe_temp, backup);
  if (kept == Kept::FAILED) {
    remove_temp(exe_temp, false);
    remove_temp(pack_temp, false);
    return Step::FAILED;
  }
  if (put_in_place(exe_dest, exe_temp, false) != 0) {
    remove_temp(pack_temp, false);
    if (kept == Kept::MADE) (void)sys_force_delete(backup);
    return Step::FAILED;
  }
  if (put_in_place(pack_dest, pack_temp, false) != 0) {
    // The old executable goes back, in one step as it went. Should that
    // fail too, the three files are what a kill here would leave, which
    // the next run finishes.
    if (kept == Kept::NONE) {
      (void)sys_force_delete(exe_dest);
    } else {
      (void)sys_replace(backup, exe_dest);
    }
    return Step::FAILED;
  }
  // A backup that stays (its delete failed) goes at the next run, which
  // finds the marker.
  if (kept != Kept::NONE) (void)sys_force_delete(backup);
  return Step::OK;
}

// Steps 3a, 4 and 5 of upd_apply_marked, the package mounted: the outcome bits.
uint32_t install_both(const char* folder, const char* exe_dest, const char* pack_dest, Run* run) {
  char exe_temp[SYS_MAX_PATH];
  char pack_temp[SYS_MAX_PATH];
  char backup[SYS_MAX_PATH];
  if (temp_path(exe_temp, exe_dest) != 0 || temp_path(pack_temp, pack_dest) != 0 ||
      backup_path(backup, exe_dest) != 0)
    return UPD_FAILED;
  Payload payload;
  auto close = on_scope_exit([&] { close_payload(&payload); });
  Step s = open_payload(pack_dest, run, &payload);
  // The old executable's copy needs room too.
  if (s == Step::OK && !room_for(folder, run->total + real_file_size(exe_dest))) s = Step::FAILED;
  if (s == Step::OK && !report(run)) s = Step::CANCELLED;
  if (s == Step::OK) s = write_temps(payload, exe_temp, pack_temp, run);
  // The package and the installed pack are let go before anything in the
  // game folder is replaced.
  close_payload(&payload);
  if (s != Step::OK) return outcome_of(s);
  run->stage = UPD_STAGE_FINISH;
  if (!report(run)) {
    remove_temp(exe_temp, false);
    remove_temp(pack_temp, false);
    return outcome_of(Step::CANCELLED);
  }
  // From here on a cancel waits: the replaces run to their end.
  return outcome_of(put_both_in_place(exe_dest, exe_temp, pack_dest, pack_temp, backup));
}

}  // namespace

uint32_t upd_apply_marked(const char* package_path, const char* folder, const char* marker,
                          UpdProgress progress, void* context) {
  outcome_bits = 0;
  // Archives mounted before the run must not answer for the marker or the
  // stored files.
  pak_unmount_all();

  char pack_path[WORK_PATH_SIZE];
  char exe_dest[WORK_PATH_SIZE];
  char pack_dest[WORK_PATH_SIZE];
  if (!folder || !marker || build_path(pack_path, folder, UPD_INSTALLED_PACK) != 0 ||
      build_path(exe_dest, folder, UPD_GAME_EXE) != 0 ||
      build_path(pack_dest, folder, UPD_PACK_FILE) != 0) {
    outcome_bits = UPD_FAILED;
    return outcome_bits;
  }
  char own_path[SYS_MAX_PATH];
  bool own_path_fits = package_path && copy_text(own_path, SYS_MAX_PATH, package_path) == 0;

  // The marker test; the installed pack is closed again before anything in
  // the game folder is written. A pack that does not mount means the update
  // runs.
  if (pak_mount(pack_path, SYS_READ) != -1) {
    char name[VF_FIND_BUFFER_SIZE];
    if (vf_find_first(marker, SYS_FA_NORMAL, name) == 0) outcome_bits |= UPD_ALREADY_APPLIED;
    pak_unmount_all();
  }
  if (outcome_bits != 0) {
    // The update is in place: an old executable still kept beside the game
    // outlived its run by a kill (or a failed delete) and is of no more use.
    char backup[SYS_MAX_PATH];
    if (backup_path(backup, exe_dest) == 0 && real_exists(backup)) (void)sys_force_delete(backup);
    return outcome_bits;
  }

  if (!own_path_fits || pak_mount(own_path, SYS_READ) == -1) {
    outcome_bits = UPD_PACKAGE_DAMAGED;
    return outcome_bits;
  }
  // A package answering to the game folder's drive would take the writes
  // meant for the game folder.
  if (pak_slot_for_path(exe_dest) != -1 || pak_slot_for_path(pack_dest) != -1) {
    pak_unmount_all();
    outcome_bits = UPD_PACKAGE_DAMAGED;
    return outcome_bits;
  }

  Run run;
  run.progress = progress;
  run.context = context;
  outcome_bits = install_both(folder, exe_dest, pack_dest, &run);
  pak_unmount_all();
  return outcome_bits;
}

uint32_t upd_apply_from(const char* package_path, const char* folder, UpdProgress progress,
                        void* context) {
  pak_unmount_all();
  UpdPackageSettings settings;
  if (upd_read_package_settings(package_path, &settings) != 0) {
    outcome_bits = UPD_PACKAGE_DAMAGED;
    return outcome_bits;
  }
  return upd_apply_marked(package_path, folder, settings.marker, progress, context);
}

void upd_apply(UpdProgress progress, void* context) {
  char own_path[SYS_MAX_PATH];
  // Empty when the path does not fit: the mount then fails and the outcome
  // is UPD_PACKAGE_DAMAGED, as for any package that cannot be used.
  path_command_word("", 0, own_path, SYS_MAX_PATH);
  (void)upd_apply_from(own_path, game_folder, progress, context);
}

int32_t upd_unpack_file(const char* destination, const char* source) {
  if (!destination || !source) return -1;
  char temp[SYS_MAX_PATH];
  if (temp_path(temp, destination) != 0) return -1;
  if (pak_slot_for_path(destination) != -1 &&
      std::strlen(pak_stored_name(destination)) >= static_cast<size_t>(PAK_NAME_SIZE)) {
    return -1;  // could never be renamed into place
  }

  // The source stays open while the temporary file is written, so the two
  // must not be one file.
  if (same_name(temp, source)) return -1;
  bool packed = pak_slot_for_path(destination) != -1;

  FileHandle in = vf_open(source, SYS_READ);
  if (in == -1) return -1;
  auto close_in = on_scope_exit([&] { (void)vf_close(in); });
  int32_t stored_len = 0;
  int32_t unpacked = 0;
  // A blob whose header cannot be right never gets as far as a temporary file.
  if (blob_read_header(in, &stored_len, &unpacked) != 0) return -1;
  if (unpack_to_temp(temp, in, stored_len, packed, nullptr) != Step::OK) return -1;
  // The source is closed before the destination goes: its archive may be the
  // destination's, and the destination may be the source itself.
  (void)vf_close(in);
  close_in.release();
  return put_in_place(destination, temp, packed);
}

int32_t upd_unpack_matching(const char* pattern) {
  if (!pattern) return 0;
  char match[VF_FIND_BUFFER_SIZE];
  char destination[VF_FIND_BUFFER_SIZE];
  if (vf_find_first_path(pattern, SYS_FA_NORMAL, match) != 0) return 0;
  for (;;) {
    size_t len = std::strlen(match);
    if (len > MATCH_PATH_LIMIT) return 0;  // refused, never cut
    std::memcpy(destination, match, len + 1);
    destination[0] = UPD_PACK_LAST_DRIVE;
    if (upd_unpack_file(destination, match) != 0) return 0;
    if (vf_find_next_path(match) != 0) return 1;
  }
}
