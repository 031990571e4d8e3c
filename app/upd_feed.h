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
