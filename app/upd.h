// The update procedure: applies the update package appended to an executable
// to the installed game folder, headless. Owns the process-wide game folder
// and outcome bits, and the outcome's report texts (GBK) and names. Builds
// on the archive file system (pak/pak.h, pak/vf.h) and packed blobs.
#pragma once

#include <cstdint>

// ---- outcome bits: exactly one is left set by an update run (none by a cancel) -

constexpr uint32_t UPD_DONE = 0x1;             // both stored files were installed
constexpr uint32_t UPD_ALREADY_APPLIED = 0x2;  // the installed pack holds the marker
constexpr uint32_t UPD_GAME_DAMAGED = 0x8;     // the package carries only deltas and the
                                               // installed pack matches none of their bases
constexpr uint32_t UPD_PACKAGE_DAMAGED = 0x10; // the package cannot be mounted
constexpr uint32_t UPD_FAILED = 0x40000000;    // none of the above

// ---- fixed names (ANSI bytes) -------------------------------------------------

constexpr int32_t UPD_GAME_FOLDER_SIZE = 260;
constexpr char UPD_GAME_FOLDER_START[] = "_A_A_A_";
constexpr char UPD_INSTALLED_PACK[] = "TORVUPD.PAK";        // marker test
constexpr char UPD_MARKER[] = "@:\\UPDATE0.TXT";  // of a package without settings
constexpr char UPD_GAME_EXE[] = "Torvane.EXE";              // written into the game folder
constexpr char UPD_STORED_GAME_EXE[] = "#:\\Torvane.exe";   // inside the package
constexpr char UPD_PACK_FILE[] = "TorvUpd.pak";             // written into the game folder
constexpr char UPD_STORED_PACK[] = "#:\\TorvUpd.pak";       // inside the package
// A package may carry, instead of or beside the full pack, delta blobs
// (pak/delta.h) that turn an earlier pack into the new one: "#:\TorvUpd.d01",
// "#:\TorvUpd.d02", ..., numbered from 01 without a gap, one per base. They
// are stored as they are (no blob header): the inserts inside are deflated.
constexpr char UPD_STORED_DELTA_PREFIX[] = "#:\\TorvUpd.d";
constexpr int32_t UPD_MAX_DELTAS = 99;
// The name of delta index (1..UPD_MAX_DELTAS) into dst (capacity bytes).
// 0; -1 for an index out of range or a dst too small.
int32_t upd_delta_name(int32_t index, char* dst, int32_t capacity);
constexpr char UPD_PACKAGE_DRIVE = '#';   // drive range of the update package
constexpr char UPD_PACK_FIRST_DRIVE = '?';  // drive range of the update pack
constexpr char UPD_PACK_LAST_DRIVE = '@';
// The temporary file beside a destination: its extension replaced by this.
constexpr char UPD_TEMP_EXTENSION[] = ".new";
// The game executable from before the update, kept beside the game while the
// update pack is put in place ("Torvane.old"): its extension replaced by this.
constexpr char UPD_BACKUP_EXTENSION[] = ".old";

// ---- process-wide state ---------------------------------------------------------

// The game folder: a 260-byte buffer holding a NUL-terminated folder path,
// with or without a trailing backslash; "_A_A_A_" at start. Callers may
// write into it (up to 259 bytes and the NUL).
char* upd_game_folder();
// Copies folder into the game folder buffer. 0; -1 (buffer unchanged) when
// it does not fit 259 bytes.
int32_t upd_set_game_folder(const char* folder);

// The outcome bits left by the last run; 0 when none ran since the last clear.
uint32_t upd_outcome();
void upd_set_outcome(uint32_t bits);

// ---- the procedure ------------------------------------------------------------------

// ---- progress and cancel ---------------------------------------------------------

// What a running update is doing, for its progress line.
constexpr int32_t UPD_STAGE_GAME_EXE = 0;  // writing the new game executable
constexpr int32_t UPD_STAGE_PACK = 1;      // writing the new update pack
constexpr int32_t UPD_STAGE_FINISH = 2;    // both written; the replaces come next
// Room for the whole space the two new files need beside the old ones: the
// file system's own records and whatever else writes to the disk meanwhile.
constexpr int64_t UPD_SPACE_MARGIN = 16 * 1024 * 1024;

