// Kills at every instant: paks started on real files with its crash seam
// armed at the Nth call that changes a file, for every N until the command
// completes. After each crash the archive (or the game folder) must hold its
// state before the command or after it, never a mix, and running the same
// command again must finish the job. The power-cut runs also drop every
// write that no flush made durable, as a power cut would. Crashing at any
// other call leaves the same files as crashing at the next counted one, so
// these runs reach every state the disk can be left in. The power-cut runs
// also try the newest unflushed write landing without the ones before it.
#include "kit/sys_fault.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tests/support/host.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>


namespace {

struct Outcome {
  int code = -1;
  std::string err;
};

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (uint8_t& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The live packed files of an archive as a reader sees them, name to bytes;
// nothing when it does not mount, or a live record lies outside the data
// area or over another one (what paks verify reports).
using Content = std::map<std::string, Bytes>;

std::optional<Content> archive_content(const std::string& path) {
  const int32_t slot = pak_mount(path.c_str(), SYS_READ);
  if (slot < 0) return std::nullopt;
  PakSlotInfo info{};
  EXPECT_EQ(pak_slot_info(slot, &info), 0);
  std::vector<std::pair<int64_t, int64_t>> spans;
  std::vector<std::string> names;
  bool sound = true;
  for (int32_t i = 0; i < info.record_count; ++i) {
    const DirRecord* r = pak_record(slot, i);
    if (r->data_offset == 0) continue;
    const int64_t from = static_cast<int64_t>(info.base_offset) + r->data_offset;
    sound = sound && from >= info.base_offset + 24 && from + r->size <= info.dir_offset;
    spans.emplace_back(from, from + r->size);
    names.emplace_back(r->name);
  }
  std::sort(spans.begin(), spans.end());
  for (size_t k = 1; k < spans.size(); ++k) sound = sound && spans[k].first >= spans[k - 1].second;
  Content c;
  for (const std::string& name : names) {
    const FileHandle h = vf_open(name.c_str(), SYS_READ);
    if (h == -1) {
      sound = false;
      continue;
    }
    Bytes b(static_cast<size_t>(vf_size(h)));
    sound = sound && (b.empty() || vf_read(h, b.data(), static_cast<int32_t>(b.size())) ==
                                       static_cast<int32_t>(b.size()));
    (void)vf_close(h);
    c[name] = b;
  }
  pak_unmount_all();
  if (!sound) return std::nullopt;
  return c;
}

class PaksCrashTest : public ::testing::Test {
 protected:
  std::string p(std::string_view name) const { return tmp_.native_path(name); }

  // paks with args; crash_at > 0 arms the crash seam there, how as
  // PAKS_CRASH_HOW ("kill", "power" or a signal number).
  Outcome paks(const std::vector<std::string>& args, int crash_at = 0, const std::string& how = "kill") {
    set_env("PAKS_CRASH_AT", crash_at > 0 ? std::to_string(crash_at) : std::string());
    set_env("PAKS_CRASH_HOW", crash_at > 0 ? how : std::string());
    const RunResult run = run_paks(built_program(PAKS_EXE), args, p("stderr.txt"));
    Outcome r;
    r.code = run.code;
    r.err = run.err;
    set_env("PAKS_CRASH_AT", "");
    set_env("PAKS_CRASH_HOW", "");
    return r;
  }

  // Crashes cmd at every counted call (how: one of CRASH_KINDS). restore puts
  // the files back as they were before the command; state() says 0 for the
  // old state, 1 for the new one, -1 for anything else; rerun_codes are the
  // exits that count as "done" when the command runs again. Returns the
  // number of crash points.
  int crash_everywhere(const std::string& how, const std::vector<std::string>& cmd,
                       const std::function<void()>& restore, const std::function<int()>& state,
                       std::vector<int> rerun_codes = {0}, bool rerun_when_done = true) {
    for (int n = 1; n < 2000; ++n) {
      SCOPED_TRACE(how + " at call " + std::to_string(n));
      restore();
      const Outcome crashed = paks(cmd, n, how);
      if (crashed.code != SYS_CRASH_EXIT_CODE) {
        EXPECT_EQ(crashed.code, 0) << crashed.err;
        EXPECT_EQ(state(), 1) << "completed, but not in the new state";
        return n - 1;
      }
      const int after = state();
      EXPECT_NE(after, -1) << "neither the old state nor the new one";
      if (after == 1 && !rerun_when_done) continue;
      const Outcome again = paks(cmd);
      EXPECT_NE(std::find(rerun_codes.begin(), rerun_codes.end(), again.code), rerun_codes.end())
          << again.err;
      EXPECT_EQ(state(), 1) << "running the command again did not finish the job";
      if (::testing::Test::HasFailure()) return n;
    }
    ADD_FAILURE() << "the command never completed";
    return 0;
  }

  // An archive of three files on drive '#', built by paks; kept as bytes.
  Bytes three_file_archive(bool compressed) {
    const std::string a = p("base.pak");
    std::vector<std::string> create = {"create", a, "--drives", "#"};
    if (compressed) create.push_back("--compress-dir");
    EXPECT_EQ(paks(create).code, 0);
    write_file(p("a.bin"), pattern(100, 1));
    write_file(p("b.bin"), pattern(70000, 2));  // more than one copy chunk
    write_file(p("c.bin"), pattern(300, 3));
    EXPECT_EQ(paks({"add", a, p("a.bin"), p("b.bin"), p("c.bin")}).code, 0);
    const Bytes bytes = read_file(a);
    std::filesystem::remove(a);
    return bytes;
  }

  TempDir tmp_;
};

Content three_files() {
  return {{"#:\\a.bin", pattern(100, 1)}, {"#:\\b.bin", pattern(70000, 2)}, {"#:\\c.bin", pattern(300, 3)}};
}

// A kill; a power cut that loses every write no flush made durable; and
// one where the newest of those writes still landed, as a disk that
// reorders writes may leave it (a write that needs a flush before it then
// shows).
const char* const CRASH_KINDS[] = {"kill", "power", "reordered"};

TEST_F(PaksCrashTest, ArchiveCommandsLeaveTheOldOrTheNewArchive) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  for (bool compressed : {false, true}) {
    const Bytes base = three_file_archive(compressed);
    const std::string a = p("game.pak");
    write_file(p("new.bin"), pattern(5000, 4));
    write_file(p("b.bin"), pattern(900, 5));  // replaces the packed b.bin

    Content added = three_files();
    added["#:\\new.bin"] = pattern(5000, 4);
    added["#:\\b.bin"] = pattern(900, 5);
    Content removed = three_files();
    removed.erase("#:\\b.bin");
    Content renamed = three_files();
    renamed["#:\\z.bin"] = renamed["#:\\a.bin"];
    renamed.erase("#:\\a.bin");

    struct Case {
      const char* what;
      std::vector<std::string> cmd;
      Content before;
      Content after;
      bool rerun_when_done;
    };
    const Case cases[] = {
        {"add", {"add", a, p("new.bin"), p("b.bin")}, three_files(), added, true},
        {"rm", {"rm", a, "b.bin"}, three_files(), removed, false},
        {"mv", {"mv", a, "a.bin", "z.bin"}, three_files(), renamed, false},
        {"tag", {"tag", a}, three_files(), three_files(), true},
    };
    for (const Case& c : cases) {
      for (const char* how : CRASH_KINDS) {
        SCOPED_TRACE(std::string(c.what) + (compressed ? " compressed" : " raw"));
        const int points = crash_everywhere(
            how, c.cmd, [&] { write_file(a, base); },
            [&] {
              const std::optional<Content> now = archive_content(a);
              if (!now) return -1;
              return *now == c.after ? 1 : *now == c.before ? 0 : -1;
            },
            {0}, c.rerun_when_done);
        std::printf("crash points: %s %s %s: %d\n", c.what, compressed ? "lzw" : "raw", how, points);
      }
    }
  }
}

TEST_F(PaksCrashTest, CompactionLeavesTheOldOrTheNewArchive) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  const Bytes base = three_file_archive(true);
  const std::string a = p("game.pak");
  write_file(a, base);
  ASSERT_EQ(paks({"rm", a, "b.bin"}).code, 0);
  const Bytes with_gap = read_file(a);
  Content live = three_files();
  live.erase("#:\\b.bin");
  for (const char* how : CRASH_KINDS) {
    const int points = crash_everywhere(
        how, {"compact", a},
        [&] {
          write_file(a, with_gap);
          std::filesystem::remove(p("game.BAK"));
        },
        [&] {
          const std::optional<Content> now = archive_content(a);
          if (!now || *now != live) return -1;
          // The compacted archive is the smaller one.
          return read_file(a).size() < with_gap.size() ? 1 : 0;
        });
    std::printf("crash points: compact %s: %d\n", how, points);
  }
  EXPECT_EQ(read_file(p("game.BAK")), with_gap);
}

