// The online update: the signed feed, the choice of package, the resumable
// download beside the game and its checks, then the procedure of a package
// run by hand; contracts in app/upd_online.h.
#include "app/upd_online.h"

#include "app/upd_feed.h"
#include "cfg/cfg.h"
#include "kit/scope.h"
#include "kit/sig.h"
#include "kit/sys.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"

#include <cstring>

namespace {

// The state file: a name, a validator, two line ends.
constexpr int32_t STATE_SIZE = UPD_FEED_NAME_SIZE + HTTP_VALIDATOR_SIZE + 4;
constexpr char STATE_TEMP_FILE[] = "TorvUpd.ps~";

// One run's paths beside the game and what the caller watches it with.
struct Online {
  char part[SYS_MAX_PATH];
  char state[SYS_MAX_PATH];
  char state_temp[SYS_MAX_PATH];
  char downloaded[SYS_MAX_PATH];
  char pack[SYS_MAX_PATH];
  const char* feed_url = nullptr;
  const char* folder = nullptr;
  UpdProgress progress = nullptr;
  void* context = nullptr;
  int64_t expected = 0;  // the size of the file being downloaded
  int64_t shown = 0;     // the download's bytes last reported
};

int32_t join(char* dst, const char* folder, const char* name) {
  size_t len = std::strlen(folder);
  if (len + 1 >= SYS_MAX_PATH) return -1;
  std::memcpy(dst, folder, len + 1);
  if (path_add_backslash(dst, SYS_MAX_PATH) != 0) return -1;
  len = std::strlen(dst);
  size_t name_len = std::strlen(name);
  if (len + name_len >= SYS_MAX_PATH) return -1;
  std::memcpy(dst + len, name, name_len + 1);
  return 0;
}

int32_t plan_paths(Online* run) {
  const char* f = run->folder;
  if (join(run->part, f, UPD_PART_FILE) != 0 || join(run->state, f, UPD_PART_STATE_FILE) != 0 ||
      join(run->state_temp, f, STATE_TEMP_FILE) != 0 ||
      join(run->downloaded, f, UPD_DOWNLOADED_PACKAGE) != 0 ||
      join(run->pack, f, UPD_INSTALLED_PACK) != 0)
    return -1;
  return 0;
}

// The download's leftovers. The state goes first: a .part without it is
// never resumed, whereas a state without its .part is harmless.
void forget_download(const Online* run) {
  (void)sys_delete(run->state);
  (void)sys_delete(run->part);
}

void clean_up(const Online* run) {
  forget_download(run);
  (void)sys_delete(run->downloaded);
  (void)sys_delete(run->state_temp);
}

// Reads the state file: the name the .part belongs to and its validator.
// False when there is none or it is not sound.
bool read_state(const Online* run, char* name, char* validator) {
  FileHandle h = sys_open(run->state, SYS_READ);
  if (h == -1) return false;
  char text[STATE_SIZE + 1];
  int32_t n = sys_read(h, text, STATE_SIZE + 1);
  (void)sys_close(h);
  if (n <= 0 || n > STATE_SIZE) return false;
  text[n] = '\0';
  char* end_name = std::strchr(text, '\n');
  if (!end_name) return false;
  *end_name = '\0';
  char* v = end_name + 1;
  char* end_validator = std::strchr(v, '\n');
  if (!end_validator || end_validator[1] != '\0') return false;
  *end_validator = '\0';
  size_t name_len = static_cast<size_t>(end_name - text);
  size_t v_len = static_cast<size_t>(end_validator - v);
  if (name_len == 0 || name_len >= UPD_FEED_NAME_SIZE || v_len >= HTTP_VALIDATOR_SIZE) return false;
  std::memcpy(name, text, name_len + 1);
  std::memcpy(validator, v, v_len + 1);
  return true;
}

// Writes the state in one step (a temporary file flushed and moved over the
// old one), so a kill leaves the old state or the new one.
int32_t write_state(const Online* run, const char* name, const char* validator) {
  char text[STATE_SIZE];
  size_t name_len = std::strlen(name);
  size_t v_len = std::strlen(validator);
  if (name_len + v_len + 2 > sizeof text) return -1;
  std::memcpy(text, name, name_len);
  text[name_len] = '\n';
  std::memcpy(text + name_len + 1, validator, v_len);
  text[name_len + 1 + v_len] = '\n';
  int32_t len = static_cast<int32_t>(name_len + v_len + 2);
  FileHandle h = sys_create(run->state_temp, 0);
  if (h == -1) return -1;
  bool ok = sys_write(h, text, len) == len && sys_flush(h) == 0;
  (void)sys_close(h);
  if (!ok || sys_replace(run->state_temp, run->state) != 0) {
    (void)sys_delete(run->state_temp);
    return -1;
  }
  return 0;
}

int32_t download_progress(void* context, int64_t done, int64_t total) {
  auto* run = static_cast<Online*>(context);
  if (!run->progress) return 0;
  if (total <= 0) total = run->expected;
  if (done > total) done = total;
  run->shown = done;
  return run->progress(run->context, UPD_STAGE_DOWNLOAD, done, total);
}

// The feed, the hashes: work around the download that moves no figure but
// must still see a cancel.
int32_t side_progress(void* context, int64_t, int64_t) {
  auto* run = static_cast<Online*>(context);
  return run->progress ? run->progress(run->context, UPD_STAGE_DOWNLOAD, run->shown, run->expected)
                       : 0;
}

// Fetches url (whole, at most capacity bytes) into a new buffer of
// sys_alloc; its size in *len. An HTTP_ result.
int32_t fetch(const char* url, int32_t capacity, uint8_t** out, int32_t* len, Online* run) {
  auto* buf = static_cast<uint8_t*>(sys_alloc(capacity));
  if (!buf) return HTTP_LOCAL;
  int32_t r = http_get(url, buf, capacity, len, side_progress, run);
  if (r != HTTP_OK) {
    sys_free(buf);
    return r;
  }
  *out = buf;
  return HTTP_OK;
}

// How a fetch that failed ends the run: a cancel is no outcome; a feed the
// server does not have or sends too large is the site's fault, like a
// damaged package; anything else is the network's.
uint32_t fetch_failure(int32_t r) {
  if (r == HTTP_CANCELLED) return 0;
  if (r == HTTP_TOO_LARGE || r == HTTP_BAD_URL) return UPD_PACKAGE_DAMAGED;
  return UPD_NETWORK_FAILED;
}

bool holds_marker(const char* pack, const char* marker) {
  bool found = false;
  if (pak_mount(pack, SYS_READ) != -1) {
    char name[VF_FIND_BUFFER_SIZE];
    found = vf_find_first(marker, SYS_FA_NORMAL, name) == 0;
    pak_unmount_all();
  }
  return found;
}

// The installed pack's hash; false when it cannot be read (a game without
// its pack gets the full package) or the caller cancelled (*cancelled).
bool installed_hash(Online* run, DeltaHash* out, bool* cancelled) {
  FileHandle h = sys_open(run->pack, SYS_READ);
  if (h == -1) return false;
  int32_t r = delta_hash_file(h, out, side_progress, run);
  (void)sys_close(h);
  if (r == DELTA_CANCELLED) *cancelled = true;
  return r == DELTA_OK;
}

// The outcome of one way in (a delta package or the full one) or a reason
// to try the next.
enum class Attempt { FINISHED, TRY_FULL };
// A download: whole and checked, or the run's end (*outcome; 0 for a
// cancel), or a reason to try the full package.
enum class Fetched { WHOLE, FINISHED, TRY_FULL };

// Downloads file into the .part, resuming what an earlier run of the same
// file left, and checks it against the feed.
Fetched download(Online* run, const UpdFeedFile& file, uint32_t* outcome) {
  char url[HTTP_URL_SIZE];
  if (http_sibling_url(run->feed_url, file.name, url, sizeof url) != 0) {
    *outcome = UPD_PACKAGE_DAMAGED;
    return Fetched::FINISHED;
  }
  char name[UPD_FEED_NAME_SIZE];
  char validator[HTTP_VALIDATOR_SIZE] = "";
  // A .part of another file, or one whose server validator was never
  // learnt, cannot be resumed safely.
  if (!read_state(run, name, validator) || std::strcmp(name, file.name) != 0 ||
      validator[0] == '\0') {
    forget_download(run);
    validator[0] = '\0';
  }
  if (write_state(run, file.name, validator) != 0) {
    *outcome = UPD_FAILED;
    return Fetched::FINISHED;
  }
  int64_t free_bytes = 0;
  if (sys_free_space(run->folder, &free_bytes) == 0 &&
      free_bytes < static_cast<int64_t>(file.size) + UPD_SPACE_MARGIN) {
    *outcome = UPD_FAILED;
    return Fetched::FINISHED;
  }

  run->expected = file.size;
  int64_t size = 0;
  int32_t r = http_download(url, run->part, validator, HTTP_VALIDATOR_SIZE, file.size, &size,
                            download_progress, run);
  // Whatever came, the next run resumes it under the server's latest word.
  (void)write_state(run, file.name, validator);
  if (r == HTTP_NOT_FOUND || r == HTTP_TOO_LARGE) {
    forget_download(run);
    *outcome = UPD_PACKAGE_DAMAGED;
    return Fetched::TRY_FULL;
  }
  if (r != HTTP_OK) {
    *outcome = r == HTTP_CANCELLED ? 0 : (r == HTTP_LOCAL ? UPD_FAILED : UPD_NETWORK_FAILED);
    return Fetched::FINISHED;
  }

  uint8_t digest[SIG_SHA256_SIZE];
  int32_t h = sig_sha256_file(run->part, digest, side_progress, run);
  if (h == -2) {
    *outcome = 0;
    return Fetched::FINISHED;
  }
  if (h != 0 || size != file.size || std::memcmp(digest, file.sha256, sizeof digest) != 0) {
    // Never applied: no feed entry vouches for these bytes.
    forget_download(run);
    *outcome = UPD_PACKAGE_DAMAGED;
    return Fetched::TRY_FULL;
  }
  return Fetched::WHOLE;
}

// One way in: downloaded, checked, applied. *outcome is the run's outcome
// when FINISHED, or the reason when TRY_FULL.
Attempt attempt(Online* run, const UpdFeedFile& file, const char* marker, bool delta,
                uint32_t* outcome) {
  *outcome = 0;
  Fetched fetched = download(run, file, outcome);
  if (fetched == Fetched::TRY_FULL) return Attempt::TRY_FULL;
  if (fetched == Fetched::FINISHED) return Attempt::FINISHED;
  // Mounted, never run: the archive is found behind an executable's name.
  (void)sys_delete(run->downloaded);
  (void)sys_delete(run->state);
  if (sys_move(run->part, run->downloaded) != 0) {
    *outcome = UPD_FAILED;
    return Attempt::FINISHED;
  }
  *outcome = upd_apply_marked(run->downloaded, run->folder, marker, run->progress, run->context);
  (void)sys_delete(run->downloaded);
  if (delta && (*outcome == UPD_GAME_DAMAGED || *outcome == UPD_PACKAGE_DAMAGED))
    return Attempt::TRY_FULL;
  return Attempt::FINISHED;
}

uint32_t run_online(Online* run, const char* public_pem, int32_t pem_len) {
  // The feed and its signature: nothing in them is read before it verifies.
  uint8_t* feed = nullptr;
  int32_t feed_len = 0;
  int32_t r = fetch(run->feed_url, UPD_FEED_MAX, &feed, &feed_len, run);
  if (r != HTTP_OK) return fetch_failure(r);
  auto free_feed = on_scope_exit([&] { sys_free(feed); });
  char sig_url[HTTP_URL_SIZE];
  size_t url_len = std::strlen(run->feed_url);
  if (url_len + sizeof UPD_FEED_SIGNATURE_SUFFIX > sizeof sig_url) return UPD_PACKAGE_DAMAGED;
  std::memcpy(sig_url, run->feed_url, url_len);
  std::memcpy(sig_url + url_len, UPD_FEED_SIGNATURE_SUFFIX, sizeof UPD_FEED_SIGNATURE_SUFFIX);
  uint8_t* signature = nullptr;
  int32_t signature_len = 0;
  r = fetch(sig_url, SIG_SIGNATURE_SIZE, &signature, &signature_len, run);
  if (r != HTTP_OK) return fetch_failure(r);
  auto free_signature = on_scope_exit([&] { sys_free(signature); });
  if (sig_verify(feed, feed_len, signature, signature_len, public_pem, pem_len) != 1)
    return UPD_PACKAGE_DAMAGED;

  const char* text = reinterpret_cast<const char*>(feed);
  UpdFeedRelease release;
  if (upd_feed_newest(text, feed_len, &release) != 1) return UPD_PACKAGE_DAMAGED;
  if (holds_marker(run->pack, release.marker)) {
    clean_up(run);
    return UPD_ALREADY_APPLIED;
  }

  DeltaHash base;
  bool cancelled = false;
  UpdFeedFile delta;
  bool have_delta = installed_hash(run, &base, &cancelled) &&
                    upd_feed_delta_for(text, feed_len, &base, &delta) == 1;
  if (cancelled) return 0;
  uint32_t outcome = 0;
  if (have_delta &&
      attempt(run, delta, release.marker, true, &outcome) == Attempt::FINISHED)
    return outcome;
  (void)attempt(run, release.full, release.marker, false, &outcome);
  return outcome;
}

// The outcomes after which nothing of the download is kept.
bool finished(uint32_t outcome) { return outcome != 0 && outcome != UPD_NETWORK_FAILED; }

}  // namespace

