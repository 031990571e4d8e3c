// The feed of a static update site: which releases exist, and for each the
// full package and one delta package per base pack, with sizes and SHA-256
// hashes. paks publish writes it and signs it (a detached signature beside
// it); the online updater verifies the signature before it reads a byte of
// it, then asks it what to download. The text is our own configuration
// syntax in GBK with CR LF line ends, read with the configuration reader:
//
//   ; Update feed, written by paks publish. Signature: <feed name>.sig
//   [FEED]
//   VERSION = 1
//   [RELEASE]                               one section a release, oldest first
//   MARKER = @:\UPDATE1.TXT
//   TITLE = Zanthor V1.02  <GBK text>
//   FULL = TorvUpd-1.02-3f2a9c1e.exe        a plain file name beside the feed
//   FULL_SIZE = 5931008
//   FULL_SHA256 = <64 hex digits>
//   DELTA = <32 hex digits: the base pack's hash, as paks list shows it> <file> <size> <sha256>
//   DELTA = ...                             one line a base
//
// Builds on the configuration reader (cfg/cfg.h), the kit's hashes
// (kit/sig.h) and the delta form's pack hash (pak/delta.h).
#pragma once

#include "app/upd.h"
#include "pak/delta.h"

#include <cstdint>

constexpr int32_t UPD_FEED_VERSION = 1;
constexpr char UPD_FEED_SECTION[] = "FEED";
constexpr char UPD_FEED_RELEASE_SECTION[] = "RELEASE";
// The largest feed the updater takes (100 releases of 10 bases each fit many
// times over).
constexpr int32_t UPD_FEED_MAX = 4 * 1024 * 1024;
// The signature's file: the feed's name with this added.
constexpr char UPD_FEED_SIGNATURE_SUFFIX[] = ".sig";
// A package's file name on the site, with the NUL.
constexpr int32_t UPD_FEED_NAME_SIZE = 96;

struct UpdFeedFile {
  char name[UPD_FEED_NAME_SIZE];  // plain file name beside the feed
  int32_t size;                   // bytes, 1..INT32_MAX
  uint8_t sha256[32];
};

struct UpdFeedRelease {
  char marker[UPD_MARKER_SIZE];
  char title[UPD_TITLE_SIZE];
  UpdFeedFile full;
};

// A release's delta package: the base pack's hash and the file.
struct UpdFeedDelta {
  DeltaHash base;
  UpdFeedFile file;
};

// The most DELTA lines a release may hold (one per delta a package carries).
constexpr int32_t UPD_FEED_MAX_DELTAS = UPD_MAX_DELTAS;

// ---- reading (the updater; each call loads the text into the configuration
// store and releases it again: cfg_free before and after) --------------------
//
// A sound feed: at most UPD_FEED_MAX bytes; a section FEED whose VERSION is
// UPD_FEED_VERSION in decimal; each RELEASE section with exactly one MARKER
// (no upd_marker_problem), TITLE (no upd_title_problem), FULL, FULL_SIZE and
// FULL_SHA256, and DELTA lines for distinct bases, at most
// UPD_FEED_MAX_DELTAS. A file name is plain: 1 to UPD_FEED_NAME_SIZE - 1
// bytes of letters, digits, '.', '-' and '_', not beginning with '.' (it
// becomes the last part of a URL and is never a path). Sizes are decimal
// without sign or leading zero, 1..INT32_MAX. Keys the reader does not know
// are ignored; "#include" directives read nothing.

// The newest (last) release of the verified feed text (len bytes) into *out.
// 1; 0 for a feed without releases; -1 for a feed that is not sound (any
// field missing, too long or with a problem, a name that is not plain, a
// size or hash that does not parse, a VERSION other than UPD_FEED_VERSION).
[[nodiscard]] int32_t upd_feed_newest(const char* text, int32_t len, UpdFeedRelease* out);

// The delta package of the newest release made for the base pack whose hash
// is base: 1 with *out filled; 0 when the release has none for it; -1 for a
// feed that is not sound, as upd_feed_newest.
[[nodiscard]] int32_t upd_feed_delta_for(const char* text, int32_t len, const DeltaHash* base,
                                         UpdFeedFile* out);

// Every release of the feed, oldest first, into out[0 .. capacity) (out may
// be null when capacity is 0). The number of releases (which may pass
// capacity: the rest is not stored), or -1 for a feed that is not sound.
[[nodiscard]] int32_t upd_feed_releases(const char* text, int32_t len, UpdFeedRelease* out,
                                        int32_t capacity);

// ---- writing (paks publish) ----------------------------------------------------------

// The feed text with one more release at its end: text (len bytes, a sound
// feed, or len 0 for a new feed, which gets its head first), then the
// release's section with its deltas (count of them, 0..UPD_FEED_MAX_DELTAS)
// in the order given, into dst. The result's length, or -1 (dst contents
// unspecified) when text is not sound, a field of the release would not read
// back as written (a marker or title with a problem, a name that is not
// plain, a size below 1, two deltas of one base), or the result would pass
// UPD_FEED_MAX bytes or capacity.
[[nodiscard]] int32_t upd_feed_append(const char* text, int32_t len,
                                      const UpdFeedRelease* release, const UpdFeedDelta* deltas,
                                      int32_t count, char* dst, int32_t capacity);

// Whether name can be a file name on the site (plain, as above): 1 or 0.
int32_t upd_feed_name_ok(const char* name);

// ---- the FEED setting of an online updater ----------------------------------------
//
// The configuration syntax ends a value at ';' or "//", so the feed's URL
// is written in the updater's settings without the "//" after its scheme:
//   FEED = https:updates.example.com/zanthor/feed.ini
// for https://updates.example.com/zanthor/feed.ini. A URL that holds ';' or
// "//" anywhere else cannot be written.

// The setting's text for url (http:// or https://, a host, and a path that
// ends in a file name; no control bytes, blanks, ';' or "//" past the scheme;
// shorter than setting_capacity and than 1024 bytes, the HTTP layer's limit)
// into dst. 0; -1 (dst untouched) otherwise.
int32_t upd_feed_url_to_setting(const char* url, char* dst, int32_t capacity);
// The URL of a FEED setting's text into dst: the same rules. 0; -1 (dst
// untouched) for a value that is not such a setting or does not fit.
int32_t upd_feed_url_from_setting(const char* setting, char* dst, int32_t capacity);
