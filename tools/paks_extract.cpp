// paks extract: packed files out to real ones. Each packed name is checked
// before it becomes a real path (no absolute paths, no climbing out), and a
// file gets its name only once complete. An update package comes out as
// players get it: its stored blobs inflated, or its pack made from a delta
// and the player's old pack (the blob and delta calls, as the updater uses
// them).
#include "app/upd.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_mount.h"
#include "tools/paks_package.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Copies a packed file into the real file target through buf (PAK_COPY_BUFFER_SIZE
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
    *problem = "cannot be created: " + paks_cause("unknown cause");
    return -1;
  }
  auto drop_out = on_scope_exit([&] {
    (void)sys_close(out);
    (void)sys_delete(tmp.c_str());
  });
  int32_t left = size;
  while (left > 0) {
    int32_t want = std::min(left, PAK_COPY_BUFFER_SIZE);
    int32_t got = vf_read(in, buf.data(), want);
    if (got != want) {
      *problem = "short read from the archive";
      return -1;
    }
    if (write_all(out, buf.data(), got) != 0) {
      *problem = "write failed: " + paks_cause("unknown cause");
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

// The relative real path of a packed name inside the extraction folder, with
// '\\' between its parts; empty with *why set when the name must not be
// written (paks_name_refusal).
std::string extract_path(const std::string& name, std::string* why) {
  std::string refusal = paks_name_refusal(name);
  if (!refusal.empty()) {
    *why = "refused: " + refusal;
    return {};
  }
  size_t i = 0;
  if (name.size() >= 2 && name[1] == ':') {
    i = 2;
    if (i < name.size() && name[i] == '\\') ++i;
  }
  std::string out = name.substr(i);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// A file of an update package on its way out: written unnamed, named only
// once complete; dropped (its temporary name too) unless published.
struct Unnamed {
  std::string target;
  std::string tmp;
  FileHandle h = -1;

  explicit Unnamed(std::string path) : target(std::move(path)), tmp(target + PART_SUFFIX) {}
  ~Unnamed() {
    if (h == -1) return;
    (void)sys_close(h);
    (void)sys_delete(tmp.c_str());
  }
  Unnamed(const Unnamed&) = delete;
  Unnamed& operator=(const Unnamed&) = delete;
  bool create(std::string* problem) {
    h = sys_create_unnamed(target.c_str(), tmp.c_str());
    if (h == -1) *problem = "cannot be created: " + paks_cause("unknown cause");
    return h != -1;
  }
  bool publish(std::string* problem) {
    const FileHandle done = h;
    h = -1;
    if (sys_publish(done, target.c_str(), tmp.c_str()) == 0) return true;
    *problem = replace_problem(target);
    return false;
  }
};

struct BlobOut {
  FileHandle out;
  PaksProgress* line;
  bool write_failed = false;
};

int32_t write_piece(void* context, const void* data, int32_t len) {
  auto* b = static_cast<BlobOut*>(context);
  if (sys_write(b->out, data, len) != len) {
    b->write_failed = true;
    return -1;
  }
  b->line->advance(len);
  return paks_interrupted() ? -1 : 0;
}

// The stored blob name inflated into out. PAKS_OK, or the exit code after
// a line that names the blob or out's file.
int inflate_into(const Mount& m, const char* name, Unnamed& out, PaksProgress* line) {
  FileHandle in = vf_open(name, SYS_READ);
  if (in == -1) return paks_error(m.path(), std::string(name) + ": missing; the package is damaged");
  auto close_in = on_scope_exit([&] { (void)vf_close(in); });
  int32_t stored = 0;
  int32_t unpacked = 0;
  if (blob_read_header(in, &stored, &unpacked) != 0)
    return paks_error(m.path(), std::string(name) + ": the blob's header is damaged");
  BlobOut sink{out.h, line};
  if (blob_unpack_stream(in, stored, write_piece, &sink) == unpacked) return PAKS_OK;
  if (paks_interrupted()) return paks_stopped(paks_local_path(out.target), "interrupted; nothing written");
  if (sink.write_failed)
    return paks_error(paks_local_path(out.target), "write failed: " + paks_cause("unknown cause"));
  return paks_error(m.path(), std::string(name) +
                                  ": the blob is damaged (it does not inflate to its size and checksum)");
}

// The pack a delta of the package gives from the player's pack: the
// delta whose base has base_size bytes and base_hash, or "" when none has.
// *damaged when a delta's header cannot be read.
std::string delta_for(int32_t base_size, const DeltaHash& base_hash, bool* damaged) {
  *damaged = false;
  std::string found;
  paks_for_each_delta([&](const char* name, const DeltaHeader& d, int32_t read) {
    *damaged = read != DELTA_OK;
    if (*damaged || (d.base_size == base_size && delta_hash_equal(&d.base_hash, &base_hash)))
      found = name;
    return found.empty();
  });
  return found;
}

// An update package as the players get it: the game executable and the
// update pack, inflated (the pack from the delta for --base OLD_PACK when
// the package has one, as the updater picks it), both complete before
// either is named. Nothing is written when the pack cannot be made.
int extract_package(const Mount& m, const PaksArgs& a, const std::string& dir) {
  FileHandle full = vf_open(UPD_STORED_PACK, SYS_READ);
  const bool has_full = full != -1;
  if (has_full) (void)vf_close(full);
  const std::string* base = a.value("--base");
  if (!base && !has_full)
    return paks_error(m.path(), "carries the update pack only as deltas against earlier packs; give the "
                                "pack a player has with --base OLD_PACK to extract the new one (paks list "
                                "shows each delta's base, paks hash a pack's)");
  std::string delta;
  DeltaHash base_hash{};
  FileHandle base_h = -1;
  auto close_base = on_scope_exit([&] {
    if (base_h != -1) (void)sys_close(base_h);
  });
  if (base) {
    int32_t base_size = 0;
    if (std::string why = paks_source_size(*base, "a delta's base is", &base_size); !why.empty())
      return paks_error(*base, why);
    base_h = sys_open(base->c_str(), SYS_READ);
    if (base_h == -1) return paks_error(*base, "cannot be opened: " + paks_cause("unreadable"));
    {
      PaksProgress line("hashing " + *base, base_size);
      PaksDeltaLine ctx{&line, 0, "hashing"};
      const int32_t r = delta_hash_file(base_h, &base_hash, paks_delta_progress, &ctx);
      if (r == DELTA_CANCELLED) return paks_stopped(*base, "interrupted; nothing written");
      if (r != DELTA_OK) return paks_error(*base, "read failed");
    }
    bool damaged = false;
    delta = delta_for(base_size, base_hash, &damaged);
    if (damaged) return paks_error(m.path(), delta + ": the delta's header is damaged");
    if (delta.empty() && !has_full)
      return paks_error(*base, "no delta of " + m.path() + " has this pack as its base, and the package "
                               "carries no full pack (paks list shows each delta's base, paks hash this pack's)");
  }

  const std::string exe_path = paks_join(dir, UPD_GAME_EXE);
  const std::string pack_path = paks_join(dir, UPD_PACK_FILE);
  if (pack_path.size() + sizeof PART_SUFFIX > static_cast<size_t>(SYS_MAX_PATH))
    return paks_error(paks_local_path(dir), "the paths in it would be too long");
  if (!make_dirs(dir))
    return paks_error(paks_local_path(dir), "cannot create the folder: " + paks_cause("unknown cause"));
  Unnamed exe(exe_path);
  Unnamed pack(pack_path);
  std::string problem;
  PaksProgress line("extracting " + std::string(UPD_GAME_EXE), 0);
  if (!exe.create(&problem)) return paks_error(paks_local_path(exe.target), problem);
  if (int r = inflate_into(m, UPD_STORED_GAME_EXE, exe, &line); r != PAKS_OK) return r;
  line.set_label("extracting " + std::string(UPD_PACK_FILE));
  if (!pack.create(&problem)) return paks_error(paks_local_path(pack.target), problem);
  if (delta.empty()) {
    if (int r = inflate_into(m, UPD_STORED_PACK, pack, &line); r != PAKS_OK) return r;
  } else {
    FileHandle in = vf_open(delta.c_str(), SYS_READ);
    if (in == -1) return paks_error(m.path(), delta + ": cannot be opened in the archive");
    auto close_in = on_scope_exit([&] { (void)vf_close(in); });
    PaksDeltaLine ctx{&line, 0, "applying"};
    const int32_t r = delta_apply(pack.h, in, vf_size(in), base_h, &base_hash, paks_delta_progress, &ctx);
    if (r == DELTA_CANCELLED) return paks_stopped(paks_local_path(pack.target), "interrupted; nothing written");
    if (r == DELTA_DAMAGED)
      return paks_error(m.path(), delta + ": the delta is damaged (applied to " + *base +
                                      " it does not give the pack it names)");
    if (r != DELTA_OK)
      return paks_error(paks_local_path(pack.target), "write failed: " + paks_cause("unknown cause"));
  }
  line.done();
  if (!exe.publish(&problem)) return paks_error(paks_local_path(exe.target), problem);
  if (!pack.publish(&problem)) return paks_error(paks_local_path(pack.target), problem);
  return PAKS_OK;
}

}  // namespace

int paks_extract(const PaksArgs& a) {
  Mount m;
  if (int r = m.mount(a.positional[0], SYS_READ); r != PAKS_OK) return r;
  const std::string* dir_opt = a.value("-C");
  std::string dir = dir_opt ? *dir_opt : std::string(".");
  if (dir.empty()) return paks_usage_error("extract", "-C wants a folder");
  // An update package comes out as players get it, unless its stored
  // records are asked for.
  const bool package = paks_is_package() && !a.has("--stored");
  if (a.value("--base") && !package)
    return paks_usage_error("extract", "--base goes with an update package extracted as players get it");
  if (package && a.positional.size() > 1)
    return paks_usage_error("extract", "an update package is extracted whole, as players get it; "
                                       "--stored writes its records as stored, which PATTERNs select");
  if (package) return extract_package(m, a, dir);

  std::vector<std::string> patterns;
  for (size_t i = 1; i < a.positional.size(); ++i) {
    std::string pattern;
    if (int r = name_in_archive(m, a.positional[i], &pattern); r != PAKS_OK) return r;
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

  // Patterns that match nothing stop the command before anything is
  // written; a name that cannot be written is reported and left out, and
  // the rest is extracted (as tar does), with a count at the end.
  int unmatched = 0;
  for (size_t p = 0; p < patterns.size(); ++p) {
    if (!pattern_used[p]) {
      paks_error(m.path(), printable_name(patterns[p].c_str()) + ": no packed file matches");
      ++unmatched;
    }
  }
  if (unmatched > 0) return PAKS_FAILED;
  const size_t matched = picked.size();
  std::vector<Entry> kept;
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
    std::string target = dir + "\\" + rel;
    if (rel.empty()) {
      paks_error(m.path(), printable_name(e.name.c_str()) + ": " + why);
    } else if (!m.reaches(e.name)) {
      not_reachable(m, e.name);
    } else if (target.size() + sizeof PART_SUFFIX > static_cast<size_t>(SYS_MAX_PATH)) {
      paks_error(m.path(), printable_name(e.name.c_str()) + ": refused: the path in " + paks_local_path(dir) +
                               " would be too long");
    } else {
      kept.push_back(e);
      targets.push_back(target);
      total += e.size;
    }
  }
  picked.swap(kept);
  const size_t refused = matched - picked.size();
  auto summary = [&](size_t written) {
    return std::to_string(written) + " of " + std::to_string(matched) + " files extracted";
  };

  if ((refused == 0 || !picked.empty()) && !make_dirs(dir))
    return paks_error(paks_local_path(dir), "cannot create the folder: " + paks_cause("unknown cause"));
  PaksProgress progress("extracting", total);
  std::set<std::string> made;  // folders known to exist
  std::vector<uint8_t> buf(PAK_COPY_BUFFER_SIZE);
  // Each file gets its name only when complete and takes the place of an
  // old one in one step, so a kill leaves every file whole, old or new.
  // Files are not flushed one by one: a flush per file made an extract of
  // many small files several times slower, and extractors make no promise
  // of their own about a power cut (a second run extracts again what one
  // lost).
  for (size_t k = 0; k < picked.size(); ++k) {
    const Entry& e = picked[k];
    const std::string& target = targets[k];
    if (paks_interrupted())
      return paks_stopped(paks_local_path(dir), "interrupted; " + summary(k));
    progress.set_label("extracting " + printable_name(e.name.c_str()));
    std::string folder = dir_part(target);
    if (!folder.empty() && made.count(folder) == 0) {
      if (!make_dirs(folder))
        return paks_error(paks_local_path(folder), "cannot create the folder: " + paks_cause("unknown cause"));
      made.insert(folder);
    }
    std::string problem;
    const std::string tmp = target + PART_SUFFIX;
    if (extract_one(e.name, e.size, target, tmp, buf, &progress, &problem) != 0)
      return paks_error(paks_local_path(target), problem);
  }
  if (refused > 0)
    return paks_error(paks_local_path(dir), summary(picked.size()) + "; " + std::to_string(refused) + " refused");
  return PAKS_OK;
}
