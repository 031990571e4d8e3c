// The update procedure end to end in temporary game folders: packages and
// update packs built by hand (tests/support/pak_bytes.h), outcomes, the
// files left behind, and a failure injected at every primitive call.
#include "app/upd.h"
#include "app/upd_online.h"

#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tests/support/pak_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes blob_of(const Bytes& data) {
  Bytes out(static_cast<size_t>(blob_pack_bound(static_cast<int32_t>(data.size()))));
  int32_t n = blob_pack(out.data(), static_cast<int32_t>(out.size()), data.data(),
                        static_cast<int32_t>(data.size()), -1);
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// An update package as the makers' tool lays one out: an executable
// carrying a compressed archive of entries, on drive '#' unless told.
Bytes package_of(const std::vector<PakEntry>& entries, uint8_t first = '#', uint8_t last = '#') {
  PakLayout layout;
  layout.first_drive = first;
  layout.last_drive = last;
  layout.compressed = true;
  return pak_appended_bytes(pak_archive_bytes(entries, layout), 4096);
}

// The package with the two stored files, spelled as the makers' tool spells them.
Bytes package_bytes(const Bytes& exe_blob, const Bytes& pack_blob, uint8_t first = '#',
                    uint8_t last = '#') {
  return package_of({{"#:\\torvane.exe", exe_blob}, {"#:\\TorvUpd.pak", pack_blob}}, first, last);
}

Bytes update_pack_bytes(bool with_marker, uint8_t seed) {
  PakLayout layout;
  layout.first_drive = '?';
  layout.last_drive = '@';
  layout.compressed = true;
  std::vector<PakEntry> entries;
  if (with_marker) entries.push_back({"@:\\update0.txt", text_bytes("applied"), false});
  entries.push_back({"@:\\MAPS\\TOWN.MAP", pak_pattern(20000, seed), false});
  return pak_archive_bytes(entries, layout);
}

int32_t mounted_slots() {
  int32_t n = 0;
  PakSlotInfo info;
  for (int32_t s = 0; s < PAK_MAX_ARCHIVES; ++s) n += pak_slot_info(s, &info) == 0;
  return n;
}

// The standard library takes '/' on every platform.
void remove_path(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::filesystem::remove(path);
}

