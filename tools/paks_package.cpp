// paks: looking into update packages, the subsystem behind what list and
// verify say of one: its marker and title, its deltas, and verify's checks
// of the updater in front, each full blob and each delta (applied to the
// packs given with --base). Also the checks of a package's inputs that
// mkupdate (paks_update.cpp) makes with the same words; paks_package.h
// declares those. Reads through the archive file system and the blob and
// delta calls; real files go straight to the primitives.
#include "tools/paks_package.h"

#include "app/upd.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// The sink of a blob inflated only to check it: the bytes go nowhere.
struct Counted {
  // The progress line that counts the inflated bytes.
  PaksProgress* line;
};

int32_t drop_piece(void* context, const void*, int32_t len) {
  // The bytes are only counted, never kept. Returning -1 once a signal has arrived asks the
  // inflate to stop.
  static_cast<Counted*>(context)->line->advance(len);
  return paks_interrupted() ? -1 : 0;
}

}  // namespace

bool paks_is_package() {
  // A settings file alone marks a package, which an online updater consists of. Failing that, a
  // package needs the game exe together with either the full pack or the first delta,
  // "#:\TorvUpd.d01".
  char first_delta[32];
  return pak_lookup(UPD_PACKAGE_SETTINGS, 0) != nullptr ||
         (pak_lookup(UPD_STORED_GAME_EXE, 0) &&
          (pak_lookup(UPD_STORED_PACK, 0) ||
           (upd_delta_name(1, first_delta, sizeof first_delta) == 0 && pak_lookup(first_delta, 0))));
}

int paks_show_package_settings(const std::string& path) {
  // For an archive that is not a package, this prints nothing and succeeds.
  if (!paks_is_package()) return PAKS_OK;
  UpdPackageSettings settings;
  if (upd_read_package_settings(path.c_str(), &settings) != 0)
    return paks_error(path, std::string(UPD_PACKAGE_SETTINGS) +
                                ": the settings cannot be read; the updater reports this package damaged");
  paks_print_settings(path, settings);
  return PAKS_OK;
}

void paks_for_each_delta(
    const std::function<bool(const char* name, const DeltaHeader& d, int32_t read)>& visit) {
  // Numbering starts at 1. It stops at the first name that cannot be formed or opened, so a gap
  // hides every later delta. The handle is closed before visit runs.
  for (int32_t i = 1; i <= UPD_MAX_DELTAS; ++i) {
    char name[32];
    if (upd_delta_name(i, name, sizeof name) != 0) return;
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) return;
    DeltaHeader d{};
    const int32_t r = delta_read_header(h, vf_size(h), &d);
    (void)vf_close(h);
    if (!visit(name, d, r)) return;
  }
}

int paks_show_package_deltas(const std::string& path) {
  if (!paks_is_package()) return PAKS_OK;
  int result = PAKS_OK;
  // The first damaged header records the error and ends the walk; deltas after it are not listed.
  paks_for_each_delta([&](const char* name, const DeltaHeader& d, int32_t read) {
    if (read != DELTA_OK) {
      result = paks_error(path, std::string(name) + ": the delta's header is damaged");
      return false;
    }
    char hex[33];
    delta_hash_hex(&d.base_hash, hex);
    std::printf("%s: %s delta: base %d bytes (%s), result %d bytes\n", path.c_str(), name,
                d.base_size, hex, d.result_size);
    return true;
  });
  return result;
}

