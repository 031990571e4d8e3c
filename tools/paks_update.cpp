// paks: building update packages. mkupdate builds the package the updater
// carries (an archive on drive '#' holding the new game executable and the
// update pack, whole or as deltas, appended to a copy of the updater; signed
// when asked) in four steps: the plan (every input measured and checked
// before the long work), the payload (whole files or deltas, whichever is
// smaller), the package built and checked in temporary files beside OUT,
// and its publication in OUT's place. paks_pack_file deflates one real file
// into an archive for mkupdate and add. Looking into a package (list,
// verify) is paks_package.cpp, whose checks of the inputs this shares;
// apply is paks_apply.cpp.
#include "app/upd.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_package.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string LIMIT_TEXT = std::to_string(PAKS_SIZE_LIMIT);

// ---- what mkupdate was asked for ----------------------------------------------

// A real file the package is made from: the option that named it, its path, its size.
struct Input {
  std::string option;
  std::string path;
  int32_t size = 0;
};

// mkupdate's command line as named parts, every input measured and checked
// before the long work begins.
struct Plan {
  std::string out;
  Input updater{"--updater", {}, 0};
  Input game{"--game", {}, 0};
  Input pack{"--pack", {}, 0};
  std::vector<Input> bases;
  int32_t level = -1;
  UpdPackageSettings settings{};
  bool with_settings = false;  // --marker or --title: the package carries its settings file
  bool sign = false;
  PaksSigning signing;
};

// A packed file of the package and the real file its bytes come from.
struct Part {
  std::string stored_name;  // inside the package
  std::string source;       // deflated from (Payload::deflated) or stored as it is (Payload::raw)
  int32_t size = 0;         // of source
};

// What goes into the package.
struct Payload {
  std::vector<Part> deflated;  // deflated straight into the archive: the game, the pack without bases
  std::vector<Part> raw;       // blobs made beforehand: the deltas, the weighed full pack
  std::vector<Part> whole;     // inflated again from the finished package and compared with the source
  int32_t deltas = 0;
  std::vector<std::string> notes;  // for the summary
};

