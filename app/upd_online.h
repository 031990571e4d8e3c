// The online update: the same procedure as a package run by hand, with the
// package fetched from the maker's static site. An online updater is the
// plain updater with settings only: its package holds "#:\TorvUpd.ini" with
// a FEED key (the feed's URL) and the maker's public key as the packed file
// "#:\TorvFeed.pub". Builds on the update procedure (app/upd.h), the feed
// (app/upd_feed.h) and the kit's HTTP and signatures (kit/http.h, kit/sig.h).
#pragma once

#include "app/upd.h"
#include "kit/http.h"

#include <cstdint>

// The outcome bit of an online update whose feed or package could not be
// fetched (no connection, a time-out, a server error). Its report text comes
// after UPD_PACKAGE_DAMAGED's in upd_report_text's order.
constexpr uint32_t UPD_NETWORK_FAILED = 0x20;

// The progress stage while a package downloads ("正在下载更新… 42%").
constexpr int32_t UPD_STAGE_DOWNLOAD = 3;

constexpr char UPD_PACKAGE_FEED_KEY[] = "FEED";          // in section UPDATE
constexpr char UPD_STORED_FEED_KEY[] = "#:\\TorvFeed.pub";
// The largest public key file an online updater carries (a PEM RSA-3072 key
// is about 630 bytes).
constexpr int32_t UPD_FEED_KEY_MAX = 4096;

// The download beside the game: kept after a cancel or a network failure so
// the next run resumes it, removed after a completed run.
constexpr char UPD_PART_FILE[] = "TorvUpd.part";
// Beside it, what the .part belongs to: the package's file name on its first
// line and the server's validator on the second. A .part without it, or
// with one naming another file, is started afresh.
constexpr char UPD_PART_STATE_FILE[] = "TorvUpd.pst";
// The verified download while it is applied: the archive of an update
// package is found behind an executable's name. Removed at the end of the
// run, and at the start of the next one after a kill.
constexpr char UPD_DOWNLOADED_PACKAGE[] = "TorvUpd.dl.exe";

struct UpdOnlineSettings {
  char feed_url[HTTP_URL_SIZE];
  char key[UPD_FEED_KEY_MAX];  // PEM text, key_len bytes, not NUL-terminated
  int32_t key_len;
};

// Reads the online settings of the package appended to package_path: 1 with
// *out filled when its settings name a feed (FEED in section UPDATE, an
// http:// or https:// URL that fits) and it carries the packed key; 0 for a
// package without FEED (a plain update package); -1 for a package that does
// not mount, or names a feed without a key or with one that does not fit:
// a damaged package. Mounts the package by itself and unmounts it again;
// releases the configuration store before and after (cfg_free).
[[nodiscard]] int32_t upd_read_online_settings(const char* package_path, UpdOnlineSettings* out);

// Runs an online update into game_folder:
//   1. fetches the feed at feed_url and its signature (bypassing caches) and
//      verifies it with public_pem (pem_len bytes); a feed that cannot be
//      fetched: UPD_NETWORK_FAILED; one whose signature fails or that is not
//      sound: UPD_PACKAGE_DAMAGED; nothing touched.
//   2. the installed pack holds the newest release's marker:
//      UPD_ALREADY_APPLIED.
//   3. hashes the installed pack and picks the delta package made for it,
//      else the full package.
//   4. downloads it into game_folder\TorvUpd.part, resuming what an earlier
//      run left there for the same file, progress as UPD_STAGE_DOWNLOAD.
//   5. checks its size and SHA-256 against the feed, then applies it with
//      upd_apply_marked and the release's marker, mounting the download as
//      an archive (it is never run). A download that fails its hash is
//      deleted and the full package tried; a delta that does not apply
//      (UPD_GAME_DAMAGED, UPD_PACKAGE_DAMAGED) falls back to the full
//      package.
// A cancel (progress returning non-zero) during the download leaves the
// .part for the next run and no bit. After UPD_DONE, UPD_ALREADY_APPLIED and
// every outcome but a cancel or UPD_NETWORK_FAILED, no .part is left.
// Outcome bits as upd_apply_marked, plus UPD_NETWORK_FAILED.
uint32_t upd_apply_online(const char* feed_url, const char* public_pem, int32_t pem_len,
                          const char* game_folder, UpdProgress progress, void* context);

// The update of the running program: with its own online settings
// (upd_read_online_settings) upd_apply_online into the game folder buffer;
// a package whose online settings are damaged is UPD_PACKAGE_DAMAGED; any
// other package runs upd_apply. The outcome is left in the outcome bits.
void upd_run(UpdProgress progress, void* context);