// Extracting over a folder that holds every file: a kill at any instant
// leaves each file whole, old or new, and never missing. An extract makes no
// promise about a power cut (it flushes nothing), so only kills are tried.
TEST_F(PaksCrashTest, ExtractOverExistingFilesLeavesEachOldOrNew) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  const std::string a = p("game.pak");
  write_file(a, three_file_archive(false));
  const std::string out = p("out");
  const Content fresh = three_files();
  const std::map<std::string, Bytes> old = {
      {"a.bin", pattern(120, 7)}, {"b.bin", pattern(400, 8)}, {"c.bin", pattern(60000, 9)}};
  const int points = crash_everywhere(
      "kill", {"extract", a, "-C", out},
      [&] {
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        for (const auto& [name, bytes] : old) write_file(out + "/" + name, bytes);
      },
      [&] {
        int fresh_files = 0;
        for (const auto& [name, bytes] : old) {
          std::error_code gone;
          if (!std::filesystem::is_regular_file(out + "/" + name, gone)) return -1;
          const Bytes now = read_file(out + "/" + name);
          if (now == fresh.at("#:\\" + name)) ++fresh_files;
          else if (now != bytes) return -1;
        }
        // Some files new and some old is a state a second run completes.
        return fresh_files == static_cast<int>(old.size()) ? 1 : 0;
      });
  std::printf("crash points: extract over existing files: %d\n", points);
}