// The temporary files beside OUT: removed on every path, but the package
// that publish puts in OUT's place.
struct Scratch {
  explicit Scratch(const std::string& out) {
    const std::string stem = out.substr(0, out.size() - 4);
    pak = stem + ".paks-part.pak";
    exe = stem + ".paks-part.exe";
    signed_exe = stem + ".paks-part-signed.exe";
    full = stem + ".paks-part.full";
    for (const std::string* f : {&pak, &exe, &signed_exe, &full}) (void)sys_force_delete(f->c_str());
  }
  ~Scratch() {
    pak_unmount_all();
    for (const std::string* f : {&pak, &exe, &signed_exe, &full}) (void)sys_force_delete(f->c_str());
    for (const std::string& d : deltas) (void)sys_force_delete(d.c_str());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string delta(size_t i) {
    deltas.push_back(pak.substr(0, pak.size() - 4) + ".d" + std::to_string(i + 1));
    return deltas.back();
  }
  std::string pak, exe, signed_exe, full;
  std::vector<std::string> deltas;
};

// A signal stopped mkupdate during phase: OUT was not written.
int stopped(const Plan& p, const std::string& phase) {
  return paks_stopped(paks_local_path(p.out), "interrupted while " + phase + "; not written");
}

// A temporary beside OUT could not be created or written: named as OUT,
// with the system's cause.
int not_written(const Plan& p, const std::string& why) {
  return paks_error(paks_local_path(p.out), why + "; not written");
}

std::string package_too_large() {
  return "the package would pass " + LIMIT_TEXT +
         " bytes, the most an update package holds (signed 32-bit offsets)";
}

// ---- reading real files as blob sources -----------------------------------------

// The source of a streamed pack: a real file read piece by piece. A signal
// ends the pack at the next piece.
struct FileSource {
  FileHandle h;
  PaksProgress* progress;
  const char* phase;  // for paks_phase_seam
  bool failed = false;
};

int32_t read_source(void* context, void* buf, int32_t len) {
  auto* s = static_cast<FileSource*>(context);
  if (paks_interrupted()) return 0;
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
  paks_phase_seam(s->phase);
  return len;
}

// What a stored file's stream must give: the source again, piece by piece.
struct Comparison {
  FileHandle source;
  PaksProgress* progress;
  std::vector<uint8_t> buf;
  bool differs = false;
};

int32_t compare_with_source(void* context, const void* data, int32_t len) {
  auto* c = static_cast<Comparison*>(context);
  if (paks_interrupted()) return -1;
  if (c->buf.size() < static_cast<size_t>(len)) c->buf.resize(static_cast<size_t>(len));
  FileSource src{c->source, c->progress, "checking"};
  if (read_source(&src, c->buf.data(), len) != len || std::memcmp(c->buf.data(), data, len) != 0) {
    c->differs = true;
    return -1;
  }
  return 0;
}

// ---- the plan ---------------------------------------------------------------------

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
// about (into warnings): the maker may know better, but an older package
// would then apply over the new game.
int check_update_pack(const std::string& pack, const std::string& marker, std::vector<std::string>* warnings) {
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
  warnings->push_back(pack + ": warning: holds no earlier marker of the series (such as " + UPD_MARKER +
                      "); an update pack keeps every earlier marker, or an older package would apply "
                      "over this update");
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
    if (std::string why = paks_gbk_form(*value, &gbk); !why.empty())
      return paks_usage_error("mkupdate", std::string(o.name) + " " + why);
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

// Why the first size bytes of the real file path cannot be an updater, or
// an empty string: a Windows program (PE) or an ELF program (the native
// updater), unsigned (the whole package is signed, never the updater alone)
// and without an appended archive (a package inside a package would never
// be found by the updater).
std::string updater_problem(const std::string& path, int32_t size) {
  int state = PAK_PE_NOT_PE;
  if (paks_updater_kind(path, &state) == PAKS_NOT_A_PROGRAM)
    return "not a program (neither a Windows PE nor an ELF file)";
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

// Measures an input: its size into in->size, or the error naming it.
int measure(Input* in, const char* too_large) {
  if (std::string why = paks_source_size(in->path, too_large, &in->size); !why.empty())
    return paks_error(in->path, why);
  return PAKS_OK;
}

// ---- the maker's mistakes, refused before the long work -----------------------

// --game must be the new game: a program with nothing appended, never an
// update package (or the pack, mixed up with it).
int check_game(const Input& game) {
  const std::string what = "--game " + game.path;
  // By its first bytes, as the systems tell their programs: every Windows
  // program (PE) begins with a DOS header's "MZ", a Linux one with ELF's.
  uint8_t head[4] = {};
  const FileHandle h = sys_open(game.path.c_str(), SYS_READ);
  const int32_t got = h == -1 ? 0 : sys_read(h, head, 4);
  if (h != -1) (void)sys_close(h);
  const bool mz = got >= 2 && head[0] == 'M' && head[1] == 'Z';
  const bool elf = got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  if (!mz && !elf)
    return paks_error(what, "not a program (neither a Windows nor an ELF executable); give the new game "
                            "executable");
  PakProbe probe{};
  if (pak_probe(game.path.c_str(), &probe) != PAK_PROBE_OK) return PAKS_OK;
  const int32_t slot = pak_mount(game.path.c_str(), SYS_READ);
  const bool package = slot >= 0 && paks_is_package();
  pak_unmount(slot);
  return paks_error(what, package ? "is an update package, not the game; give the new game executable"
                                  : "carries an appended archive; give the bare game executable");
}

// Whether two inputs of the same size hold the same bytes, by their hashes
// (kept in hashes, so each file is read once). PAKS_OK with *same set, or
// the exit code when a signal or a read stopped the hashing.
int same_content(const Plan& p, const Input& x, const Input& y,
                 std::vector<std::pair<std::string, DeltaHash>>& hashes, bool* same) {
  *same = false;
  if (x.size != y.size) return PAKS_OK;
  DeltaHash h[2] = {};
  const Input* in[2] = {&x, &y};
  for (int k = 0; k < 2; ++k) {
    auto known = std::find_if(hashes.begin(), hashes.end(), [&](const auto& e) { return e.first == in[k]->path; });
    if (known != hashes.end()) {
      h[k] = known->second;
      continue;
    }
    if (std::string why = paks_hash_file(in[k]->path, in[k]->size, &h[k]); !why.empty()) {
      if (paks_interrupted()) return stopped(p, "hashing " + in[k]->path);
      return paks_error(in[k]->option + " " + in[k]->path, why);
    }
    hashes.push_back({in[k]->path, h[k]});
  }
  *same = delta_hash_equal(&h[0], &h[1]);
  return PAKS_OK;
}

// The live names of the mounted slot that are markers of the package's
// series: its own marker, or an earlier one (earlier_marker).
std::vector<std::string> series_markers(int32_t slot, const std::string& marker) {
  std::vector<std::string> found;
  PakSlotInfo info{};
  (void)pak_slot_info(slot, &info);
  for (int32_t i = 0; i < info.record_count; ++i) {
    const DirRecord* r = pak_record(slot, i);
    if (r && r->data_offset != 0 &&
        (pak_compare_names(r->name, marker.c_str()) == 0 || earlier_marker(r->name, marker)))
      found.emplace_back(r->name);
  }
  return found;
}

// Each --base must be an earlier update pack: an archive answering drive
// '@', not the new pack, named once, not yet holding this package's
// marker; and the new pack must keep every marker a base holds, or the
// older package would apply over this update later.
int check_bases(const Plan& p) {
  const std::string marker = p.settings.marker;
  std::vector<std::pair<std::string, DeltaHash>> hashes;
  std::vector<std::pair<std::string, const Input*>> kept;  // a base's markers the new pack must hold
  for (size_t i = 0; i < p.bases.size(); ++i) {
    const Input& base = p.bases[i];
    const std::string what = "--base " + base.path;
    if (pak_is_exe_name(base.path.c_str()))
      return paks_error(what, "is a program (an earlier update package?), not an update pack; give the "
                              "update pack the players have now");
    bool same = sys_same_file(base.path.c_str(), p.pack.path.c_str()) == 1;
    if (!same) {
      if (int r = same_content(p, base, p.pack, hashes, &same); r != PAKS_OK) return r;
    }
    if (same) return paks_error(what, "holds the new pack itself (--pack); a base is the pack the players have now");
    for (size_t j = 0; j < i; ++j) {
      bool twice = sys_same_file(base.path.c_str(), p.bases[j].path.c_str()) == 1;
      if (!twice) {
        if (int r = same_content(p, base, p.bases[j], hashes, &twice); r != PAKS_OK) return r;
      }
      if (twice) return paks_error(what, "is the same pack as --base " + p.bases[j].path + "; give each base once");
    }
    const int32_t slot = pak_mount(base.path.c_str(), SYS_READ);
    if (slot < 0) return paks_error(what, "not an archive, or it is damaged; a base is an earlier update pack");
    auto unmount = on_scope_exit([&] { pak_unmount(slot); });
    if (pak_slot_for_path(marker.c_str()) != slot)
      return paks_error(what, "does not answer to drive '@': not an update pack");
    if (pak_lookup(marker.c_str(), 0) != nullptr)
      return paks_error(what, "already holds this package's marker " + paks_show_name(marker) +
                                  ": every player with it would be told the game is up to date; give "
                                  "this update its own --marker (and --title)");
    for (std::string& m : series_markers(slot, marker)) kept.push_back({std::move(m), &base});
  }
  if (kept.empty()) return PAKS_OK;
  const int32_t slot = pak_mount(p.pack.path.c_str(), SYS_READ);
  if (slot < 0) return paks_error(p.pack.path, "not an archive, or it is damaged");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  for (const auto& [m, base] : kept)
    if (pak_lookup(m.c_str(), 0) == nullptr)
      return paks_error("--pack " + p.pack.path, "lacks the marker " + paks_show_name(m) + " that --base " +
                                                     base->path + " holds; an older package would then "
                                                     "apply over this update");
  return PAKS_OK;
}

// mkupdate's options as a plan, each input checked as far as it can be
// before the long work: PAKS_OK, or the exit code after the one line that
// names the option and its problem.
int plan_package(const PaksArgs& a, Plan* p) {
  const std::string* updater = a.value("--updater");
  const std::string* game = a.value("--game");
  const std::string* pack = a.value("--pack");
  const std::string* out = a.value("-o");
  if (!updater || !game || !pack || !out)
    return paks_usage_error("mkupdate", "--updater, --game, --pack and -o are required");
  p->updater.path = *updater;
  p->game.path = *game;
  p->pack.path = *pack;
  p->out = *out;
  if (const std::string* l = a.value("--level")) {
    if (l->size() != 1 || (*l)[0] < '0' || (*l)[0] > '9')
      return paks_usage_error("mkupdate", "--level wants 0 to 9");
    p->level = (*l)[0] - '0';
  }
  if (!pak_is_exe_name(out->c_str()))
    return paks_error(*out, "the output name must end in .exe (the updater finds its package so)");
  if (const std::string folder = dir_part(*out); !folder.empty() && !is_directory(folder))
    return paks_error(paks_local_path(*out), "cannot be created: no such folder " + paks_local_path(folder));
  for (const PaksOption& o : a.options)
    if (o.name == "--base") p->bases.push_back({"--base", o.value, 0});
  if (p->bases.size() > static_cast<size_t>(UPD_MAX_DELTAS))
    return paks_usage_error("mkupdate", "at most " + std::to_string(UPD_MAX_DELTAS) + " --base");

  if (int r = measure(&p->updater, "an update package holds"); r != PAKS_OK) return r;
  if (int r = measure(&p->game, "a packed blob holds"); r != PAKS_OK) return r;
  if (int r = measure(&p->pack, "a packed blob holds"); r != PAKS_OK) return r;
  if (std::string why = updater_problem(p->updater.path, p->updater.size); !why.empty())
    return paks_error(p->updater.path, why);
  if (int r = check_game(p->game); r != PAKS_OK) return r;
  {
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"--updater", p->updater.path}, {"--game", p->game.path}, {"--pack", p->pack.path}};
    for (const PaksOption& o : a.options)
      if (o.name == "--base" || o.name == "--sign" || o.name == "--key" || o.name == "--pass-file")
        inputs.push_back({o.name, o.value});
    if (int r = check_not_an_input(p->out, inputs); r != PAKS_OK) return r;
  }
  p->sign = a.value("--sign") != nullptr;
  if (int r = signing_options(a, p->updater.path, &p->signing); r != PAKS_OK) return r;
  if (int r = settings_options(a, &p->settings, &p->with_settings); r != PAKS_OK) return r;
  std::vector<std::string> warnings;
  if (int r = check_update_pack(p->pack.path, p->settings.marker, &warnings); r != PAKS_OK) return r;
  pak_unmount_all();
  for (Input& base : p->bases) {
    if (int r = measure(&base, "a delta's base is"); r != PAKS_OK) return r;
  }
  if (int r = check_bases(*p); r != PAKS_OK) return r;
  if (a.value("--marker") && !a.value("--title"))
    warnings.push_back("warning: --marker without --title: the updater's window keeps the default title \"" +
                       paks_show_name(p->settings.title) + "\"");
  // Said once the plan stands, never beside a refusal.
  for (const std::string& w : warnings) std::fprintf(stderr, "paks: %s\n", w.c_str());
  return PAKS_OK;
}

// ---- the payload -----------------------------------------------------------------

// A delta made against one base, in a scratch file, checked.
struct MadeDelta {
  const Input* base = nullptr;
  std::string scratch;
  DeltaMakeInfo info{};
};

// Makes the delta from base to the new pack into d->scratch, then applies
// it to base once more, dropping the result, so that only a delta that gives
// the new pack (pack_hash, hashed apart from the delta's making) is shipped.
int make_delta(const Plan& p, const Input& base, const DeltaHash& pack_hash, MadeDelta* d) {
  FileHandle old_pack = vf_open(base.path.c_str(), SYS_READ);
  if (old_pack == -1) return paks_error(base.path, "cannot be opened: " + paks_cause("unreadable"));
  auto close_old = on_scope_exit([&] { (void)vf_close(old_pack); });
  FileHandle new_pack = vf_open(p.pack.path.c_str(), SYS_READ);
  if (new_pack == -1) return paks_error(p.pack.path, "cannot be opened: " + paks_cause("unreadable"));
  auto close_new = on_scope_exit([&] { (void)vf_close(new_pack); });
  FileHandle out = vf_create(d->scratch.c_str(), 0);
  if (out == -1) return not_written(p, paks_create_problem(p.out));
  auto close_out = on_scope_exit([&] { (void)vf_close(out); });
  {
    PaksProgress line("delta against " + base.path, static_cast<int64_t>(base.size) + p.pack.size);
    PaksDeltaLine ctx{&line, 0, "delta"};
    int32_t r = delta_make(out, old_pack, new_pack, 0, p.level, paks_delta_progress, &ctx, &d->info);
    if (r == DELTA_CANCELLED) return stopped(p, "making the delta against " + base.path);
    if (r != DELTA_OK)
      return not_written(p, "the delta against " + base.path + " could not be made: " +
                                paks_cause("read or write failed, or no memory"));
  }
  if (!delta_hash_equal(&d->info.result_hash, &pack_hash))
    return paks_error(p.pack.path, "changed while the delta was made");
  PaksProgress line("checking the delta against " + base.path, base.size);
  PaksDeltaLine ctx{&line, 0, "checking-delta"};
  int32_t r = vf_seek(out, 0, 0) == 0
                  ? delta_apply_stream(out, d->info.blob_size, old_pack, nullptr, nullptr, nullptr,
                                       paks_delta_progress, &ctx)
                  : DELTA_IO_FAILED;
  if (r == DELTA_CANCELLED) return stopped(p, "checking the delta against " + base.path);
  if (r != DELTA_OK)
    return paks_error(p.out, "the delta made against " + base.path + " does not give the new pack; not written");
  return PAKS_OK;
}

// Deflates the new pack into the scratch file full as one blob, to weigh
// it against the deltas: PAKS_OK with *stored set, or the exit code.
int deflate_to_scratch(const Plan& p, const std::string& full, int32_t* stored) {
  FileHandle in = sys_open(p.pack.path.c_str(), SYS_READ);
  if (in == -1) return paks_error(p.pack.path, "cannot be opened: " + paks_cause("unreadable"));
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  FileHandle out = vf_create(full.c_str(), 0);
  if (out == -1) return not_written(p, paks_create_problem(p.out));
  PaksProgress progress("deflating " + p.pack.path, p.pack.size);
  FileSource src{in, &progress, "deflating"};
  int32_t n = blob_pack_stream(out, p.pack.size, read_source, &src, p.level);
  const std::string cause = paks_cause("unknown cause");
  bool closed = vf_close(out) == 0;
  if (paks_interrupted()) return stopped(p, "deflating " + p.pack.path);
  if (src.failed) return paks_error(p.pack.path, "read failed");
  if (n <= 0 || !closed) return not_written(p, "write failed: " + cause);
  *stored = n;
  return PAKS_OK;
}

// The payload of a package: with no base, the game and the new pack
// deflated into it; with bases, a delta against each that is smaller than
// the full pack's blob, and the full blob only when some delta is not.
int choose_payload(const Plan& p, Scratch& scratch, Payload* pay) {
  const Part game{UPD_STORED_GAME_EXE, p.game.path, p.game.size};
  const Part pack{UPD_STORED_PACK, p.pack.path, p.pack.size};
  pay->deflated = {game};
  pay->whole = {game};
  if (p.bases.empty()) {
    pay->deflated.push_back(pack);
    pay->whole.push_back(pack);
    return PAKS_OK;
  }
  DeltaHash pack_hash{};
  if (std::string why = paks_hash_file(p.pack.path, p.pack.size, &pack_hash); !why.empty()) {
    if (paks_interrupted()) return stopped(p, "hashing " + p.pack.path);
    return paks_error(p.pack.path, why);
  }
  std::vector<MadeDelta> made(p.bases.size());
  for (size_t i = 0; i < p.bases.size(); ++i) {
    made[i].base = &p.bases[i];
    made[i].scratch = scratch.delta(i);
    if (int r = make_delta(p, p.bases[i], pack_hash, &made[i]); r != PAKS_OK) return r;
  }
  // A delta this much smaller than the raw pack is smaller than its blob
  // too (game packs hold mostly compressed data); otherwise the full blob
  // is made and weighed.
  int32_t full_size = INT32_MAX;
  bool weigh = false;
  for (const MadeDelta& d : made) weigh = weigh || d.info.blob_size >= p.pack.size / 8;
  if (weigh) {
    if (int r = deflate_to_scratch(p, scratch.full, &full_size); r != PAKS_OK) return r;
  }
  // A base that shares almost nothing with the new pack is most likely the
  // wrong file: built all the same, but said.
  for (const MadeDelta& d : made)
    if (weigh && static_cast<int64_t>(d.info.blob_size) * 10 >= static_cast<int64_t>(full_size) * 9)
      std::fprintf(stderr,
                   "paks: warning: --base %s: shares almost nothing with the new pack (its delta is %lld%% "
                   "of the full pack's size); is it an earlier pack of this game?\n",
                   d.base->path.c_str(),
                   static_cast<long long>(static_cast<int64_t>(d.info.blob_size) * 100 / full_size));
  bool carry_full = false;
  for (const MadeDelta& d : made) {
    if (d.info.blob_size < full_size) {
      char name[32];
      if (upd_delta_name(++pay->deltas, name, sizeof name) != 0) return paks_error(p.out, "too many deltas");
      pay->raw.push_back({name, d.scratch, d.info.blob_size});
      pay->notes.push_back(std::string(name) + " delta against " + d.base->path + ": " +
                           std::to_string(d.info.blob_size) + " bytes (base " +
                           std::to_string(d.base->size) + " bytes, result " +
                           std::to_string(p.pack.size) + " bytes)");
    } else {
      carry_full = true;
      pay->notes.push_back("the delta against " + d.base->path + " would not be smaller than the full pack (" +
                           std::to_string(d.info.blob_size) + " against " + std::to_string(full_size) +
                           " bytes); the package carries the full pack");
    }
  }
  if (carry_full) {
    pay->raw.insert(pay->raw.begin(), Part{UPD_STORED_PACK, scratch.full, full_size});
    pay->whole.push_back(pack);
  }
  return PAKS_OK;
}

// ---- the package, built and checked -------------------------------------------

// Writes the settings file into the package archive being built.
int write_settings(const std::string& path, const UpdPackageSettings& s) {
  char text[512];
  int32_t n = upd_format_package_settings(&s, text, sizeof text);
  if (n < 0) return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": the settings do not fit");
  FileHandle h = vf_create(UPD_PACKAGE_SETTINGS, 0);
  if (h == -1) return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": cannot be created in the archive");
  bool ok = vf_write(h, text, n) == n;
  ok = vf_close(h) == 0 && ok;
  if (!ok) return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) + ": write failed: " + paks_cause("unknown cause") + "; not written");
  return PAKS_OK;
}