void paks_check_package(const std::string& path, const PaksArgs& a,
                        const std::function<void(const std::string&)>& problem) {
  // Problems are reported through the callback, and most checks continue afterwards, so a single
  // run lists every fault it finds.
  if (!paks_is_package()) return;
  // The updater: the bytes in front of the archive.
  PakSlotInfo info{};
  // The package's slot is found through the game exe's packed name. A base_offset of 0 means the
  // archive starts at byte 0, with nothing in front of it.
  int32_t slot = pak_slot_for_path(UPD_STORED_GAME_EXE);
  if (slot < 0 || pak_slot_info(slot, &info) != 0) return problem("the package's archive was lost");
  if (info.base_offset == 0) {
    problem("carries no updater in front of its archive");
  } else if (paks_updater_kind(path, nullptr) == PAKS_NOT_A_PROGRAM) {
    problem("its updater is not a program (neither a Windows PE nor an ELF file)");
  }
  // Full blobs: inflated whole, their size and checksum checked.
  for (const char* name : {UPD_STORED_GAME_EXE, UPD_STORED_PACK}) {
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) {
      // The pointer comparison holds because name comes from this same initializer list. A missing
      // pack is allowed; a missing game exe is not.
      if (name == UPD_STORED_GAME_EXE) problem(std::string(name) + ": missing");
      continue;
    }
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    int32_t stored = 0;
    int32_t unpacked = 0;
    if (blob_read_header(h, &stored, &unpacked) != 0) {
      problem(std::string(name) + ": the blob's header is damaged");
      continue;
    }
    PaksProgress line(std::string("checking ") + name, unpacked);
    Counted c{&line};
    // The stream must yield exactly the unpacked size from the header. Per the message, a checksum
    // mismatch or an interruption also fails here.
    if (blob_unpack_stream(h, stored, drop_piece, &c) != unpacked)
      problem(std::string(name) + ": the blob is damaged (it does not inflate to its size and checksum)");
  }
  // Deltas: structure, inserts and body hash; with --base, the result too.
  struct Base {
    std::string path;
    int32_t size = -1;  // -1: it could not be read
    DeltaHash hash{};
    std::string matched;  // the delta made for it
  };
  std::vector<Base> bases;
  for (const PaksOption& o : a.options)
    if (o.name == "--base") bases.push_back(Base{o.value, -1, {}, {}});
  for (Base& b : bases) {
    int32_t size = 0;
    std::string why = paks_source_size(b.path, "a delta's base is", &size);
    if (why.empty()) why = paks_hash_file(b.path, size, &b.hash);
    // A base that cannot be sized or hashed keeps size -1 and is left out of the summary at the
    // end.
    if (!why.empty()) {
      problem(b.path + ": " + why);
      continue;
    }
    b.size = size;
  }
  for (int32_t i = 1; i <= UPD_MAX_DELTAS; ++i) {
    char name[32];
    if (upd_delta_name(i, name, sizeof name) != 0) break;
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) break;
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    int32_t stored = vf_size(h);
    DeltaHeader d{};
    // The header read moves the handle, so it is put back at 0 for delta_check.
    if (delta_read_header(h, stored, &d) != DELTA_OK || vf_seek(h, 0, 0) != 0) {
      problem(std::string(name) + ": the delta's header is damaged");
      continue;
    }
    {
      PaksProgress line(std::string("checking ") + name, d.result_size);
      PaksDeltaLine ctx{&line, 0, "checking-delta"};
      if (delta_check(h, stored, paks_delta_progress, &ctx) != DELTA_OK) {
        problem(std::string(name) + ": the delta is damaged");
        continue;
      }
    }
    for (Base& b : bases) {
      // Only bases whose size and hash equal the delta's recorded base are applied. When several
      // deltas match one base, matched ends up naming the last of them.
      if (b.size != d.base_size || !delta_hash_equal(&b.hash, &d.base_hash)) continue;
      b.matched = name;
      FileHandle base = vf_open(b.path.c_str(), SYS_READ);
      if (base == -1) {
        problem(b.path + ": cannot be opened");
        continue;
      }
      PaksProgress line(std::string("applying ") + name + " to " + b.path, d.result_size);
      PaksDeltaLine ctx{&line, 0, "checking-delta"};
      // The delta is rewound again after delta_check read it; a failed seek counts as
      // DELTA_IO_FAILED.
      int32_t r = vf_seek(h, 0, 0) == 0 ? delta_apply_stream(h, stored, base, &b.hash, nullptr, nullptr,
                                                              paks_delta_progress, &ctx)
                                        : DELTA_IO_FAILED;
      (void)vf_close(base);
      if (r != DELTA_OK)
        problem(std::string(name) + ": applied to " + b.path + " it does not give the pack it names");
    }
  }
  for (const Base& b : bases) {
    if (b.size < 0) continue;
    if (b.matched.empty()) {
      problem(b.path + ": base checked; no delta of the package has this pack as its base");
      continue;
    }
    std::printf("%s: base %s checked: %s matched it\n", path.c_str(), b.path.c_str(), b.matched.c_str());
  }
}

