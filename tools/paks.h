// paks, the makers' command-line tool: what its source files share (not for
// other modules). Each command is a function over parsed arguments; the
// terminal helpers keep errors to one line and names printable. Builds on the
// archive file system (pak/pak.h, pak/vf.h), packed blobs and the update
// procedure (app/upd.h); real files go straight to the primitives.
#pragma once

#include "kit/sys.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Errors, one convention for the whole tool. A command, and every step of
// one that reports its own error, prints exactly one line for it
// (paks_error, paks_usage_error, paks_stopped) and returns the exit code
// that call gives: PAKS_OK when it worked, PAKS_USAGE for a command line
// that cannot work, PAKS_FAILED for any other refusal or failure, 128 + the
// signal's number when a signal stopped it. A helper that prints nothing
// returns a std::string instead: empty when it worked, else the problem as a
// phrase for the caller's line, beginning with the file it concerns when
// that is not the caller's own ("x.bin: read failed"); a helper that a
// signal stopped returns "interrupted", and paks_interrupted() tells that
// from a failure. Questions (paks_exists, is_directory) answer a bool and
// cannot fail. Nothing returns a bool after printing, or -1 beside a
// problem written through a pointer.

// Exit codes of every command; apply adds its own (paks_apply.cpp).
constexpr int PAKS_OK = 0;
constexpr int PAKS_FAILED = 1;
constexpr int PAKS_USAGE = 2;

// ---- parsed command line ---------------------------------------------------

struct PaksOption {
  std::string name;   // "--tag", "-C"
  std::string value;  // empty for flags
};

struct PaksArgs {
  std::string command;
  std::vector<std::string> positional;
  std::vector<PaksOption> options;
  bool utf8 = false;       // --utf8: names in UTF-8 whatever the locale
  bool raw_names = false;  // --raw-names: names kept as bytes
  std::string codepage;    // --codepage: the local charset, empty = the locale's

  bool has(std::string_view name) const;
  // The value of an option (given once, unless repeatable: then the last), or null.
  const std::string* value(std::string_view name) const;
};

// ---- terminal output (paks_term.cpp) ----------------------------------------

// One line on stderr: "paks: WHAT: PROBLEM". Returns PAKS_FAILED.
int paks_error(std::string_view what, std::string_view problem);
// A usage error of a command: one line and a pointer to its help. Returns PAKS_USAGE.
int paks_usage_error(std::string_view command, std::string_view problem);

// Names between the archive and the outside. Archive names are GBK (code
// page 936), as the game reads them. On POSIX, file names and the command
// line are in the locale's charset (UTF-8 when the locale is C), or in
// codepage when given; raw keeps every byte as it is; utf8 (--utf8) is
// codepage "UTF-8". The Windows build speaks the ANSI code page, the
// archive's own, and converts nothing (utf8 only changes what is shown).
// 0, or -1 with *problem when there is no conversion for the charset.
int paks_set_names(const std::string* codepage, bool raw, bool utf8, std::string* problem);
// A local name (a file's name, a command-line word) in the archive's code
// page; false, with *bad set to the first character that has no GBK form.
bool paks_to_archive(std::string_view local, std::string* out, std::string* bad);
// paks_to_archive with the tool's one message for a text that cannot be
// converted: empty with *out set, or "LOCAL: 'C' has no GBK form, which
// packed names and the updater's texts are written in" (paks_files.cpp).
std::string paks_gbk_form(std::string_view local, std::string* out);
// An archive name in the local charset; false when its bytes are not GBK.
bool paks_to_local(std::string_view archive, std::string* out);
// A packed name as it should reach the terminal: in the local charset,
// bytes that do not convert shown as \xNN.
std::string paks_show_name(std::string_view name);
// GBK (code page 936) bytes to UTF-8; bytes that are not GBK come out as \xNN.
std::string paks_gbk_to_utf8(std::string_view gbk);

// Catches SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C, Ctrl+Break and the
// closing of the console window) so that a command can end at a safe point:
// paks_interrupted() then turns true. A second signal ends the process at
// once, which the archive writes survive as they survive a kill.
void paks_catch_signals();
// True once a caught signal arrived.
bool paks_interrupted();
// A command that a signal stopped at a safe point: one line as paks_error
// prints it; returns the exit code that names the signal (130 for Ctrl+C
// or SIGINT, 143 for SIGTERM).
int paks_stopped(std::string_view what, std::string_view problem);