uint32_t upd_apply_online(const char* feed_url, const char* public_pem, int32_t pem_len,
                          const char* game_folder, UpdProgress progress, void* context) {
  upd_set_outcome(0);
  pak_unmount_all();
  Online run;
  run.feed_url = feed_url;
  run.folder = game_folder;
  run.progress = progress;
  run.context = context;
  if (!feed_url || !public_pem || pem_len <= 0 || !game_folder || plan_paths(&run) != 0) {
    upd_set_outcome(UPD_FAILED);
    return UPD_FAILED;
  }
  // A kill during an earlier apply leaves the verified download behind.
  (void)sys_delete(run.downloaded);
  // The dialog learns that a download begins before the first connection,
  // which may stall.
  if (progress && progress(context, UPD_STAGE_DOWNLOAD, 0, 0) != 0) return 0;
  uint32_t outcome = run_online(&run, public_pem, pem_len);
  if (finished(outcome)) clean_up(&run);
  pak_unmount_all();
  upd_set_outcome(outcome);
  return outcome;
}

int32_t upd_read_online_settings(const char* package_path, UpdOnlineSettings* out) {
  char path[SYS_MAX_PATH];
  if (!package_path || !out) return -1;
  size_t len = std::strlen(package_path);
  if (len >= SYS_MAX_PATH) return -1;
  std::memcpy(path, package_path, len + 1);
  int32_t slot = pak_mount(path, SYS_READ);
  if (slot == -1) return -1;
  auto unmount = on_scope_exit([slot] { pak_unmount(slot); });
  if (pak_slot_for_path(UPD_PACKAGE_SETTINGS) != slot || !pak_lookup(UPD_PACKAGE_SETTINGS, 0))
    return 0;

  cfg_free();
  auto release = on_scope_exit([] { cfg_free(); });
  if (!cfg_load(UPD_PACKAGE_SETTINGS)) return -1;
  int32_t section = cfg_find_section(UPD_PACKAGE_SECTION, 1);
  if (section == 0) return -1;
  // No FEED key at all is a plain package; one that does not read back as
  // a URL is damage.
  const char* setting = cfg_get_text(UPD_PACKAGE_FEED_KEY, 1, section, nullptr, 0);
  if (!setting) return 0;
  char url[HTTP_URL_SIZE];
  if (upd_feed_url_from_setting(setting, url, sizeof url) != 0) return -1;

  FileHandle h = vf_open(UPD_STORED_FEED_KEY, SYS_READ);
  if (h == -1) return -1;
  int32_t size = vf_size(h);
  bool ok = size > 0 && size <= UPD_FEED_KEY_MAX && vf_read(h, out->key, size) == size;
  (void)vf_close(h);
  if (!ok) return -1;
  out->key_len = size;
  std::memcpy(out->feed_url, url, std::strlen(url) + 1);
  return 1;
}

void upd_run(UpdProgress progress, void* context) {
  char own_path[SYS_MAX_PATH];
  // Empty when the path does not fit: the mount then fails, as for any
  // package that cannot be used.
  path_command_word("", 0, own_path, SYS_MAX_PATH);
  UpdOnlineSettings settings;
  int32_t online = upd_read_online_settings(own_path, &settings);
  if (online == 1) {
    (void)upd_apply_online(settings.feed_url, settings.key, settings.key_len, upd_game_folder(),
                           progress, context);
  } else if (online == -1) {
    upd_set_outcome(UPD_PACKAGE_DAMAGED);
  } else {
    upd_apply(progress, context);
  }
}