// Called by upd_apply_from between pieces of work (at most a blob piece,
// BLOB_CHUNK_SIZE bytes, apart, and once as each stage begins): stage, the
// bytes of both new files written so far and the bytes of both to write. done never goes back and equals
// total only from the UPD_STAGE_FINISH call on. Called on the thread that
// runs the update. 0 goes on; anything else cancels the update, which is
// honoured up to the UPD_STAGE_FINISH call and ignored after it.
using UpdProgress = int32_t (*)(void* context, int32_t stage, int64_t done, int64_t total);

// ---- the procedure ------------------------------------------------------------------

// Runs the update from the package appended to package_path (an executable
// whose name ends in ".exe") into game_folder, without any window:
//   1. the marker test: mounts game_folder\TORVUPD.PAK read-only, looks for
//      marker (a packed name on drive '@', such as "@:\UPDATE0.TXT"),
//      unmounts every archive; found: UPD_ALREADY_APPLIED (and a
//      game_folder\Torvane.old left by a kill, below, is deleted).
//   2. mounts the package; it does not mount, package_path does not fit 259
//      bytes, or a stored file is missing or its blob header is not sound:
//      UPD_PACKAGE_DAMAGED, nothing in the game folder touched.
//   3. checks that the game folder's volume has room for both new files, a
//      copy of the game executable and UPD_SPACE_MARGIN; short of it:
//      UPD_FAILED, nothing written.
//   3a. a package with deltas: hashes game_folder\TorvUpd.pak (progress
//      reports 0 done meanwhile, and a cancel is honoured) and picks the
//      delta whose base it is. None matches: the full pack when the package
//      carries it too, else UPD_GAME_DAMAGED with nothing written. A delta
//      whose header is not sound is UPD_PACKAGE_DAMAGED.
//   4. inflates "#:\Torvane.exe" and "#:\TorvUpd.pak" (or applies the
//      chosen delta to the installed pack, its result checked by size and
//      hash) into temporary files
//      beside game_folder\Torvane.EXE and game_folder\TorvUpd.pak (their
//      extensions replaced by ".new"), each checked in full (its stream's
//      checksum, exactly its unpacked size) and flushed. A blob that fails
//      its checks: UPD_PACKAGE_DAMAGED; a write that fails: UPD_FAILED;
//      a cancel: no bit (0). Either way both temporary files are removed and
//      the game folder is as it was.
//   5. only then replaces both files or neither:
//      a. both destinations must be replaceable now (sys_can_replace): one
//         that another program holds open, the running game included, is
//         UPD_FAILED with nothing replaced;
//      b. a flushed copy of the game executable as it is goes beside it,
//         game_folder\Torvane.old (Torvane.EXE itself never goes missing);
//      c. the new executable takes Torvane.EXE's place and right after it
//         the new pack TorvUpd.pak's, each in one step (sys_replace);
//      d. should the pack's replace fail all the same, Torvane.old goes
//         back in Torvane.EXE's place, in one step (a game folder that had
//         no executable loses the new one): UPD_FAILED with the old game;
//      e. both in place: Torvane.old is deleted, UPD_DONE.
//      A kill between the two replaces of c leaves the new executable, the
//      old pack and Torvane.old. The marker travels in the pack, so the
//      next run updates again: finding Torvane.old beside an executable
//      that already is this update's new one, it keeps Torvane.old as the
//      game to put back instead of copying the executable, and ends as
//      above: the new game, or on failure the old one, and no Torvane.old
//      either way. Any other Torvane.old found at b is stale (a kill before
//      c) and made afresh; one left by a kill after c goes at step 1. A
//      failed run leaves nothing of its own beside the game and the two
//      files as it found them, but that a Torvane.old it kept goes back
//      once the executable was replaced.
//   6. unmounts every archive. Any other end: UPD_FAILED (also a game folder
//      whose file paths would not fit 259 bytes; then nothing is touched).
// progress (may be null) follows steps 4 and 5 and may cancel step 4.
// Each installed file is either its old version or its complete new one,
// at every instant, a kill or a power cut included. Memory stays a few
// pieces whatever the package's size. Clears the outcome bits first, leaves
// the outcome in them (exactly one bit, none after a cancel) and returns it.
// Ends with no archive mounted and no handle of its own open. Unmounts
// every archive of the process on the way.
uint32_t upd_apply_marked(const char* package_path, const char* game_folder, const char* marker,
                          UpdProgress progress = nullptr, void* context = nullptr);