// A local path as the user's system writes it (its own separator), for messages.
std::string paks_local_path(std::string_view path);
// The cause of the last failed primitive (sys_last_error) as a phrase for a
// message: "permission denied", "no such file or folder", "no space left on
// the disk", "in use by another program"; fallback when the system named
// none of these.
std::string paks_cause(std::string_view fallback);

// Puts stdout and stderr in binary mode where the platform has a text mode.
void paks_binary_stdio();
// Writes bytes to stdout exactly (cat). 0, or -1 when stdout fails.
int paks_write_stdout(const void* data, size_t len);
// Writes text of whole lines to stdout, a console getting whole lines per
// write (con_write). 0, or -1 when stdout fails.
int paks_print(std::string_view text);
// folder and name joined by the system's own separator (none is added
// when folder is empty or ends in one), for a real path that a message
// will show.
std::string paks_join(std::string_view folder, std::string_view name);

// A progress line on stderr for long work, shown only when stderr is a
// terminal; cleared by done() or when the object goes.
class PaksProgress {
 public:
  PaksProgress(std::string label, int64_t total);
  ~PaksProgress();
  PaksProgress(const PaksProgress&) = delete;
  PaksProgress& operator=(const PaksProgress&) = delete;
  void set_label(std::string label);
  void advance(int64_t amount);
  void done();

 private:
  void draw(bool force);
  std::string label_;
  int64_t total_;
  int64_t done_ = 0;
  int last_percent_ = -1;
  bool shown_ = false;
  bool enabled_;
};

// ---- real files and names (paks_files.cpp) ------------------------------------

// The one copy loop: size bytes from in to out (vf_ handles, real or
// packed, each at its current position) in pieces of PAK_COPY_BUFFER_SIZE,
// advancing progress when not null, ending at the next piece once a signal
// has arrived. Empty, or "IN_NAME: read failed" (a short read is a failure,
// never the end), "OUT_NAME: write failed: CAUSE", or "interrupted".
std::string paks_copy(FileHandle in, const std::string& in_name, FileHandle out,
                      const std::string& out_name, int32_t size, PaksProgress* progress);
// Copies the whole real file from to the new file to (flushed); in its
// problems the new file is called shown_to (the name the user gave, when to
// is a temporary beside it). Empty, or the problem with nothing left at to.
std::string paks_copy_file(const std::string& from, const std::string& to, const std::string& shown_to);
// Why a new file at path (or a temporary beside it) could not be created,
// right after the failed call: "cannot be created: no such folder F",
// "... : permission denied", "... : no space left on the disk", ...
std::string paks_create_problem(const std::string& path);
// True when path names an existing file or folder.
bool paks_exists(const std::string& path);
// Reads a whole real file (at most 2 GiB) into *out. Empty, or the problem.
std::string paks_read_whole(const std::string& path, std::vector<uint8_t>* out);
// True when path names an existing folder.
bool is_directory(const std::string& path);

// The file part of a real path (after the last '/', '\' or ':').
std::string file_part(const std::string& path);

// The folder part of a real path, up to and with its last separator.
std::string dir_part(const std::string& path);
// Path with its file part's extension replaced (or ext appended when the file
// part has none): the backup name pak_move_to_backup gives.
std::string paks_backup_path(const std::string& path);
// The real files that command-line arguments name, relative to the folder
// base ("." for the current one), into *out in order: an argument that
// names an existing file or folder as it is written stays as it is (a
// POSIX name may hold '*'); one whose last part holds the wildcards '*' or
// '?' gives every file and folder it matches (walk_expand), sorted, each
// written as the argument writes its folder; anything else stays for the
// command to report. A Windows shell leaves wildcards to the program, and a
// POSIX shell leaves those that were quoted or matched nothing: either way
// paks expands them the same. PAKS_OK; PAKS_FAILED after a line for each
// pattern that matches nothing.
int paks_expand_files(const std::vector<std::string>& args, const std::string& base,
                      std::vector<std::string>* out);
// Gives an executable the permission bits of another one (POSIX only).
void paks_copy_mode(const std::string& from, const std::string& to);
// Puts the complete file tmp (its bytes already flushed) in place of
// final_path in one step (sys_replace), which may not exist. Empty; or the
// problem (to follow final_path) with final_path as it was and tmp deleted.
std::string paks_replace_with(const std::string& tmp, const std::string& final_path);

// The one rule for packed names, kept by every command that writes one and
// checked by extract and verify: stored is a packed name as stored (GBK
// bytes, with or without its "X:" drive prefix). Empty when extract can
// write the name back under DIR as the game reads it; otherwise why not, as
// a phrase to follow "refused: " ("holds \"..\"", "an empty path part",
// "a GBK character ends in byte 0x5C, ..."). Looks at the bytes only: the
// length limit, wildcards and the archive's drives are the writer's checks.
std::string paks_name_refusal(std::string_view stored);