// What mkupdate shares; the contracts are in paks_package.h.

std::string paks_source_size(const std::string& path, const char* too_large, int32_t* size) {
  // An attribute value of -1 is read as a missing path, before any open is tried.
  int32_t attrs = sys_attributes(path.c_str());
  if (attrs == -1) return "no such file";
  if ((static_cast<uint32_t>(attrs) & SYS_FA_DIRECTORY) != 0) return "is a folder";
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  if (h == -1) return "cannot be opened: " + paks_cause("unreadable");
  int32_t n = sys_size(h);
  (void)sys_close(h);
  // A negative size is taken as a file too large for 32 bits. Its true size comes from
  // std::filesystem; for example, 3000000000 bytes reads "... at most 2147483647 bytes". Any other
  // failure is "size cannot be read".
  if (n < 0) {
    std::error_code ec;
    uintmax_t real = std::filesystem::file_size(path, ec);
    if (!ec && real > static_cast<uintmax_t>(PAKS_SIZE_LIMIT))
      return "is " + std::to_string(real) + " bytes; " + too_large + " at most " +
             std::to_string(PAKS_SIZE_LIMIT) + " bytes (signed 32-bit sizes)";
    return "size cannot be read";
  }
  if (n == 0) return "empty file";
  *size = n;
  return {};
}

int32_t paks_delta_progress(void* context, int64_t done, int64_t) {
  auto* p = static_cast<PaksDeltaLine*>(context);
  // The delta calls report a running total, so only the difference is added. For example, 4096 and
  // then 10000 advance the line by 4096 and then 5904.
  p->line->advance(done - p->done);
  p->done = done;
  paks_phase_seam(p->phase);
  // A return of 1 asks the delta call to stop.
  return paks_interrupted() ? 1 : 0;
}

void paks_phase_seam(const char* phase) {
  if constexpr (sys_fault_seam_built) {
    // The flag is static, so the signal is raised at most once per process, at the phase's first
    // report.
    static bool raised = false;
    const char* want = std::getenv("PAKS_SIGNAL_IN");
    if (!raised && want && std::strcmp(want, phase) == 0) {
      raised = true;
      (void)std::raise(SIGINT);
    }
  }
}

std::string paks_hash_file(const std::string& path, int32_t size, DeltaHash* out) {
  FileHandle h = vf_open(path.c_str(), SYS_READ);
  if (h == -1) return "cannot be opened: " + paks_cause("unreadable");
  auto close_h = on_scope_exit([&] { (void)vf_close(h); });
  PaksProgress line("hashing " + path, size);
  PaksDeltaLine ctx{&line, 0, "hashing"};
  int32_t r = delta_hash_file(h, out, paks_delta_progress, &ctx);
  // A cancel from paks_delta_progress shows up here as DELTA_CANCELLED.
  if (r == DELTA_CANCELLED) return "interrupted";
  if (r != DELTA_OK) return "read failed";
  return {};
}

int paks_updater_kind(const std::string& path, int* state) {
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  uint8_t head[4] = {};
  // An unopenable file reads 0 bytes, so it can only be judged through the PE check below.
  int32_t got = h == -1 ? 0 : sys_read(h, head, 4);
  if (h != -1) (void)sys_close(h);
  int32_t at = 0;
  int32_t table = 0;
  int pe = paks_signature_state(path, &at, &table);
  // The PE state is stored even when the file turns out to be ELF.
  if (state) *state = pe;
  // The ELF magic wins over whatever the PE check found.
  if (got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return PAKS_ELF_PROGRAM;
  return pe == PAK_PE_NOT_PE ? PAKS_NOT_A_PROGRAM : PAKS_PE_PROGRAM;
}

void paks_print_settings(const std::string& path, const UpdPackageSettings& s) {
  std::printf("%s: marker %s\n", path.c_str(), paks_show_name(s.marker).c_str());
  std::printf("%s: title %s\n", path.c_str(), paks_show_name(s.title).c_str());
}