// The finished package at path must give the updater the settings asked
// for; errors name out.
int verify_settings(const std::string& path, const UpdPackageSettings& want, const std::string& out) {
  UpdPackageSettings got;
  if (upd_read_package_settings(path.c_str(), &got) != 0)
    return paks_error(out, std::string(UPD_PACKAGE_SETTINGS) + ": the new package's settings do not read back; not written");
  if (std::strcmp(got.marker, want.marker) != 0 || std::strcmp(got.title, want.title) != 0)
    return paks_error(out, std::string(UPD_PACKAGE_SETTINGS) + ": the new package's settings read back different; not written");
  return PAKS_OK;
}

// Stores a blob made beforehand (a delta, or the full pack's blob) as
// the packed file part.stored_name of the archive being built.
int store_raw(const Plan& p, const Part& part) {
  FileHandle in = sys_open(part.source.c_str(), SYS_READ);
  if (in == -1) return not_written(p, "a scratch file cannot be read again: " + paks_cause("unreadable"));
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  FileHandle out = vf_create(part.stored_name.c_str(), 0);
  if (out == -1) return not_written(p, part.stored_name + ": cannot be created in the package");
  std::string problem = paks_copy(in, "a scratch file", out, part.stored_name, part.size, nullptr);
  problem = vf_close(out) == 0 || !problem.empty() ? problem : part.stored_name + ": write failed";
  if (problem.empty()) return PAKS_OK;
  (void)vf_delete(part.stored_name.c_str());
  if (paks_interrupted()) return stopped(p, "storing " + part.stored_name);
  return not_written(p, problem);
}

