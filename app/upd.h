// The update procedure: applies the update package appended to an executable
// to the installed game folder, headless. Owns the process-wide game folder
// and outcome bits, and the outcome's report texts (GBK) and names. Builds
// on the archive file system (pak/pak.h, pak/vf.h) and packed blobs.
#pragma once

#include <cstdint>

// ---- outcome bits: exactly one is left set by an update run ------------------

constexpr uint32_t UPD_DONE = 0x1;             // both stored files were installed
constexpr uint32_t UPD_ALREADY_APPLIED = 0x2;  // the installed pack holds the marker
constexpr uint32_t UPD_GAME_DAMAGED = 0x8;     // has a report text; the procedure never sets it
constexpr uint32_t UPD_PACKAGE_DAMAGED = 0x10; // the package cannot be mounted
constexpr uint32_t UPD_FAILED = 0x40000000;    // none of the above

// ---- fixed names (ANSI bytes) -------------------------------------------------

constexpr int32_t UPD_GAME_FOLDER_SIZE = 260;
constexpr char UPD_GAME_FOLDER_START[] = "_A_A_A_";
constexpr char UPD_INSTALLED_PACK[] = "TORVUPD.PAK";        // marker test
constexpr char UPD_MARKER[] = "@:\\UPDATE0.TXT";
constexpr char UPD_GAME_EXE[] = "Torvane.EXE";              // written into the game folder
constexpr char UPD_STORED_GAME_EXE[] = "#:\\Torvane.exe";   // inside the package
constexpr char UPD_PACK_FILE[] = "TorvUpd.pak";             // written into the game folder
constexpr char UPD_STORED_PACK[] = "#:\\TorvUpd.pak";       // inside the package
constexpr char UPD_PACKAGE_DRIVE = '#';   // drive range of the update package
constexpr char UPD_PACK_FIRST_DRIVE = '?';  // drive range of the update pack
constexpr char UPD_PACK_LAST_DRIVE = '@';
// The temporary file beside a destination: its extension replaced by this.
constexpr char UPD_TEMP_EXTENSION[] = ".new";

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

// Runs the update from the package appended to package_path (an executable
// whose name ends in ".exe") into game_folder, without any window:
//   1. the marker test: mounts game_folder\TORVUPD.PAK read-only, looks for
//      "@:\UPDATE0.TXT", unmounts every archive; found: UPD_ALREADY_APPLIED.
//   2. mounts the package; it does not mount, or package_path does not fit
//      259 bytes: UPD_PACKAGE_DAMAGED, nothing in the game folder touched.
//   3. installs "#:\Torvane.exe" as game_folder\Torvane.EXE, then (only if
//      that succeeded) "#:\TorvUpd.pak" as game_folder\TorvUpd.pak, each with
//      upd_unpack_file; both: UPD_DONE.
//   4. unmounts every archive. Any other end: UPD_FAILED (also a game folder
//      whose file paths would not fit 259 bytes; then nothing is touched).
// Each installed file is either its old version or its complete new one.
// Clears the outcome bits first, leaves exactly one set and returns it. Ends
// with no archive mounted and no handle of its own open. Unmounts every
// archive of the process on the way.
uint32_t upd_apply_from(const char* package_path, const char* game_folder);

// upd_apply_from with the running program's own path and the game folder
// buffer. The outcome is left in the outcome bits.
void upd_apply();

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

// ---- outcome report (upd_texts.cpp) ---------------------------------------------------

// The report text for outcome bits in GBK (code page 936), chosen by the first
// bit set in the order UPD_DONE, UPD_ALREADY_APPLIED, UPD_GAME_DAMAGED,
// UPD_PACKAGE_DAMAGED, UPD_FAILED; null when none of them is set (no report).
const char* upd_report_text(uint32_t outcome);
// The name of the bit upd_report_text chooses ("UPD_DONE", ...), or "none".
const char* upd_outcome_name(uint32_t outcome);

// ---- what the player sees (GBK, upd_texts.cpp) -----------------------------------------

// The window title: main window, dialog caption and every message box; the
// single-instance test looks for it. "Zanthor V1.01  更新程式"
extern const char UPD_WINDOW_TITLE[];
extern const char UPD_TEXT_QUESTION[];      // "要执行更新吗？" (dialog, control 1000)
extern const char UPD_TEXT_OK[];            // "确定" (dialog, IDOK)
extern const char UPD_TEXT_CANCEL[];        // "取消" (dialog, IDCANCEL)
extern const char UPD_TEXT_BROWSE_TITLE[];  // "请选择游戏资料夹：" (folder browser)
extern const char UPD_TEXT_WRONG_FOLDER[];  // "请选择游戏所在的资料夹" (no game there)

constexpr char UPD_WINDOW_CLASS[] = "AUTORUN";
constexpr char UPD_SETTINGS_FILE[] = "TORVANE.INI";  // in the Windows folder
constexpr char UPD_SETTINGS_SECTION[] = "INI";
constexpr char UPD_SETTINGS_KEY[] = "GAMEDIR";
constexpr char UPD_GAME_EXE_MARK[] = "TORVANE.EXE";  // marks the game folder
