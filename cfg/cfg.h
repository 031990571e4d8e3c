// Configuration files: sections, keys, comments, #define and #include.
// Owns the process-wide configuration store (text store, include text, entry
// table, define table, base/include folders) until cfg_free. Reads files
// through the unified handles of pak/vf.h, so a configuration file may be a
// packed file; memory and paths come from kit/sys.h.
#pragma once

#include <cstdint>

#include "kit/sys.h"

// Token kinds of cfg_next_token.
enum CfgTokenKind : int32_t {
  CFG_END = 0,        // end of the region
  CFG_SECTION = 1,    // a '[' line
  CFG_KEY = 2,        // a key line, or a #define line
  CFG_DIRECTIVE = 3,  // any other '#' line
};

// Table growth steps in bytes (60 records each).
constexpr int32_t CFG_ENTRY_STEP = 60 * 16;
constexpr int32_t CFG_DEFINE_STEP = 60 * 12;

// Sizes of the path buffers, with the NUL.
constexpr int32_t CFG_BASE_FOLDER_SIZE = 128;
constexpr int32_t CFG_INCLUDE_FOLDER_SIZE = 64;
constexpr int32_t CFG_CANDIDATE_SIZE = 128;

// cfg_format_int: bit 31 of width asks for '+' before a value that is not
// negative. The output needs width + 1 bytes, or CFG_FORMAT_MAX when width is 0.
constexpr int32_t CFG_FORMAT_PLUS = INT32_MIN;
constexpr int32_t CFG_FORMAT_MAX = 34;

// One section or key of the entry table. name and value are byte offsets into
// the text store (value 0 = no value); links are byte offsets into the entry
// table (0 = none), so both buffers may move.
struct CfgEntry {
  int32_t name;
  int32_t value;
  int32_t next_section;  // set on the chain head and on section entries
  int32_t next_key;      // the key entry directly after this one
};
static_assert(sizeof(CfgEntry) == 16);

// One define of the define table; offsets into the include text.
struct CfgDefine {
  int32_t name;
  int32_t value;  // 0 = no value
  int32_t next;   // 0 = none
};
static_assert(sizeof(CfgDefine) == 12);

// ---- tokenizer and passes --------------------------------------------------

// Produces the next token of the region text[0 .. length) starting at *pos,
// writing NULs into the text to end its name and value. name and value receive
// offsets from base (the start of the buffer that holds the region), both 0
// first and value 0 when there is none. On every kind but CFG_END, *pos moves
// past the LF that ends the token's line (or to length when none is left); on
// CFG_END it is left as it was. Every scan stops at the region's end: a token
// whose name or value would need its NUL at or past length is CFG_END.
CfgTokenKind cfg_next_token(char* text, int32_t* pos, int32_t length, int32_t* name,
                            int32_t* value, const char* base);

// Entry pass over text[0 .. length), a region of the text store: appends
// sections and keys to the entry table and calls cfg_include for each
// "#include" directive as it is met. On a growth failure the entry table is
// released and the pass stops.
void cfg_scan_entries(char* text, int32_t length);

// Define pass over text[0 .. length), a region of the include text: every key
// line becomes a define; sections and directives are ignored. On a growth
// failure the define table is released and the pass stops.
void cfg_scan_defines(char* text, int32_t length);

// Make a table's capacity at least size bytes. 1; 0 when memory ran out (or
// the size is beyond 2^31-1), and the table is then released and emptied.
int32_t cfg_reserve_entries(int32_t size);
int32_t cfg_reserve_defines(int32_t size);

// ---- loading ---------------------------------------------------------------

// Loads one configuration file: sets the base folder from path, finds the
// file (cfg_open_main), appends its text with CR LF, runs the entry pass and
// the define pass over what this load included. 1 when the file was read and
// scanned (also when a table failed to grow); 0 when no candidate opens, its
// size is unknown, or the text store cannot grow (the text store and the entry
// table are then released). Entries and defines accumulate across loads.
int32_t cfg_load(const char* path);

// Loads configuration text held in memory (len bytes, which need no NUL)
// as cfg_load loads a file: appends it with CR LF and runs the entry pass.
// "#include" directives are ignored: text that came from elsewhere (a
// download) never chooses a file to read. The base folder stays as it was.
// 1 when the text was scanned (also when the entry table failed to grow);
// 0 for a null text with len > 0, len < 0, or a text store that cannot grow
// (the text store and the entry table are then released).
int32_t cfg_load_text(const char* text, int32_t len);