// ---- packed blobs (paks_update.cpp) --------------------------------------------

// Creates packed_name in its mounted archive (vf_create) as a stored blob of
// the real file source (size bytes, 1..2^31-1), deflated at level piece by
// piece with a progress line; a signal ends it at the next piece. Empty
// with *stored_size set; or the problem (to follow the packed name on an
// error line; "interrupted" for a signal), the new packed file deleted again.
std::string paks_pack_file(const char* packed_name, const std::string& source, int32_t size,
                           int32_t level, int32_t* stored_size);

// ---- update packages (paks_package.cpp) ----------------------------------------

// With an archive mounted alone: true when it is an update package (it
// holds the settings file, or the stored game executable with the pack or
// a delta).
bool paks_is_package();

// For list and verify, with path's archive mounted: when it is an update
// package (paks_is_package), prints its
// marker and title as "PATH: marker M" and "PATH: title T". PAKS_OK, also
// for any other archive; PAKS_FAILED (reported) when the package's settings
// cannot be read, as the updater would report the package damaged.
int paks_show_package_settings(const std::string& path);

// For list, with path's archive mounted: one line per delta of an update
// package, "PATH: #:\TorvUpd.d01 delta: base N bytes (HASH), result M bytes".
// PAKS_OK; PAKS_FAILED (reported) for a delta whose header is damaged.
int paks_show_package_deltas(const std::string& path);

// For verify, with path's archive mounted: when it is an update package,
// checks its updater as mkupdate does, inflates each full blob whole (size
// and checksum), checks each delta (structure, inserts, body hash) and, for
// each --base of a, applies the delta made for it and checks the result,
// printing one line per base it checked: whether a delta matched it. Hands
// each problem to problem, which prints and counts it.
void paks_check_package(const std::string& path, const PaksArgs& a,
                        const std::function<void(const std::string&)>& problem);

// ---- code signatures (paks_sign.cpp) ---------------------------------------------

// What signs a package: the certificate and key files osslsigncode takes,
// an optional file holding the key's passphrase, an optional RFC 3161
// time-stamping server.
struct PaksSigning {
  std::string cert;
  std::string key;
  std::string pass_file;
  std::string timestamp;
};

// One more state beside pak_pe_cert_table's: a certificate table that does
// not end the file (signed before something was appended).
constexpr int PAKS_SIGNED_INSIDE = 3;
// The signature state of an executable: a PAK_PE_* result of
// pak_pe_cert_table (PAK_PE_NOT_PE too when it cannot be opened), or
// PAKS_SIGNED_INSIDE.
// *table_at and *table_size are set for PAK_PE_SIGNED and PAKS_SIGNED_INSIDE.
int paks_signature_state(const std::string& path, int32_t* table_at, int32_t* table_size);

// Signs the executable in into out with osslsigncode (SHA-256). Empty; or
// the problem (one line, never the passphrase) with out removed.
std::string paks_sign_file(const PaksSigning& s, const std::string& in, const std::string& out);

// Results of paks_check_signature.
constexpr int PAKS_SIGNATURE_OK = 0;
constexpr int PAKS_SIGNATURE_FAILED = 1;
constexpr int PAKS_SIGNATURE_UNCHECKED = 2;  // the tool is missing or cannot start
// osslsigncode's verdict on the signature of path, trusting the certificates
// of the file ca as well when it is not empty; *verdict is one line for the user.
int paks_check_signature(const std::string& path, const std::string& ca, std::string* verdict);

// ---- commands ------------------------------------------------------------------

int paks_create(const PaksArgs& a);
int paks_list(const PaksArgs& a);
int paks_add(const PaksArgs& a);
int paks_cat(const PaksArgs& a);
int paks_extract(const PaksArgs& a);
int paks_rm(const PaksArgs& a);
int paks_mv(const PaksArgs& a);
int paks_compact(const PaksArgs& a);
int paks_tag(const PaksArgs& a);
int paks_append(const PaksArgs& a);
int paks_verify(const PaksArgs& a);
int paks_mkupdate(const PaksArgs& a);
// mkupdate --feed: the online updater, settings only (paks_mkonline.cpp).
int paks_mkupdate_online(const PaksArgs& a);
// Online updates' site (paks_publish.cpp).
int paks_keygen(const PaksArgs& a);
int paks_publish(const PaksArgs& a);
int paks_apply(const PaksArgs& a);
int paks_hash(const PaksArgs& a);
