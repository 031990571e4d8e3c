// POSIX backend, private: what its files share. Resolving Windows-form
// names without regard to ASCII case (sys_posix_names.cpp) over the cache of
// folder names (sys_posix_name_cache.cpp), and the few helpers of
// sys_posix.cpp that they and the folder search (sys_posix_find.cpp) use.
// Not for other modules: only the files of the POSIX backend include it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "kit/sys.h"

namespace sys_posix_internal {

// Room for a mapped path; the Windows limit is far below it, so a path that
// does not fit is one no Windows program could name.
constexpr int32_t POSIX_PATH_BUF = PATH_MAX;

// ---- from sys_posix.cpp --------------------------------------------------------

// The file's SYS_FA_READONLY | HIDDEN | SYSTEM bits, one byte.
constexpr const char* ATTR_XATTR = "user.torv.attr";
constexpr uint32_t KEPT_ATTRS = SYS_FA_READONLY | SYS_FA_HIDDEN | SYS_FA_SYSTEM;

// What a failed system call means for the contract. Every errno decision of
// this backend goes through os_error().
enum class OsError { INTERRUPTED, UNSUPPORTED, BAD_HANDLE, OTHER };
OsError os_error(int err);
// True when the last failed call (errno) was interrupted by a signal.
bool interrupted();
// Whether h may be a handle of ours (not in the packed-file range).
bool valid_handle(FileHandle h);
// open(2) with close-on-exec, retried when interrupted, kept out of the
// packed-file range; -1 with errno.
int open_fd(const char* posix_path, int flags);
// Opens what the name denotes, or -1 with errno telling why; non-blocking,
// so that a FIFO or device cannot stall the open before a type check.
int open_existing(const char* posix_path, int flags);
// A new handle for fd, counted, its position known to be 0.
FileHandle hand_out(int fd);
// Whether fd is a file from sys_create_unnamed that has no name yet.
void set_unnamed(int fd, bool unnamed);
bool is_unnamed(int fd);
// flock without waiting, retried when interrupted; true when taken.
bool lock_fd(int fd, int how);
// True when some handle holds the file: another description carries a lock.
// Used before delete and move, which Windows refuses on an open file.
bool held_by_a_handle(const char* posix_path);
// Stores the kept attribute bits with the open file; 0 removes them.
void keep_attrs_of_fd(int fd, uint32_t bits);
// Keeps a descriptor out of the packed-file range; -1 when it cannot.
int out_of_packed_range(int fd);
// The attribute bits kept with a file (0 when none are kept or xattrs are
// unsupported).
uint32_t kept_attrs_of_path(const char* posix_path);
// Windows attribute bits of an existing entry, or -1 for a missing one or one
// that is neither a regular file nor a folder.
int32_t attributes_of(const char* posix_path);

// ---- the power-cut seam (sys_posix_seam.cpp, TORV_FAULT_SEAM only) ------------------

// Before a write of count bytes at fd's position: keeps what it overwrites.
void remember_overwritten(int fd, const void* buf, int32_t count);
// After fd's file was flushed: what its writes overwrote is on disk for good.
void forget_unflushed(int fd);

// ---- names without regard to case (sys_posix_names.cpp) ----------------------

char ascii_upper(char c);
// Whether a[0..n) and b[0..n) differ at most in ASCII case.
bool same_ignoring_case(const char* a, const char* b, size_t n);
// Turns a Windows-form path into its POSIX spelling ('\' becomes '/'); a
// drive prefix names nothing here. false when the path cannot be mapped.
bool translate_path(const char* path, char* out);
// Respells a translated path, part by part, as the file system spells it
// where a part exists only in another case. true when some part was
// respelled; parts past the first missing one keep their spelling.
bool resolve_case(char* out);
// Splits a mapped path into its folder (as the tables name it) and its last
// part. false when the folder's name does not fit.
bool split_folder(const char* posix_path, char* folder, const char** name);
// The POSIX name of what a Windows-form path denotes: translated, and
// resolved without regard to case when the exact name does not exist. When
// st is given it receives what the name denotes, and *exists whether it
// exists at all. likely_new: the name is probably free, so the name cache
// may answer without a stat. map_path_in_call within the current call,
// map_path as the first lookup of a new one (new_call).
bool map_path_in_call(const char* path, char* out, struct stat* st, bool* exists, bool likely_new);
bool map_path(const char* path, char* out, struct stat* st = nullptr, bool* exists = nullptr,
              bool likely_new = false);

// ---- the name cache (sys_posix_name_cache.cpp) ------------------------------------

struct NameTable;

// One of our own changes to an entry: taken before the change, so that the
// folder's table is carried over only when it was current then.
struct EntryChange {
  NameTable* table = nullptr;
  const char* name = nullptr;
  int64_t clock = 0;  // the coarse clock before the change
};

// Starts a new call of the primitives: a table found current within one
// call is taken as current for the rest of it.
void new_call();
// In the folder (as split_folder names it), the spelling of the entry whose
// name equals name[0..len) without regard to ASCII case, written over name.
// 1 when found, 0 when the folder holds no such entry, -1 when the cache
// cannot tell (may_read false: no current table at hand; may_read true: the
// folder cannot be read into a table). known, when given, is the folder's
// stat taken just now.
int cache_respell(const char* folder, char* name, size_t len, const struct stat* known, bool may_read);
// Around each of our own creates, moves and deletes: before_change ahead of
// it, after_change once it succeeded (added: the entry is new; a move
// passes both of its ends), so the folder's table stays current.
EntryChange before_change(const char* posix_path);
void after_change(const EntryChange& c, bool added, const EntryChange* also_added = nullptr);

}  // namespace sys_posix_internal