// Writes the package archive at scratch.pak: drive '#', tag 0, compressed
// directory; each deflated part piece by piece from its source, then each
// raw part, then the settings file when the plan asks for one. The
// updater and the trailer still have to fit beside it.
int build_archive(const Plan& p, const Payload& pay, const std::string& path) {
  int32_t slot = pak_create(path.c_str(), UPD_PACKAGE_DRIVE, UPD_PACKAGE_DRIVE, 0, 1);
  if (slot < 0) return not_written(p, paks_create_problem(p.out));
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  const int64_t reserve = static_cast<int64_t>(p.updater.size) + PAK_TRAILER_SIZE;
  auto within_limit = [&] {
    PakSlotInfo info{};
    return pak_slot_info(slot, &info) == 0 && reserve + info.dir_offset <= PAKS_SIZE_LIMIT;
  };
  for (const Part& f : pay.deflated) {
    int32_t n = 0;
    if (std::string why = paks_pack_file(f.stored_name.c_str(), f.source, f.size, p.level, &n); !why.empty()) {
      if (paks_interrupted()) return stopped(p, "deflating " + f.source);
      return not_written(p, f.stored_name + ": " + why);
    }
    if (!within_limit()) return paks_error(p.out, package_too_large());
  }
  for (const Part& f : pay.raw) {
    if (int r = store_raw(p, f); r != PAKS_OK) return r;
    if (!within_limit()) return paks_error(p.out, package_too_large());
  }
  // Only a package that asks for its own marker or title carries settings:
  // one without stays byte for byte what it was before they existed.
  if (p.with_settings) {
    if (int r = write_settings(p.out, p.settings); r != PAKS_OK) return r;
  }
  if (pak_flush(slot) != 0) return not_written(p, "the package's directory: " + paks_cause("write failed"));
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

// Mounts the finished package at path, checks its deltas and inflates each
// whole part again, compared with its source as it comes.
int verify_package(const Plan& p, const Payload& pay, const std::string& path) {
  int32_t slot = pak_mount(path.c_str(), SYS_READ);
  if (slot < 0) return paks_error(p.out, "the new package does not mount; not written");
  auto unmount = on_scope_exit([&] { pak_unmount(slot); });
  if (int r = check_package_deltas(p.out, pay.deltas); r != PAKS_OK) return r;
  for (const Part& f : pay.whole) {
    FileHandle h = vf_open(f.stored_name.c_str(), SYS_READ);
    if (h == -1) return paks_error(p.out, f.stored_name + ": missing from the new package; not written");
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    FileHandle src = sys_open(f.source.c_str(), SYS_READ);
    if (src == -1) return paks_error(f.source, "cannot be opened again to check the package");
    auto close_src = on_scope_exit([&] { (void)sys_close(src); });
    PaksProgress progress("checking " + f.stored_name, f.size);
    Comparison c{src, &progress, {}};
    const int32_t got = blob_unpack_stream(h, vf_size(h), compare_with_source, &c);
    if (paks_interrupted()) return stopped(p, "checking " + f.stored_name);
    if (got != f.size)
      return paks_error(p.out, f.stored_name + ": does not inflate to the original; not written");
  }
  return PAKS_OK;
}

// The package, built and checked in the scratch files: the archive, a copy
// of the updater with the archive appended, checked; when the plan signs,
// signed and checked again as the player will get it. *built names the
// finished file.
int build_package(const Plan& p, const Payload& pay, Scratch& scratch, std::string* built) {
  if (int r = build_archive(p, pay, scratch.pak); r != PAKS_OK) return r;
  // The archive is known now; the whole package must stay within the limit.
  FileHandle h = sys_open(scratch.pak.c_str(), SYS_READ);
  const int64_t archive_size = h == -1 ? -1 : sys_size(h);
  if (h != -1) (void)sys_close(h);
  if (archive_size < 0) return not_written(p, "the package archive cannot be read back");
  if (static_cast<int64_t>(p.updater.size) + PAK_TRAILER_SIZE + archive_size > PAKS_SIZE_LIMIT)
    return paks_error(p.out, package_too_large());

  if (std::string why = paks_copy_file(p.updater.path, scratch.exe, p.out); !why.empty()) {
    if (paks_interrupted()) return stopped(p, "copying the updater");
    return paks_error(p.out, why + "; not written");
  }
  if (pak_append_to_exe(scratch.exe.c_str(), scratch.pak.c_str()) != 0)
    return not_written(p, "the package archive could not be appended: " + paks_cause("write failed"));
  (void)sys_force_delete(scratch.pak.c_str());
  if (int r = verify_package(p, pay, scratch.exe); r != PAKS_OK) return r;
  *built = scratch.exe;
  if (p.sign) {
    // Signed only once the package is known good, then checked again as
    // the player will get it: the signature must end the file and the
    // archive must still mount in front of it.
    PaksProgress line("signing " + p.out, 0);
    paks_phase_seam("signing");
    const std::string why = paks_sign_file(p.signing, scratch.exe, scratch.signed_exe);
    // The signer ran to its end or was stopped with us by the same Ctrl-C.
    if (paks_interrupted()) return stopped(p, "signing");
    if (!why.empty()) return paks_error(p.out, why);
    line.done();
    (void)sys_force_delete(scratch.exe.c_str());
    int32_t at = 0;
    int32_t table = 0;
    if (paks_signature_state(scratch.signed_exe, &at, &table) != PAK_PE_SIGNED)
      return paks_error(p.out, "osslsigncode left no signature at the end of the package; not written");
    if (int r = verify_package(p, pay, scratch.signed_exe); r != PAKS_OK) return r;
    *built = scratch.signed_exe;
  }
  return verify_settings(*built, p.settings, p.out);
}

// ---- publication ------------------------------------------------------------------

// Puts the finished package in OUT's place in one step and says what it holds.
int publish(const Plan& p, const Payload& pay, const std::string& built) {
  if (paks_interrupted()) return stopped(p, "publishing");
  paks_copy_mode(p.updater.path, built);
  if (std::string why = paks_replace_with(built, p.out); !why.empty()) return paks_error(p.out, why);
  FileHandle done = sys_open(p.out.c_str(), SYS_READ);
  int32_t total = sys_size(done);
  (void)sys_close(done);
  std::printf("%s: update package written, %d bytes (updater %d, %s %d, %s %d bytes unpacked)\n",
              p.out.c_str(), total, p.updater.size, UPD_STORED_GAME_EXE, p.game.size, UPD_STORED_PACK,
              p.pack.size);
  for (const std::string& note : pay.notes) std::printf("%s: %s\n", p.out.c_str(), note.c_str());
  if (p.sign) std::printf("%s: signed with %s\n", p.out.c_str(), p.signing.cert.c_str());
  paks_print_settings(p.out, p.settings);
  return PAKS_OK;
}

}  // namespace