// upd_apply_marked with the marker of the package's own settings
// (upd_read_package_settings): a package whose settings cannot be read is
// UPD_PACKAGE_DAMAGED, with nothing in the game folder touched.
uint32_t upd_apply_from(const char* package_path, const char* game_folder,
                        UpdProgress progress = nullptr, void* context = nullptr);

// upd_apply_from with the running program's own path and the game folder
// buffer. The outcome is left in the outcome bits.
void upd_apply(UpdProgress progress = nullptr, void* context = nullptr);

// Installs one stored blob: checks the header of source (a packed or real
// path; blob_header_sizes), then inflates it piece by piece into a temporary
// file beside destination (its extension replaced by ".new"; a name without
// one gets ".new" added). Only when the stream has ended with a valid
// checksum after exactly its unpacked size does that file, flushed and
// closed, take the destination's place, in one step (sys_replace:
// attributes cleared, never a moment without a complete destination, also
// across a kill or a power cut, durable once done). A packed destination is
// replaced inside its archive by a delete and a rename that reach the file
// together at its next write-back. Memory stays a few pieces of
// BLOB_CHUNK_SIZE bytes whatever the blob's size. 0 on success; -1 on
// failure (also when the temporary name is the source's own, or a running
// game holds the destination), when the destination is as it was and the
// temporary file is gone.
int32_t upd_unpack_file(const char* destination, const char* source);

// Unpacks every file matching pattern (vf_find_first_path, filter 128) into
// the archive on drive '@' under the same path with its first byte replaced
// by '@'. 1 when at least one file matched and every match was unpacked;
// 0 when none matched, an unpack failed, or a match's full path is longer
// than 127 bytes (refused, never cut). Stops at the first failure.
int32_t upd_unpack_matching(const char* pattern);

// ---- package settings (upd_settings.cpp) ------------------------------------------

// Each update of a series names its own marker and window title. They travel
// in the package as the plain packed file "#:\TorvUpd.ini", a configuration
// file in GBK with CR LF line ends that paks mkupdate writes:
//
//   ; Update package settings, written by paks mkupdate.
//   [UPDATE]
//   MARKER = @:\UPDATE1.TXT
//   TITLE = Zanthor V1.02  <GBK text>
//
// A package without that file uses UPD_MARKER and UPD_WINDOW_TITLE, so
// packages built before the settings existed keep working unchanged.
constexpr char UPD_PACKAGE_SETTINGS[] = "#:\\TorvUpd.ini";
constexpr char UPD_PACKAGE_SECTION[] = "UPDATE";
constexpr char UPD_PACKAGE_MARKER_KEY[] = "MARKER";
constexpr char UPD_PACKAGE_TITLE_KEY[] = "TITLE";
// Buffer sizes with the NUL: a marker is a packed name (39 bytes at most);
// a title holds at most 127 bytes of GBK.
constexpr int32_t UPD_MARKER_SIZE = 40;
constexpr int32_t UPD_TITLE_SIZE = 128;

struct UpdPackageSettings {
  char marker[UPD_MARKER_SIZE];  // "@:\UPDATE0.TXT" by default
  char title[UPD_TITLE_SIZE];    // UPD_WINDOW_TITLE by default
};

// Fills settings with UPD_MARKER and UPD_WINDOW_TITLE.
void upd_default_package_settings(UpdPackageSettings* settings);

