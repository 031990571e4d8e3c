// A folder tree as a command-line tool takes it in: one listing per folder,
// each entry's kind and (where the listing gives it cheaply) its size, and
// symbolic links followed only to files inside the tree. Refusals come back
// as kinds for the caller to word. Also the wildcards of a command-line
// argument, which a Windows shell leaves to the program. One file per
// platform (walk_posix.cpp, walk_win32.cpp) and the portable expansion
// (walk.cpp); builds on kit/sys.h.
#pragma once

#include <cstdint>

// Room for walk_root's result.
constexpr int32_t WALK_MAX_PATH = 4096;

// Kinds of an entry.
constexpr int32_t WALK_FILE = 0;
constexpr int32_t WALK_FOLDER = 1;
constexpr int32_t WALK_LINK_NOWHERE = 2;    // a symbolic link whose target is missing
constexpr int32_t WALK_LINK_OUTSIDE = 3;    // a symbolic link out of the tree (target set)
constexpr int32_t WALK_LINK_TO_FOLDER = 4;  // a symbolic link to a folder, which could loop

// Sizes a listing cannot give: unknown (the caller looks at the file
// itself), or a file that this process may not read.
constexpr int64_t WALK_SIZE_UNKNOWN = -1;
constexpr int64_t WALK_SIZE_UNREADABLE = -2;

struct WalkEntry {
  const char* name;    // the entry's own name, no folder
  int32_t kind;        // WALK_*
  int64_t size;        // WALK_FILE: bytes, or a WALK_SIZE_* value
  const char* target;  // WALK_LINK_OUTSIDE: where the link leads; otherwise null
};

// Receives the entries of one folder; entry and its strings live only during the call.
using WalkSink = void (*)(void* context, const WalkEntry* entry);

// The real path of a tree's top for walk_list's link rule: links and "."
// resolved where the system has links, otherwise root as given. dst
// receives it NUL-terminated. 0; -1 when it cannot be resolved or does not
// fit in capacity.
int32_t walk_root(const char* root, char* dst, int32_t capacity);

// Lists folder (a path ending in a separator) once and gives sink each
// entry but "." and "..", in the listing's order; a file removed meanwhile
// is left out. real_root is walk_root's result for the tree: a link is
// followed only to a file below it. 0; -1 when the folder cannot be read
// (nothing given to sink).
int32_t walk_list(const char* folder, const char* real_root, WalkSink sink, void* context);

// ---- wildcards in command-line arguments ------------------------------------------

// Receives one path of walk_expand; path lives only during the call.
using WalkPathSink = void (*)(void* context, const char* path);

// 1 when the last component of path (behind its last '\', '/' or ':')
// holds '*' or '?', else 0.
int32_t walk_has_wildcard(const char* path);
// Gives sink each file and folder that the last component of pattern
// matches with the real-folder search's wildcards (sys_find_first: '*' any
// run, '?' one byte and never the end of a name, ASCII letters without
// regard to case), as pattern's folder part exactly as written followed by
// the entry's name; "." and ".." left out, in the listing's order.
// Wildcards in the folder parts are not expanded. Ends any real-folder
// search still open. The number of paths given: 0 when nothing matches or
// the folder is missing; -1 (nothing given) when pattern has
// SYS_MAX_PATH bytes or more.
int32_t walk_expand(const char* pattern, WalkPathSink sink, void* context);