// Releases text store, include text and both tables. Folders stay.
void cfg_free();

// Sets the third place where included files are looked for. A folder of more
// than CFG_INCLUDE_FOLDER_SIZE - 1 characters is refused and the include folder
// stays as it was; null empties it.
void cfg_set_include_folder(const char* folder);

// Appends the file that an include directive names to the include text, with
// CR LF. A file that does not open or whose size is unknown is skipped; when
// the include text cannot grow, it and the define table are released.
void cfg_include(const char* path);

// Opens the file to load: path as given, then the base folder joined with
// path. A join that does not fit CFG_CANDIDATE_SIZE is skipped. Handle or -1.
[[nodiscard]] FileHandle cfg_open_main(const char* path);
// Opens an included file: name as given, then joined with the base folder,
// then with the include folder. Handle or -1.
[[nodiscard]] FileHandle cfg_open_included(const char* path);

// ---- queries ---------------------------------------------------------------
// An entry handle is an entry's byte offset in the entry table plus one
// (1 = the first entry); 0 means none. A handle that is below 1, not on a
// record boundary or beyond the table names no entry. Names match ignoring the
// case of A..Z. An occurrence number n below 1 acts as 1. A copy that does not
// fit its buffer's capacity (with the NUL) makes the query a miss and leaves
// the buffer untouched; a null buffer receives nothing.

// Handle of the n-th section named name along the section chain, or 0.
int32_t cfg_find_section(const char* name, int32_t n);
// Handle of the first section named name after the given one (0 = after the
// first entry), or 0.
int32_t cfg_find_next_section(const char* name, int32_t handle);
// Handle of the section after the given one with its name copied, or 0.
int32_t cfg_next_section(int32_t handle, char* name_out, int32_t capacity);
// Handle of the key directly after the given entry with its name and value
// copied (a key without value gives an empty text), or 0.
int32_t cfg_next_key(int32_t handle, char* name_out, int32_t name_capacity, char* value_out,
                     int32_t value_capacity);
// Null name: 1 plus the sections after the given one. Else the entries from
// the given one on, itself included, named name. 0 for a bad handle.
int32_t cfg_count_sections(const char* name, int32_t handle);
// Keys after the given entry in its key chain: all of them for a null name,
// else those named name. 0 for a bad handle.
int32_t cfg_count_keys(const char* name, int32_t handle);
// The n-th key named key (null: the n-th key) of the section's own chain. Its
// value (empty for a key without value) is copied into dst when dst is not
// null. Returns a pointer to the value, valid until the next cfg_load or
// cfg_free; null on a miss.
const char* cfg_get_text(const char* key, int32_t n, int32_t section, char* dst,
                         int32_t capacity);
// As cfg_get_text, then cfg_text_to_int of the value. 1, or 0 (out untouched).
int32_t cfg_get_int(const char* key, int32_t n, int32_t section, int32_t* out);
// 1 when text is an integer, or the name of a define whose value is one (one
// level only); else 0 with out untouched.
int32_t cfg_text_to_int(const char* text, int32_t* out);
// 1 with the value of the first define named name copied into dst (a define
// without value gives an empty text); 0 when there is none or it does not fit.
int32_t cfg_define_text(char* dst, int32_t capacity, const char* name);

// Inspection: copies the record that a handle names (entry: offset + 1;
// define: offset in the define table + 1). 1, or 0 for a bad handle.
int32_t cfg_read_entry(int32_t handle, CfgEntry* out);
int32_t cfg_read_define(int32_t handle, CfgDefine* out);

// ---- number conversions ----------------------------------------------------

// Parses blanks (0x20 only), one optional sign ('-' negates, '~' complements),
// blanks, then decimal digits or "0x"/"0X" and hex digits up to the NUL,
// accumulating with 32-bit wrap. Returns the position just past the text's
// NUL and stores the value; null on any other character (out untouched).
const char* cfg_parse_int(const char* text, int32_t* out);

// Writes value in radix 2..16 (lower-case digits) to dst. width: at most this
// many characters (0 = no limit; the NUL not counted), CFG_FORMAT_PLUS or-ed
// in for '+'. Radix 10 shows '-' for negative values; other radices show the
// unsigned 32-bit pattern. A non-zero fill pads to the width. A radix outside
// 2..16 gives an empty text.
void cfg_format_int(int32_t value, char* dst, int32_t radix, int32_t width, char fill);

// Square root truncated toward zero; 0 for a negative x.
int32_t cfg_isqrt(int32_t x);