TEST_F(PaksCrashTest, ApplyLeavesACompleteOldOrNewGame) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  Bytes updater = pattern(5000, 12);
  std::copy_n("\x7F" "ELF", 4, updater.begin());  // looks like a program
  write_file(p("updater.exe"), updater);
  Bytes new_game = pattern(90000, 11);
  std::memcpy(new_game.data(), "MZ", 2);  // mkupdate takes only a program as the game
  write_file(p("new_game.exe"), new_game);
  write_file(p("marker.txt"), "update 1");
  // Both packs share a large file, which the delta copies from the old one.
  write_file(p("shared.bin"), pattern(200000, 13));
  ASSERT_EQ(paks({"create", p("newpack.pak"), "--drives", "?-@", "--compress-dir"}).code, 0);
  ASSERT_EQ(paks({"add", p("newpack.pak"), p("marker.txt"), "--name", "@:\\UPDATE0.TXT"}).code, 0);
  ASSERT_EQ(paks({"add", p("newpack.pak"), p("shared.bin"), "--name", "@:\\SHARED.BIN"}).code, 0);
  const Bytes new_pack = read_file(p("newpack.pak"));
  const std::string game = p("game");
  std::filesystem::create_directories(game);
  ASSERT_EQ(paks({"create", p("oldpack.pak"), "--drives", "?-@"}).code, 0);
  ASSERT_EQ(paks({"add", p("oldpack.pak"), p("marker.txt"), "--name", "@:\\README.TXT"}).code, 0);
  ASSERT_EQ(paks({"add", p("oldpack.pak"), p("shared.bin"), "--name", "@:\\SHARED.BIN"}).code, 0);
  const Bytes old_pack = read_file(p("oldpack.pak"));
  const std::vector<std::string> make = {"mkupdate", "--updater", p("updater.exe"), "--game",
                                         p("new_game.exe"), "--pack", p("newpack.pak")};
  std::vector<std::string> make_full = make;
  make_full.insert(make_full.end(), {"-o", p("package.exe")});
  ASSERT_EQ(paks(make_full).code, 0);
  // The same update as a delta against the old pack, which the game has.
  std::vector<std::string> make_delta = make;
  make_delta.insert(make_delta.end(), {"--base", p("oldpack.pak"), "-o", p("delta.exe")});
  ASSERT_EQ(paks(make_delta).code, 0);
  ASSERT_LT(read_file(p("delta.exe")).size() * 2, read_file(p("package.exe")).size());
  const Bytes old_game = text_bytes("old game");
  const std::string exe = p("game/Torvane.EXE");
  const std::string pack = p("game/TorvUpd.pak");
  // The old executable, kept beside the game while the pack is put in place.
  const std::string kept = p("game/Torvane.old");
  auto files_in_game = [&] { return std::distance(std::filesystem::directory_iterator(game), {}); };

  for (const char* package : {"package.exe", "delta.exe"}) {
    for (const char* how : CRASH_KINDS) {
      SCOPED_TRACE(package);
      int between = 0;
      const int points = crash_everywhere(
          how, {"apply", p(package), game},
          [&] {
            std::filesystem::remove_all(game);
            std::filesystem::create_directories(game);
            write_file(exe, old_game);
            write_file(pack, old_pack);
          },
          [&] {
            if (!file_exists(exe) || !file_exists(pack)) return -1;
            const Bytes e = read_file(exe);
            const Bytes k = read_file(pack);
            // The executable goes first: a new pack with the old game would
            // mark an update done that is not. Between the two replaces the
            // old executable waits beside the game, to go back should the
            // pack's replace fail; the next run finishes the update and
            // removes it.
            if (e == old_game && k == old_pack) return 0;
            if (e == new_game && k == old_pack) {
              if (!file_exists(kept) || read_file(kept) != old_game) return -1;
              ++between;
              return 0;
            }
            // Done means nothing of the update left beside the game.
            if (e == new_game && k == new_pack) return files_in_game() == 2 ? 1 : 0;
            return -1;
          },
          {0, 3});
      EXPECT_GT(between, 0) << "no kill fell between the two replaces";
      std::printf("crash points: apply %s %s: %d, %d between the replaces\n", package, how, points,
                  between);
    }
  }

  // Ctrl+C at every call that changes a file: before the replaces the update
  // stops with the game as it was and nothing of its own left; once they
  // have begun it finishes.
  if (!host_can_signal()) return;
  for (const char* package : {"package.exe", "delta.exe"}) {
    int cancelled = 0;
    int finished = 0;
    for (int n = 1; n < 2000; ++n) {
      SCOPED_TRACE(std::string(package) + ": SIGINT at call " + std::to_string(n));
      std::filesystem::remove_all(game);
      std::filesystem::create_directories(game);
      write_file(exe, old_game);
      write_file(pack, old_pack);
      const Outcome r = paks({"apply", p(package), game}, n, std::to_string(SIGINT));
      // A command that had finished its work when the signal came exits 0,
      // as it does past the last call, where no signal came: the first such
      // point ends the walk.
      const Bytes e = read_file(exe);
      const Bytes k = read_file(pack);
      if (r.code == 0) {
        ++finished;
        EXPECT_TRUE(e == new_game && k == new_pack);
        break;
      }
      EXPECT_EQ(r.code, 130) << r.err;  // stopped by Ctrl+C
      if (e == old_game && k == old_pack) {
        ++cancelled;
        EXPECT_NE(r.err.find("interrupted; the game folder is as it was"), std::string::npos) << r.err;
      } else {
        ++finished;
        EXPECT_TRUE(e == new_game && k == new_pack);
      }
      EXPECT_EQ(files_in_game(), 2);
      if (HasFailure()) break;
    }
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(finished, 0);
    std::printf("cancel points: apply %s: %d cancelled, %d finished\n", package, cancelled, finished);
  }
}

// SIGTERM and SIGHUP end paks add as Ctrl+C does: the file being written
// goes, the complete ones stay, the archive mounts, one line says so, and
// the exit code names the signal as a shell would (128 + its number).
TEST_F(PaksCrashTest, PosixTerminationSignalsStopAddAtASafePoint) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  if (!host_can_signal()) GTEST_SKIP() << "no signals stop a program from outside here";
  const Bytes base = three_file_archive(false);
  const std::string a = p("game.pak");
  write_file(p("x1.bin"), pattern(100000, 7));  // two chunks: the signal lands inside it
  write_file(p("x2.bin"), pattern(10, 8));
  for (int sig : host_stop_signals()) {
    SCOPED_TRACE(sig);
    write_file(a, base);
    // The first call that changes a file is the first chunk's write.
    const Outcome r = paks({"add", a, p("x1.bin"), p("x2.bin")}, 1, std::to_string(sig));
    EXPECT_EQ(r.code, 128 + sig);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("interrupted; 0 of 2 files added"), std::string::npos) << r.err;
    EXPECT_EQ(archive_content(a), std::optional<Content>(three_files()));
  }
}

}  // namespace