std::string paks_pack_file(const char* packed_name, const std::string& source, int32_t size,
                           int32_t level, int32_t* stored_size) {
  FileHandle in = sys_open(source.c_str(), SYS_READ);
  if (in == -1) return source + ": cannot be opened: " + paks_cause("unreadable");
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  FileHandle out = vf_create(packed_name, 0);
  if (out == -1) return "cannot be created in the archive";
  PaksProgress progress("deflating " + source, size);
  FileSource src{in, &progress, "deflating"};
  int32_t n = blob_pack_stream(out, size, read_source, &src, level);
  const std::string cause = paks_cause("disk full?");
  (void)vf_close(out);
  if (n > 0) {
    *stored_size = n;
    return {};
  }
  // A packed file stops growing short of the largest offset the format holds.
  PakSlotInfo info{};
  bool at_limit = pak_slot_info(pak_slot_for_path(packed_name), &info) == 0 &&
                  static_cast<int64_t>(info.dir_offset) + 2 * BLOB_CHUNK_SIZE >= PAKS_SIZE_LIMIT;
  (void)vf_delete(packed_name);
  if (paks_interrupted()) return "interrupted";
  if (src.failed) return source + ": read failed";
  if (at_limit) return "the archive would pass " + LIMIT_TEXT + " bytes, the most its signed 32-bit offsets reach";
  return "write failed: " + cause;
}

int paks_mkupdate(const PaksArgs& a) {
  if (a.has("--feed")) return paks_mkupdate_online(a);
  Plan plan;
  if (int r = plan_package(a, &plan); r != PAKS_OK) return r;
  Scratch scratch(plan.out);
  Payload payload;
  if (int r = choose_payload(plan, scratch, &payload); r != PAKS_OK) return r;
  std::string built;
  if (int r = build_package(plan, payload, scratch, &built); r != PAKS_OK) return r;
  return publish(plan, payload, built);
}