// Null when marker can be a package's marker: "@:\" and a name, 39 bytes at
// most, GBK, without wildcards ('*', '?'), ';', '/', ':' after the drive,
// control bytes, an empty part or a trailing blank. Otherwise what is wrong,
// as an English phrase for the makers' tool.
const char* upd_marker_problem(const char* marker);
// The same for a window title: 1 to 127 bytes of GBK, without control
// bytes, ';' or "//" (they would end its line in the settings file), a
// blank at either end or a leading '=' (the reader would drop them).
const char* upd_title_problem(const char* title);

// Writes the settings file's text for settings (both already without
// problems) into dst. Its length, or -1 (dst untouched) when it does not fit
// capacity bytes.
int32_t upd_format_package_settings(const UpdPackageSettings* settings, char* dst,
                                    int32_t capacity);

// Mounts the package appended to package_path by itself, reads its settings
// with the configuration reader and unmounts it again. 0 with *settings
// filled: the file's marker and title, or the defaults for a package without
// the file. -1 with the defaults in *settings when the package does not
// mount (or its path does not fit 259 bytes), another archive answers for
// drive '#', or the file is there but cannot be loaded or lacks section
// UPDATE or a MARKER or TITLE that fits and has no problem: a damaged
// package. Releases the configuration store before and after (cfg_free).
int32_t upd_read_package_settings(const char* package_path, UpdPackageSettings* settings);

// upd_read_package_settings of the running program's own package.
int32_t upd_read_own_package_settings(UpdPackageSettings* settings);

// ---- outcome report (upd_texts.cpp) ---------------------------------------------------

// The report text for outcome bits in GBK (code page 936), chosen by the first
// bit set in the order UPD_DONE, UPD_ALREADY_APPLIED, UPD_GAME_DAMAGED,
// UPD_PACKAGE_DAMAGED, UPD_NETWORK_FAILED (app/upd_online.h), UPD_FAILED;
// null when none of them is set (no report).
const char* upd_report_text(uint32_t outcome);
// The name of the bit upd_report_text chooses ("UPD_DONE", ...), or "none".
const char* upd_outcome_name(uint32_t outcome);

// ---- progress line (upd_texts.cpp) -----------------------------------------------------

// How far an update is, in whole percent of total: 0..99 while done < total,
// 100 once done reaches it; 0 when total is 0 or less.
int32_t upd_progress_percent(int64_t done, int64_t total);
// The dialog's progress line for stage and percent in GBK, such as
// "正在更新资料档… 42%", into dst (capacity bytes). 0; -1 (dst empty when
// capacity allows) for an unknown stage or a line that does not fit.
int32_t upd_progress_text(int32_t stage, int32_t percent, char* dst, int32_t capacity);

// ---- what the player sees (GBK, upd_texts.cpp) -----------------------------------------

// The window title of a package without settings: main window, dialog
// caption and every message box; the single-instance test looks for the
// title in use. "Zanthor V1.01  更新程式"
extern const char UPD_WINDOW_TITLE[];
extern const char UPD_TEXT_QUESTION[];      // "要执行更新吗？" (dialog, control 1000)
extern const char UPD_TEXT_OK[];            // "确定" (dialog, IDOK)
extern const char UPD_TEXT_CANCEL[];        // "取消" (dialog, IDCANCEL)
extern const char UPD_TEXT_BROWSE_TITLE[];  // "请选择游戏资料夹：" (folder browser)
extern const char UPD_TEXT_WRONG_FOLDER[];  // "请选择游戏所在的资料夹" (no game there)

constexpr char UPD_WINDOW_CLASS[] = "AUTORUN";
// Held by the running updater whatever its title: two updates of a series
// must never write one game folder at once.
constexpr char UPD_INSTANCE_MUTEX[] = "Torvane.Updater.Running";
constexpr char UPD_SETTINGS_FILE[] = "TORVANE.INI";  // in the Windows folder
constexpr char UPD_SETTINGS_SECTION[] = "INI";
constexpr char UPD_SETTINGS_KEY[] = "GAMEDIR";
constexpr char UPD_GAME_EXE_MARK[] = "TORVANE.EXE";  // marks the game folder