void make_folders(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::filesystem::create_directories(path);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class UpdTest : public KitFixture {
 protected:
  void SetUp() override {
    KitFixture::SetUp();
    old_exe = pak_pattern(5000, 1);
    new_exe = pak_pattern(300000, 2);
    old_pack = update_pack_bytes(false, 3);
    new_pack = update_pack_bytes(true, 4);
    package = join("update.exe");
    write_file(package, package_bytes(blob_of(new_exe), blob_of(new_pack)));
  }

  void TearDown() override {
    EXPECT_EQ(mounted_slots(), 0) << "an archive is still mounted";
    EXPECT_EQ(vf_open_count(), 0) << "a packed handle is still open";
    pak_unmount_all();
    KitFixture::TearDown();
  }

  // Also drops any other spelling a run left (Linux names keep case).
  void install_old() {
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      if (e.path().filename() != "update.exe") std::filesystem::remove(e.path());
    }
    write_file(join("Torvane.EXE"), old_exe);
    write_file(join("TORVUPD.PAK"), old_pack);
  }

  uint32_t apply() { return upd_apply_from(package.c_str(), dir().c_str()); }

  // The game folder's files by name in lower case (Linux names keep case).
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      names.push_back(lower(e.path().filename().string()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A file of the game folder in whatever letter case it was written.
  Bytes installed(const std::string& name) const {
    std::string path = path_any_case(dir(), name);
    return path.empty() ? Bytes() : read_file(path);
  }
  Bytes game_exe() const { return installed("Torvane.EXE"); }
  Bytes pack() const { return installed("TorvUpd.pak"); }

  void expect_unchanged() {
    EXPECT_EQ(game_exe(), old_exe);
    EXPECT_EQ(pack(), old_pack);
    EXPECT_EQ(files(), (std::vector<std::string>{"torvane.exe", "torvupd.pak", "update.exe"}));
  }

  void expect_updated() {
    EXPECT_EQ(game_exe(), new_exe);
    EXPECT_EQ(pack(), new_pack);
    EXPECT_EQ(files(), (std::vector<std::string>{"torvane.exe", "torvupd.pak", "update.exe"}));
  }

  // The package as the makers' tool writes it: pak_create on drive '#' with
  // a compressed directory, filled by store through vf_ handles, appended to
  // exe_size bytes standing in for the updater.
  void write_package_through_writer(size_t exe_size, const std::function<void()>& store) {
    std::string pak = join("package.pak");
    ASSERT_NE(pak_create(pak.c_str(), '#', '#', 0, 1), -1);
    store();
    pak_unmount_all();
    if (HasFatalFailure()) return;
    write_file(package, pak_pattern(exe_size, 7));
    ASSERT_EQ(pak_append_to_exe(package.c_str(), pak.c_str()), 0);
    remove_path(pak);
  }

  // data as the packed file name of the archive being written.
  static void store_packed(const char* name, const Bytes& data) {
    FileHandle h = vf_create(name, 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(vf_write(h, data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(vf_close(h), 0);
  }

  // After a run that ended in outcome: UPD_DONE with the new game, or one
  // of failures with the old game, both files; nothing else beside them,
  // but that a failed delete may leave the old executable kept during the
  // replaces, which the next run (finding the marker) removes.
  void expect_old_or_new_game(uint32_t outcome, const std::vector<uint32_t>& failures) {
    const std::vector<std::string> game = {"torvane.exe", "torvupd.pak", "update.exe"};
    if (outcome == UPD_DONE) {
      EXPECT_EQ(game_exe(), new_exe);
      EXPECT_EQ(pack(), new_pack);
      if (files() != game) {
        EXPECT_EQ(files(), (std::vector<std::string>{"torvane.exe", "torvane.old", "torvupd.pak",
                                                     "update.exe"}));
        EXPECT_EQ(installed("Torvane.old"), old_exe);
        EXPECT_EQ(apply(), UPD_ALREADY_APPLIED);
      }
    } else {
      EXPECT_NE(std::find(failures.begin(), failures.end(), outcome), failures.end()) << outcome;
      EXPECT_EQ(game_exe(), old_exe);
      EXPECT_EQ(pack(), old_pack);
    }
    EXPECT_EQ(files(), game);
  }

  // Every primitive call of a clean run of the package fails once, in turn.
  // Whatever fails, the game is the old one or the new one, both files,
  // the outcome is UPD_DONE or one of failures, nothing stays mounted or
  // open, nothing of the update stays beside the game and no block leaks.
  // Some faults only cost the marker test, and the update still runs.
  void expect_whole_at_every_failure([[maybe_unused]] const std::vector<uint32_t>& failures) {
    if (!sys_fault_seam_built) GTEST_SKIP() << "needs -DTORV_FAULT_SEAM=ON";
#ifdef TORV_FAULT_SEAM
    install_old();
    int32_t blocks = sys_live_blocks();
    int32_t handles = sys_live_handles();
    sys_fault_arm(0);
    ASSERT_EQ(apply(), UPD_DONE);
    int32_t calls = sys_fault_calls();
    ASSERT_GT(calls, 10);
    int32_t done = 0;
    for (int32_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("failing call " + std::to_string(n) + " of " + std::to_string(calls));
      install_old();
      sys_fault_arm(n);
      uint32_t outcome = apply();
      sys_fault_arm(0);
      if (outcome == UPD_DONE) ++done;
      expect_old_or_new_game(outcome, failures);
      EXPECT_EQ(mounted_slots(), 0);
      EXPECT_EQ(vf_open_count(), 0);
      EXPECT_EQ(sys_live_blocks(), blocks);
      EXPECT_EQ(sys_live_handles(), handles);
      if (HasFailure()) break;  // one fault's story is enough to read
    }
    EXPECT_GT(done, 0);
#endif
  }

  Bytes old_exe, new_exe, old_pack, new_pack;
  std::string package;
};

TEST_F(UpdTest, UpdatesThenReportsAlreadyApplied) {
  install_old();
  EXPECT_EQ(apply(), UPD_DONE);
  EXPECT_EQ(upd_outcome(), UPD_DONE);
  expect_updated();
  // The written pack carries the marker.
  EXPECT_EQ(apply(), UPD_ALREADY_APPLIED);
  expect_updated();
}

TEST_F(UpdTest, PackageFromTheArchiveWriterApplies) {
  ASSERT_NO_FATAL_FAILURE(write_package_through_writer(70000, [&] {
    store_packed(UPD_STORED_GAME_EXE, blob_of(new_exe));
    store_packed(UPD_STORED_PACK, blob_of(new_pack));
  }));
  install_old();
  EXPECT_EQ(apply(), UPD_DONE);
  expect_updated();
}

TEST_F(UpdTest, MarkerPresentTouchesNothingAndNeedsNoPackage) {
  write_file(join("Torvane.EXE"), old_exe);
  write_file(join("TORVUPD.PAK"), new_pack);
  old_pack = new_pack;
  EXPECT_EQ(upd_apply_marked(join("missing.exe").c_str(), dir().c_str(), UPD_MARKER),
            UPD_ALREADY_APPLIED);
  expect_unchanged();
  // Without a package there is no marker to look for.
  EXPECT_EQ(upd_apply_from(join("missing.exe").c_str(), dir().c_str()), UPD_PACKAGE_DAMAGED);
  expect_unchanged();
}

TEST_F(UpdTest, MissingOrForeignInstalledPackStillUpdates) {
  struct Case {
    const char* what;
    bool write_pack;
    Bytes pack;
  };
  const Case cases[] = {
      {"no TORVUPD.PAK", false, {}},
      {"TORVUPD.PAK is not an archive", true, text_bytes("not an archive at all")},
      {"pack on another drive range holds the marker's name", true,
       pak_archive_bytes({{"@:\\UPDATE0.TXT", text_bytes("x"), false}}, PakLayout{'A', 'B', 0, false, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(join("Torvane.EXE"), old_exe);
    remove_path(join("TorvUpd.pak"));
    if (c.write_pack) write_file(join("TORVUPD.PAK"), c.pack);
    EXPECT_EQ(apply(), UPD_DONE);
    expect_updated();
  }
}

TEST_F(UpdTest, UnusablePackageTouchesNothing) {
  Bytes good = read_file(package);
  Bytes no_trailer(good.begin(), good.end() - 4);
  Bytes bad_magic = good;
  bad_magic[4096] = 'X';
  struct Case {
    const char* what;
    std::string path;
    Bytes bytes;
  };
  const Case cases[] = {
      {"no such file", join("absent.exe"), {}},
      {"no appended archive", join("plain.exe"), pak_pattern(9000, 5)},
      {"trailer cut off", join("cut.exe"), no_trailer},
      {"bad magic at the archive start", join("magic.exe"), bad_magic},
      {"name not ending in .exe", join("update.bin"), good},
      {"package answers to the game folder's drive", join("wide.exe"),
       package_bytes(blob_of(new_exe), blob_of(new_pack), 0x01, 0xFF)},
      {"path of 260 bytes", std::string(252, 'a') + "\\xyz.exe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_old();
    if (!c.bytes.empty()) write_file(c.path, c.bytes);
    EXPECT_EQ(upd_apply_from(c.path.c_str(), dir().c_str()), UPD_PACKAGE_DAMAGED);
    EXPECT_EQ(game_exe(), old_exe);
    EXPECT_EQ(pack(), old_pack);
    if (!c.bytes.empty()) remove_path(c.path);
    EXPECT_EQ(files(), (std::vector<std::string>{"torvane.exe", "torvupd.pak", "update.exe"}));
  }
}

TEST_F(UpdTest, ReadOnlyHiddenAndSystemDestinationsAreReplaced) {
  for (int32_t attrs : {SYS_ATTR_READONLY, SYS_ATTR_HIDDEN, SYS_ATTR_SYSTEM,
                        SYS_ATTR_READONLY | SYS_ATTR_HIDDEN | SYS_ATTR_SYSTEM}) {
    SCOPED_TRACE(attrs);
    for (const char* name : {"Torvane.EXE", "TORVUPD.PAK"}) {
      std::string path = join(name);
      (void)sys_force_delete(path.c_str());
      FileHandle h = sys_create(path.c_str(), attrs);
      ASSERT_NE(h, -1);
      ASSERT_EQ(sys_close(h), 0);
      ASSERT_NE(sys_attributes(path.c_str()) & attrs, 0);
    }
    EXPECT_EQ(apply(), UPD_DONE);
    expect_updated();
    EXPECT_EQ(sys_attributes(join("Torvane.EXE").c_str()) &
                  static_cast<int32_t>(SYS_FA_READONLY | SYS_FA_HIDDEN | SYS_FA_SYSTEM),
              0);
  }
}

// Either file held open (the running game holds them, letting others only
// read) stops the update before it replaces anything, the pack too although
// it is replaced second.
TEST_F(UpdTest, DestinationHeldOpenFailsWithBothFilesUnchanged) {
  for (const char* held : {"Torvane.EXE", "TORVUPD.PAK"}) {
    SCOPED_TRACE(held);
    install_old();
    FileHandle h = sys_open(join(held).c_str(), SYS_READ);
    ASSERT_NE(h, -1);
    EXPECT_EQ(apply(), UPD_FAILED);
    ASSERT_EQ(sys_close(h), 0);
    expect_unchanged();
    // Let go, the same package updates.
    EXPECT_EQ(apply(), UPD_DONE);
    expect_updated();
  }
}

// The progress callback's last call comes just before the replaces: arming
// the fault seam there fails each call of the replaces in turn.
int32_t arm_at_finish(void* context, int32_t stage, int64_t, int64_t) {
  if (stage == UPD_STAGE_FINISH) sys_fault_arm(*static_cast<int32_t*>(context));
  return 0;
}

// A failure among the replaces leaves the old game, both files: above all
// when the pack's replace fails after the executable's has been made, the
// old executable goes back. Checked from a clean folder and from the one a
// kill between an earlier run's two replaces left.
TEST_F(UpdTest, FailureAmongTheReplacesPutsTheOldExecutableBack) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs -DTORV_FAULT_SEAM=ON";
  struct Case {
    const char* what;
    bool killed_between;
  };
  for (const Case& c : {Case{"clean", false}, Case{"after a kill between the replaces", true}}) {
    SCOPED_TRACE(c.what);
    auto set_up = [&] {
      install_old();
      if (!c.killed_between) return;
      write_file(join("Torvane.old"), old_exe);
      write_file(join("Torvane.EXE"), new_exe);
      write_file(join("TorvUpd.new"), text_bytes("part of a pack"));
    };
    set_up();
    int32_t arm = 0;
    ASSERT_EQ(upd_apply_from(package.c_str(), dir().c_str(), arm_at_finish, &arm), UPD_DONE);
    const int32_t calls = sys_fault_calls();
    sys_fault_arm(0);
    expect_updated();
    ASSERT_GE(calls, 3);
    for (arm = 1; arm <= calls; ++arm) {
      SCOPED_TRACE("failing call " + std::to_string(arm) + " of " + std::to_string(calls));
      set_up();
      uint32_t outcome = upd_apply_from(package.c_str(), dir().c_str(), arm_at_finish, &arm);
      sys_fault_arm(0);
      // The last call deletes the kept executable; the one before it
      // replaces the pack.
      if (arm == calls - 1) {
        EXPECT_EQ(outcome, UPD_FAILED);
      }
      if (c.killed_between && outcome == UPD_FAILED) {
        // Either the kept executable went back (the old game), or nothing
        // was replaced and the folder is as the kill left it.
        EXPECT_EQ(pack(), old_pack);
        std::vector<std::string> left = files();
        if (game_exe() == new_exe) {
          EXPECT_EQ(installed("Torvane.old"), old_exe);
          left.erase(std::remove(left.begin(), left.end(), "torvane.old"), left.end());
        } else {
          EXPECT_EQ(game_exe(), old_exe);
        }
        EXPECT_EQ(left, (std::vector<std::string>{"torvane.exe", "torvupd.pak", "update.exe"}));
      } else {
        expect_old_or_new_game(outcome, {UPD_FAILED});
      }
      if (HasFailure()) break;
    }
  }
}

// What a kill at each stage of the replaces leaves, and the next run: it
// ends with the new game and nothing else beside it.
TEST_F(UpdTest, NextRunFinishesWhatAKillLeft) {
  Bytes part = text_bytes("part of a file");
  struct Case {
    const char* what;
    const Bytes& exe;
    const Bytes& pk;
    std::vector<std::pair<const char*, Bytes>> beside;
    uint32_t outcome;
  };
  const Case cases[] = {
      {"while writing the temporary files", old_exe, old_pack,
       {{"Torvane.new", part}, {"TorvUpd.new", part}}, UPD_DONE},
      {"while copying the old executable", old_exe, old_pack,
       {{"Torvane.old", part}, {"TorvUpd.new", new_pack}}, UPD_DONE},
      {"between the two replaces", new_exe, old_pack,
       {{"Torvane.old", old_exe}, {"TorvUpd.new", new_pack}}, UPD_DONE},
      {"after the pack's replace", new_exe, new_pack, {{"Torvane.old", old_exe}},
       UPD_ALREADY_APPLIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_old();
    write_file(join("Torvane.EXE"), c.exe);
    write_file(join("TORVUPD.PAK"), c.pk);
    for (const auto& [name, bytes] : c.beside) write_file(join(name), bytes);
    EXPECT_EQ(apply(), c.outcome);
    expect_updated();
  }
}

// A blob that fails its checks is a damaged package, whichever of the two it
// is: neither file is replaced, and no temporary file stays behind.
TEST_F(UpdTest, DamagedBlobReplacesNeitherFile) {
  Bytes exe_blob = blob_of(new_exe);
  Bytes pack_blob = blob_of(new_pack);
  Bytes bad_pack = pack_blob;
  bad_pack[bad_pack.size() / 2] ^= 0x5A;
  Bytes bad_exe = exe_blob;
  bad_exe[bad_exe.size() - 2] ^= 0x01;  // Adler-32
  Bytes lying_exe = exe_blob;
  put_at_u32(lying_exe, 0, static_cast<uint32_t>(new_exe.size() + 1));  // claims one byte more
  Bytes short_pack = pack_blob;
  put_at_u32(short_pack, 0, static_cast<uint32_t>(new_pack.size() - 1));  // one byte less
  Bytes bad_header = pack_blob;
  put_at_u32(bad_header, 4, static_cast<uint32_t>(pack_blob.size()));  // stream past the blob
  Bytes exe_only = package_of({{"#:\\torvane.exe", exe_blob}});
  struct Case {
    const char* what;
    Bytes package;
  };
  const Case cases[] = {
      {"pack stream damaged", package_bytes(exe_blob, bad_pack)},
      {"exe checksum wrong", package_bytes(bad_exe, pack_blob)},
      {"exe longer in its header than its stream", package_bytes(lying_exe, pack_blob)},
      {"pack shorter in its header than its stream", package_bytes(exe_blob, short_pack)},
      {"pack header unsound", package_bytes(exe_blob, bad_header)},
      {"pack missing", exe_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_old();
    write_file(package, c.package);
    EXPECT_EQ(apply(), UPD_PACKAGE_DAMAGED);
    expect_unchanged();
  }
}

// Both new files and a copy of the old executable need room beside the old
// ones, with a margin; short of it nothing is written at all.
TEST_F(UpdTest, NoRoomForBothFilesWritesNothing) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs -DTORV_FAULT_SEAM=ON";
  // The old executable is copied beside the game during the replaces.
  const int64_t need =
      static_cast<int64_t>(new_exe.size() + new_pack.size() + old_exe.size()) + UPD_SPACE_MARGIN;
  struct Case {
    int64_t free_bytes;
    uint32_t outcome;
  };
  for (const Case& c : {Case{0, UPD_FAILED}, Case{need - 1, UPD_FAILED}, Case{need, UPD_DONE}}) {
    SCOPED_TRACE(c.free_bytes);
    install_old();
    sys_fault_free_space(c.free_bytes);
    sys_fault_arm(0);
    EXPECT_EQ(apply(), c.outcome);
    int32_t calls = sys_fault_calls();
    sys_fault_free_space(-1);
    if (c.outcome == UPD_DONE) {
      expect_updated();
    } else {
      expect_unchanged();
      // Nothing was created, not even to be removed again.
      EXPECT_LT(calls, 40);
    }
  }
}

struct ProgressCall {
  int32_t stage;
  int64_t done;
  int64_t total;
};

// Records every call; cancels at call number cancel_at (1 = the first).
struct ProgressLog {
  std::vector<ProgressCall> calls;
  size_t cancel_at = 0;
};

int32_t log_progress(void* context, int32_t stage, int64_t done, int64_t total) {
  auto* log = static_cast<ProgressLog*>(context);
  log->calls.push_back({stage, done, total});
  return log->calls.size() == log->cancel_at ? 1 : 0;
}

// Progress runs from 0 to both files' bytes without going back, through the
// stages in order; a cancel at any call up to the last stage leaves the game
// as it was and no outcome; the replaces, once begun, run to their end.
TEST_F(UpdTest, ProgressRisesAndACancelAtEveryPieceLeavesTheGame) {
  std::mt19937 rng(5);
  new_exe.resize(3 * BLOB_CHUNK_SIZE + 1000);
  for (auto& b : new_exe) b = static_cast<uint8_t>(rng());
  write_file(package, package_bytes(blob_of(new_exe), blob_of(new_pack)));
  const auto total = static_cast<int64_t>(new_exe.size() + new_pack.size());

  install_old();
  ProgressLog log;
  ASSERT_EQ(upd_apply_from(package.c_str(), dir().c_str(), log_progress, &log), UPD_DONE);
  expect_updated();
  ASSERT_GE(log.calls.size(), 5u);
  EXPECT_EQ(log.calls.front().stage, UPD_STAGE_GAME_EXE);
  EXPECT_EQ(log.calls.front().done, 0);
  EXPECT_EQ(log.calls.back().stage, UPD_STAGE_FINISH);
  EXPECT_EQ(log.calls.back().done, total);
  for (size_t i = 0; i < log.calls.size(); ++i) {
    const ProgressCall& c = log.calls[i];
    EXPECT_EQ(c.total, total) << i;
    if (i > 0) {
      EXPECT_GE(c.done, log.calls[i - 1].done) << i;
      EXPECT_GE(c.stage, log.calls[i - 1].stage) << i;
      // No piece is larger than a blob piece.
      EXPECT_LE(c.done - log.calls[i - 1].done, BLOB_CHUNK_SIZE) << i;
    }
    if (c.stage != UPD_STAGE_FINISH) {
      EXPECT_LT(upd_progress_percent(c.done, c.total), 100) << i;
    }
  }

  for (size_t at = 1; at <= log.calls.size(); ++at) {
    SCOPED_TRACE("cancel at call " + std::to_string(at));
    install_old();
    ProgressLog cancel;
    cancel.cancel_at = at;
    EXPECT_EQ(upd_apply_from(package.c_str(), dir().c_str(), log_progress, &cancel), 0u);
    EXPECT_EQ(upd_outcome(), 0u);
    EXPECT_EQ(cancel.calls.size(), at);  // nothing more once cancelled
    expect_unchanged();
    if (HasFailure()) break;
  }
}

TEST_F(UpdTest, ProgressPercentAndText) {
  struct Case {
    int64_t done, total;
    int32_t percent;
  };
  const Case cases[] = {{0, 0, 0},       {5, 0, 0},     {0, 10, 0},          {9, 10, 90},
                        {99, 100, 99},   {999, 1000, 99}, {1000, 1000, 100}, {1200, 1000, 100},
                        {INT64_C(4294967293), INT64_C(4294967294), 99}};
  for (const Case& c : cases) EXPECT_EQ(upd_progress_percent(c.done, c.total), c.percent) << c.done;

  char line[64];
  ASSERT_EQ(upd_progress_text(UPD_STAGE_PACK, 42, line, sizeof line), 0);
  // "正在更新资料档… 42%"
  EXPECT_STREQ(line, "\xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2\xD7\xCA\xC1\xCF\xB5\xB5\xA1\xAD 42%");
  for (int32_t stage : {UPD_STAGE_GAME_EXE, UPD_STAGE_PACK, UPD_STAGE_FINISH, UPD_STAGE_DOWNLOAD}) {
    ASSERT_EQ(upd_progress_text(stage, 100, line, sizeof line), 0) << stage;
    size_t len = std::strlen(line);
    // Exactly what fits: the NUL counts, and one byte less is refused.
    EXPECT_EQ(upd_progress_text(stage, 100, line, static_cast<int32_t>(len + 1)), 0);
    EXPECT_EQ(upd_progress_text(stage, 100, line, static_cast<int32_t>(len)), -1);
    EXPECT_STREQ(line, "");
  }
  EXPECT_EQ(upd_progress_text(UPD_STAGE_DOWNLOAD + 1, 0, line, sizeof line), -1);
  EXPECT_EQ(upd_progress_text(UPD_STAGE_PACK, 101, line, sizeof line), -1);
}

TEST_F(UpdTest, GameFolderWithOrWithoutBackslash) {
  install_old();
  std::string with = dir() + "\\";
  EXPECT_EQ(upd_apply_from(package.c_str(), with.c_str()), UPD_DONE);
  expect_updated();
  // Paths that cannot be built are refused before anything happens.
  std::string too_long = dir() + "\\" + std::string(260 - dir().size(), 'x');
  EXPECT_EQ(upd_apply_from(package.c_str(), too_long.c_str()), UPD_FAILED);
}

TEST_F(UpdTest, ApplyUsesTheProcessWideGameFolder) {
  EXPECT_STREQ(upd_game_folder(), UPD_GAME_FOLDER_START);
  ASSERT_EQ(upd_set_game_folder(dir().c_str()), 0);
  EXPECT_EQ(upd_set_game_folder(std::string(260, 'x').c_str()), -1);
  EXPECT_EQ(std::string(upd_game_folder()), dir());
  install_old();
  // The test program carries no package.
  upd_apply();
  EXPECT_EQ(upd_outcome(), UPD_PACKAGE_DAMAGED);
  expect_unchanged();
  ASSERT_EQ(upd_set_game_folder(UPD_GAME_FOLDER_START), 0);
  upd_set_outcome(0);
}

TEST_F(UpdTest, UnpackFileWritesBesideTheDestination) {
  // Stored blobs as real files: the unpack reads any path.
  Bytes data = pak_pattern(7000, 9);
  write_file(join("src.blb"), blob_of(data));
  struct Case {
    const char* dest;
    const char* temp;
  };
  const Case cases[] = {
      {"out.dat", "out.new"},
      {"noext", "noext.new"},
      {"a.b.c", "a.b.new"},
      {"twice.new", "twice.new.new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    // A stale temporary file of an earlier run is simply replaced.
    write_file(join(c.temp), text_bytes("stale"));
    write_file(join(c.dest), text_bytes("old"));
    EXPECT_EQ(upd_unpack_file(join(c.dest).c_str(), join("src.blb").c_str()), 0);
    EXPECT_EQ(read_file(join(c.dest)), data);
    EXPECT_FALSE(file_exists(join(c.temp)));
  }
  // A dot in a folder name never makes the temporary name.
  make_folders(join("my.dir"));
  EXPECT_EQ(upd_unpack_file(join("my.dir\\data").c_str(), join("src.blb").c_str()), 0);
  EXPECT_EQ(read_file(join("my.dir\\data")), data);
  EXPECT_FALSE(file_exists(join("my.new")));
}

TEST_F(UpdTest, UnpackFileFailuresLeaveTheDestinationAlone) {
  Bytes data = pak_pattern(7000, 9);
  Bytes good = blob_of(data);
  Bytes lies_packed = good;
  put_at_u32(lies_packed, 4, static_cast<uint32_t>(good.size() - 7));  // past the bytes read
  Bytes stream_cut(good.begin(), good.end() - 1);
  put_at_u32(stream_cut, 4, static_cast<uint32_t>(stream_cut.size() - 8));
  Bytes huge_claim = good;
  put_at_u32(huge_claim, 0, 0x7FFFFFFFu);
  struct Case {
    const char* what;
    Bytes stored;
  };
  const Case cases[] = {
      {"empty", {}},
      {"seven bytes", Bytes{1, 0, 0, 0, 1, 0, 0}},
      {"packed size past the bytes read", lies_packed},
      {"stream cut short", stream_cut},
      {"unpacked size beyond any stream", huge_claim},
      {"zero sizes", Bytes(16, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(join("src.blb"), c.stored);
    write_file(join("out.dat"), text_bytes("old"));
    EXPECT_EQ(upd_unpack_file(join("out.dat").c_str(), join("src.blb").c_str()), -1);
    EXPECT_EQ(read_file(join("out.dat")), text_bytes("old"));
    EXPECT_FALSE(file_exists(join("out.new")));
  }
  EXPECT_EQ(upd_unpack_file(join("out.dat").c_str(), join("none.blb").c_str()), -1);
  EXPECT_EQ(upd_unpack_file(join("gone.dat").c_str(), join("none.blb").c_str()), -1);
  EXPECT_FALSE(file_exists(join("gone.dat")));
}

TEST_F(UpdTest, UnpackMatchingFillsTheArchiveOnDriveAt) {
  Bytes a = pak_pattern(3000, 11);
  Bytes b = pak_pattern(5000, 12);
  write_file(join("src.pak"),
             pak_archive_bytes({{"#:\\A.TXT", blob_of(a), false},
                                {"#:\\B.TXT", blob_of(b), false},
                                {"#:\\C.BIN", blob_of(a), false}}));
  write_file(join("dst.pak"),
             pak_archive_bytes({{"@:\\A.TXT", text_bytes("old a"), false},
                                {"@:\\KEEP.DAT", text_bytes("keep"), false}},
                               PakLayout{'?', '@', 0, true, 0}));
  ASSERT_NE(pak_mount(join("dst.pak").c_str(), SYS_READWRITE), -1);
  ASSERT_NE(pak_mount(join("src.pak").c_str(), SYS_READ), -1);
  EXPECT_EQ(upd_unpack_matching("#:\\*.TXT"), 1);
  EXPECT_EQ(upd_unpack_matching("#:\\*.DOC"), 0);
  EXPECT_EQ(vf_open_count(), 0);
  pak_unmount_all();

  ASSERT_NE(pak_mount(join("dst.pak").c_str(), SYS_READ), -1);
  auto content = [](const char* path) {
    FileHandle h = vf_open(path, SYS_READ);
    if (h == -1) return Bytes{};
    Bytes out(static_cast<size_t>(vf_size(h)));
    EXPECT_EQ(vf_read(h, out.data(), static_cast<int32_t>(out.size())),
              static_cast<int32_t>(out.size()));
    (void)vf_close(h);
    return out;
  };
  EXPECT_EQ(content("@:\\A.TXT"), a);
  EXPECT_EQ(content("@:\\B.TXT"), b);
  EXPECT_EQ(content("@:\\KEEP.DAT"), text_bytes("keep"));
  EXPECT_EQ(content("@:\\C.BIN"), Bytes{});
  char name[VF_FIND_BUFFER_SIZE];
  EXPECT_EQ(vf_find_first("@:\\*.NEW", SYS_FA_NORMAL, name), -1);
  pak_unmount_all();
}

TEST_F(UpdTest, UnpackMatchingRefusesFullPathsOver127Bytes) {
  // Real folders relative to the current one: a match "Sd\...\name" is
  // unpacked to "@d\...\name".
  struct Chdir {
    std::filesystem::path old = std::filesystem::current_path();
    ~Chdir() { std::filesystem::current_path(old); }
  } back;
  std::filesystem::current_path(std::filesystem::path(dir()));
  std::string deep;
  while (deep.size() < 100) deep += "\\dddddddd";
  make_folders("Sd" + deep);
  make_folders("@d" + deep);
  std::string folder = "Sd" + deep;
  size_t room = 127 - folder.size() - 1;  // name bytes for a full path of 127
  std::string fits = std::string(room - 4, 'f') + ".blb";
  std::string over = std::string(room - 3, 'g') + ".blb";
  Bytes data = pak_pattern(100, 13);
  write_file(folder + "\\" + fits, blob_of(data));
  write_file(folder + "\\" + over, blob_of(data));
  EXPECT_EQ(upd_unpack_matching((folder + "\\f*.blb").c_str()), 1);
  EXPECT_EQ(read_file("@d" + deep + "\\" + fits), data);
  EXPECT_EQ(upd_unpack_matching((folder + "\\g*.blb").c_str()), 0);
  EXPECT_FALSE(file_exists("@d" + deep + "\\" + over));
}

TEST_F(UpdTest, ReportTextsAndNames) {
  struct Case {
    uint32_t outcome;
    const char* name;
    const char* gbk;
  };
  const Case cases[] = {
      {UPD_DONE, "UPD_DONE", "\xB8\xFC\xD0\xC2\xCD\xEA\xB3\xC9 !"},
      {UPD_DONE | UPD_FAILED, "UPD_DONE", "\xB8\xFC\xD0\xC2\xCD\xEA\xB3\xC9 !"},
      {UPD_ALREADY_APPLIED, "UPD_ALREADY_APPLIED",
       "\xC4\xFA\xD2\xD1\xBE\xAD\xB8\xFC\xD0\xC2\xB9\xFD\xC1\xCB\xA1\xA3"},
      {UPD_PACKAGE_DAMAGED | UPD_FAILED, "UPD_PACKAGE_DAMAGED", nullptr},
      {UPD_FAILED, "UPD_FAILED", nullptr},
      {0, "none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(upd_outcome_name(c.outcome), c.name);
    if (c.gbk) {
      EXPECT_STREQ(upd_report_text(c.outcome), c.gbk);
    }
  }
  EXPECT_EQ(upd_report_text(0), nullptr);
  // The failure text keeps its three line feeds.
  const char* failed = upd_report_text(UPD_FAILED);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(std::count(failed, failed + std::strlen(failed), '\n'), 3);
  EXPECT_EQ(std::strncmp(upd_report_text(UPD_PACKAGE_DAMAGED), "\xB8\xFC\xD0\xC2\xCA\xA7\xB0\xDC", 8), 0);
}

// ---- a series of updates: each package's own marker and title ----------------------

// "更新程式" in GBK.
const std::string UPDATER_GBK = "\xB8\xFC\xD0\xC2\xB3\xCC\xCA\xBD";

// A package whose archive also holds the settings file with text, written
// by hand as the layout describes it.
Bytes package_with_settings(const Bytes& exe_blob, const Bytes& pack_blob, const std::string& text) {
  return package_of({{"#:\\Torvane.exe", exe_blob},
                     {"#:\\TorvUpd.pak", pack_blob},
                     {"#:\\TorvUpd.ini", text_bytes(text)}});
}

std::string settings_text(const std::string& marker, const std::string& title) {
  return "; settings\r\n[Update]\r\nMarker = " + marker + "\r\nTitle = " + title + "\r\n";
}

TEST_F(UpdTest, SeriesOfPackagesEachAppliesOnceWithItsOwnMarker) {
  // Update 1.02 keeps 1.01's marker and adds its own.
  Bytes exe2 = pak_pattern(70000, 21);
  PakLayout at;
  at.first_drive = '?';
  at.last_drive = '@';
  Bytes pack2 = pak_archive_bytes({{"@:\\UPDATE0.TXT", text_bytes("1.01"), false},
                                   {"@:\\UPDATE1.TXT", text_bytes("1.02"), false}},
                                  at);
  std::string title2 = "Zanthor V1.02  " + UPDATER_GBK;
  install_old();
  std::string package2 = join("update2.exe");
  write_file(package2, package_with_settings(blob_of(exe2), blob_of(pack2),
                                             settings_text("@:\\UPDATE1.TXT", title2)));
  UpdPackageSettings s;
  ASSERT_EQ(upd_read_package_settings(package2.c_str(), &s), 0);
  EXPECT_STREQ(s.marker, "@:\\UPDATE1.TXT");
  EXPECT_EQ(std::string(s.title), title2);
  ASSERT_EQ(upd_read_package_settings(package.c_str(), &s), 0);
  EXPECT_STREQ(s.marker, UPD_MARKER);
  EXPECT_STREQ(s.title, UPD_WINDOW_TITLE);

  struct Step {
    const char* what;
    std::string path;
    uint32_t outcome;
    const Bytes& exe;
    const Bytes& pack;
  };
  const Step steps[] = {{"1.01", package, UPD_DONE, new_exe, new_pack},
                        {"1.02", package2, UPD_DONE, exe2, pack2},
                        {"1.02 again", package2, UPD_ALREADY_APPLIED, exe2, pack2},
                        {"1.01 after 1.02", package, UPD_ALREADY_APPLIED, exe2, pack2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(upd_apply_from(step.path.c_str(), dir().c_str()), step.outcome);
    EXPECT_EQ(game_exe(), step.exe);
    EXPECT_EQ(pack(), step.pack);
    EXPECT_EQ(files(), (std::vector<std::string>{"torvane.exe", "torvupd.pak", "update.exe",
                                                 "update2.exe"}));
  }
}

// Settings that are there but cannot be used make a damaged package: the
// game folder is not touched and the defaults stand.
TEST_F(UpdTest, DamagedSettingsAreADamagedPackage) {
  const std::string title = "Zanthor V1.02  " + UPDATER_GBK;
  const std::string marker = "@:\\UPDATE1.TXT";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"no section UPDATE", "[UPDATES]\r\nMARKER=" + marker + "\r\nTITLE=" + title + "\r\n"},
      {"no MARKER", "[UPDATE]\r\nTITLE=" + title + "\r\n"},
      {"no TITLE", "[UPDATE]\r\nMARKER=" + marker + "\r\n"},
      {"MARKER without value", settings_text("", title)},
      {"empty TITLE", settings_text(marker, "; none")},
      {"MARKER on drive '#'", settings_text("#:\\UPDATE1.TXT", title)},
      {"MARKER with a wildcard", settings_text("@:\\UPDATE?.TXT", title)},
      {"MARKER of 40 bytes", settings_text("@:\\" + std::string(37, 'M'), title)},
      {"TITLE of 128 bytes", settings_text(marker, std::string(64, '\xB8') + std::string(64, '\xFC'))},
      {"TITLE cut inside a character", settings_text(marker, "Zanthor \xB8")},
      {"TITLE with a control byte", settings_text(marker, "Zanthor\x01V1.02")},
      {"LF line ends", "[UPDATE]\nMARKER=" + marker + "\nTITLE=" + title + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_old();
    write_file(package, package_with_settings(blob_of(new_exe), blob_of(new_pack), c.text));
    UpdPackageSettings s;
    std::memset(&s, 'x', sizeof s);
    EXPECT_EQ(upd_read_package_settings(package.c_str(), &s), -1);
    EXPECT_STREQ(s.marker, UPD_MARKER);
    EXPECT_STREQ(s.title, UPD_WINDOW_TITLE);
    EXPECT_EQ(apply(), UPD_PACKAGE_DAMAGED);
    expect_unchanged();
  }
}

TEST_F(UpdTest, LongestMarkerAndTitleReadBack) {
  UpdPackageSettings want;
  // 39 bytes, and 63 double-byte characters and one letter: 127 bytes.
  std::string marker = "@:\\SERIES\\" + std::string(25, 'N') + ".TXT";
  std::string title;
  for (int i = 0; i < 63; ++i) title += UPDATER_GBK.substr(static_cast<size_t>(i % 4) * 2, 2);
  title += "!";
  ASSERT_EQ(marker.size(), 39u);
  ASSERT_EQ(title.size(), 127u);
  std::memcpy(want.marker, marker.c_str(), marker.size() + 1);
  std::memcpy(want.title, title.c_str(), title.size() + 1);
  char text[512];
  int32_t n = upd_format_package_settings(&want, text, sizeof text);
  ASSERT_GT(n, 0);
  EXPECT_EQ(upd_format_package_settings(&want, text, n), -1);  // no room for the NUL
  // The reader also takes the settings file written by hand.
  for (const std::string& t : {std::string(text, static_cast<size_t>(n)), settings_text(marker, title)}) {
    write_file(package, package_with_settings(blob_of(new_exe), blob_of(new_pack), t));
    UpdPackageSettings got;
    ASSERT_EQ(upd_read_package_settings(package.c_str(), &got), 0);
    EXPECT_EQ(std::string(got.marker), marker);
    EXPECT_EQ(std::string(got.title), title);
  }
}

TEST_F(UpdTest, MarkerAndTitleProblems) {
  struct Case {
    std::string text;
    bool marker_ok;
    bool title_ok;
  };
  const Case cases[] = {
      {"@:\\UPDATE1.TXT", true, true},
      {"@:\\V1.02\\DONE", true, true},
      {"@:\\" + UPDATER_GBK + ".TXT", true, true},
      {"Zanthor V1.02  " + UPDATER_GBK, false, true},
      {"@:\\", false, true},
      {"#:\\UPDATE1.TXT", false, true},
      {"@:UPDATE1.TXT", false, true},
      {"@:\\*.TXT", false, true},
      {"@:\\A;B", false, false},
      {"@:\\A/B", false, true},
      {"@:\\A//B", false, false},
      {"@:\\A:B", false, true},
      {"@:\\A\\\\B", false, true},
      {"@:\\A\\", false, true},
      {"@:\\A ", false, false},
      {" Zanthor", false, false},
      {"=Zanthor", false, false},
      {"Zan\tthor", false, false},
      {"Zanthor \x80", false, false},
      {"Zanthor \xB8\x30", false, false},
      {"", false, false},
      {std::string(127, 'T'), false, true},
      {std::string(128, 'T'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(upd_marker_problem(c.text.c_str()) == nullptr, c.marker_ok);
    EXPECT_EQ(upd_title_problem(c.text.c_str()) == nullptr, c.title_ok);
  }
  EXPECT_NE(upd_marker_problem(nullptr), nullptr);
  EXPECT_NE(upd_title_problem(nullptr), nullptr);
}

// The bytes of a mostly-zero update pack: a patterned head and tail around
// zeros, made on the fly so no test holds such a pack in memory.
struct SparsePack {
  int64_t size;
  int64_t at = 0;

  void fill(uint8_t* buf, int32_t len) {
    std::memset(buf, 0, static_cast<size_t>(len));
    const int64_t end = at + len;
    for (int64_t i = at; i < std::min<int64_t>(end, 65536); ++i) buf[i - at] = pattern(i);
    for (int64_t i = std::max(at, size - 65536); i < end; ++i) buf[i - at] = pattern(i);
    at = end;
  }
  static uint8_t pattern(int64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 9)); }
};

int32_t sparse_source(void* context, void* buf, int32_t len) {
  static_cast<SparsePack*>(context)->fill(static_cast<uint8_t*>(buf), len);
  return len;
}

// A pack that unpacks to the largest size a blob header allows (2^31-1
// bytes, more than a 32-bit process could ever hold at once) installs whole.
// Only the unpacked side is large: the package itself stays a few MB.
TEST_F(UpdTest, PackUnpackingToTheLargestBlobSizeApplies) {
  const int32_t size = INT32_MAX;
  ASSERT_NO_FATAL_FAILURE(write_package_through_writer(4096, [&] {
    store_packed(UPD_STORED_GAME_EXE, blob_of(new_exe));
    FileHandle h = vf_create(UPD_STORED_PACK, 0);
    ASSERT_NE(h, -1);
    SparsePack source{size};
    int32_t stored = blob_pack_stream(h, size, sparse_source, &source, 1);
    EXPECT_EQ(vf_close(h), 0);
    EXPECT_GT(stored, 0);
  }));

  install_old();
  ASSERT_EQ(apply(), UPD_DONE);
  EXPECT_EQ(game_exe(), new_exe);
  EXPECT_EQ(files(), (std::vector<std::string>{"torvane.exe", "torvupd.pak", "update.exe"}));
  // Read back in pieces: every byte where it belongs.
  std::string installed_pack = join("TorvUpd.pak");
  FileHandle in = sys_open(installed_pack.c_str(), SYS_READ);
  ASSERT_NE(in, -1);
  EXPECT_EQ(sys_size(in), size);
  SparsePack expected{size};
  Bytes want(1 << 20), got(1 << 20);
  int64_t left = size;
  bool same = true;
  while (same && left > 0) {
    auto n = static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(want.size())));
    expected.fill(want.data(), n);
    same = sys_read(in, got.data(), n) == n && std::memcmp(want.data(), got.data(), static_cast<size_t>(n)) == 0;
    left -= n;
  }
  EXPECT_EQ(sys_close(in), 0);
  EXPECT_TRUE(same) << "the installed pack differs about " << size - left << " bytes in";
  remove_path(installed_pack);
}

// A failure at any primitive call leaves the game whole. The new executable
// is noise spanning several pieces of the streamed unpack, so reads and
// writes in the middle of a stream fail too.
TEST_F(UpdTest, FailureAtEveryCallKeepsTheGameWhole) {
  std::mt19937 rng(21);
  new_exe.resize(2 * BLOB_CHUNK_SIZE + 1000);
  for (auto& b : new_exe) b = static_cast<uint8_t>(rng());
  write_file(package, package_bytes(blob_of(new_exe), blob_of(new_pack)));
  expect_whole_at_every_failure({UPD_FAILED, UPD_PACKAGE_DAMAGED});
}

}  // namespace

namespace {

// The delta blob that turns base into result, made through real files in
// folder (as the makers' tool makes it).
Bytes delta_of(const std::string& folder, const Bytes& base, const Bytes& result) {
  const std::string b = folder + "/delta_base.bin";
  const std::string r = folder + "/delta_result.bin";
  const std::string d = folder + "/delta.bin";
  write_file(b, base);
  write_file(r, result);
  FileHandle hb = vf_open(b.c_str(), SYS_READ);
  FileHandle hr = vf_open(r.c_str(), SYS_READ);
  FileHandle out = vf_create(d.c_str(), 0);
  EXPECT_NE(hb, -1);
  EXPECT_NE(hr, -1);
  EXPECT_NE(out, -1);
  DeltaMakeInfo info{};
  EXPECT_EQ(delta_make(out, hb, hr, 64, -1, nullptr, nullptr, &info), DELTA_OK);
  (void)vf_close(hb);
  (void)vf_close(hr);
  (void)vf_close(out);
  Bytes blob = read_file(d);
  for (const std::string& f : {b, r, d}) std::filesystem::remove(f);
  return blob;
}

}  // namespace

class UpdDeltaTest : public UpdTest {
 protected:
  void SetUp() override {
    UpdTest::SetUp();
    // The installed pack: the same map as the new one, without the marker.
    old_pack = update_pack_bytes(false, 4);
    other_pack = update_pack_bytes(false, 9);
    write_file(package, delta_package({delta_of(dir(), other_pack, new_pack), delta_of(dir(), old_pack, new_pack)}));
  }

  Bytes delta_package(const std::vector<Bytes>& deltas) {
    std::vector<PakEntry> entries = {{"#:\\torvane.exe", blob_of(new_exe), false}};
    for (size_t i = 0; i < deltas.size(); ++i) {
      char name[32];
      EXPECT_EQ(upd_delta_name(static_cast<int32_t>(i + 1), name, sizeof name), 0);
      entries.push_back({name, deltas[i], false});
    }
    return package_of(entries);
  }

  Bytes other_pack;
};

TEST_F(UpdDeltaTest, AppliesTheDeltaForTheInstalledPackOnly) {
  char name[32];
  EXPECT_EQ(upd_delta_name(1, name, sizeof name), 0);
  EXPECT_STREQ(name, "#:\\TorvUpd.d01");
  EXPECT_EQ(upd_delta_name(99, name, sizeof name), 0);
  EXPECT_STREQ(name, "#:\\TorvUpd.d99");
  EXPECT_EQ(upd_delta_name(100, name, sizeof name), -1);
  EXPECT_EQ(upd_delta_name(1, name, 14), -1);

  install_old();
  ProgressLog log;
  ASSERT_EQ(upd_apply_from(package.c_str(), dir().c_str(), log_progress, &log), UPD_DONE);
  expect_updated();
  // Progress counts the bytes of both new files; the hash reports 0 done.
  const auto total = static_cast<int64_t>(new_exe.size() + new_pack.size());
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.back().done, total);
  for (size_t i = 1; i < log.calls.size(); ++i) {
    EXPECT_EQ(log.calls[i].total, total);
    EXPECT_GE(log.calls[i].done, log.calls[i - 1].done);
  }
  EXPECT_EQ(apply(), UPD_ALREADY_APPLIED);

  // A pack that is no base, or no pack at all: nothing is written.
  for (const Bytes* installed_pack : {static_cast<const Bytes*>(&new_exe), static_cast<const Bytes*>(nullptr)}) {
    install_old();
    if (installed_pack) {
      old_pack = *installed_pack;
      write_file(join("TORVUPD.PAK"), old_pack);
    } else {
      std::filesystem::remove(join("TORVUPD.PAK"));
    }
    EXPECT_EQ(apply(), UPD_GAME_DAMAGED);
    EXPECT_EQ(upd_outcome(), UPD_GAME_DAMAGED);
    EXPECT_EQ(game_exe(), old_exe);
    if (installed_pack) expect_unchanged();
  }
}

TEST_F(UpdDeltaTest, DamagedDeltaReplacesNeitherFile) {
  Bytes good = delta_of(dir(), old_pack, new_pack);
  ASSERT_GT(good.size(), static_cast<size_t>(DELTA_HEADER_SIZE + 20));
  // The header, an operation's field, the last byte, a cut.
  Bytes cut(good.begin(), good.end() - 1);
  std::vector<Bytes> damaged = {good, good, good, cut};
  damaged[0][10] ^= 1;
  damaged[1][DELTA_HEADER_SIZE + 2] ^= 0x40;
  damaged[2].back() ^= 1;
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    write_file(package, delta_package({damaged[i]}));
    install_old();
    EXPECT_EQ(apply(), UPD_PACKAGE_DAMAGED);
    expect_unchanged();
  }
}

// As FailureAtEveryCallKeepsTheGameWhole, for a package that carries a delta.
TEST_F(UpdDeltaTest, FailureAtEveryCallKeepsTheGameWhole) {
  // A failed read of the installed pack may look like another pack.
  expect_whole_at_every_failure({UPD_FAILED, UPD_PACKAGE_DAMAGED, UPD_GAME_DAMAGED});
}
