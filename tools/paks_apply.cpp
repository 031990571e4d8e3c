// paks apply: runs the update procedure of app/upd.h from an update package
// on a game folder, headless, with a progress line on a terminal; the
// outcome is its report text and an exit code of its own.
#include "app/upd.h"
#include "app/upd_online.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "tools/paks.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Exit codes of apply, one per outcome.
constexpr int APPLY_ALREADY_APPLIED = 3;
constexpr int APPLY_PACKAGE_DAMAGED = 4;
constexpr int APPLY_FAILED = 5;
constexpr int APPLY_GAME_DAMAGED = 6;
constexpr int APPLY_NETWORK_FAILED = 7;

// The progress line of apply, made at the first report, when the total is
// known; a signal cancels the update while it writes.
struct ApplyProgress {
  std::unique_ptr<PaksProgress> line;
  int64_t shown = 0;
  int32_t stage = -1;
};

int32_t apply_progress(void* context, int32_t stage, int64_t done, int64_t total) {
  static constexpr const char* labels[] = {"applying: game executable", "applying: update pack",
                                           "applying: replacing", "downloading"};
  static_assert(UPD_STAGE_DOWNLOAD == 3);
  auto* p = static_cast<ApplyProgress*>(context);
  const char* label = stage >= 0 && stage < 4 ? labels[stage] : labels[0];
  // Each stage counts from its own start: a download's bytes are not the
  // files' bytes.
  if (p->line && stage != p->stage) {
    p->line->done();
    p->line.reset();
    p->shown = 0;
  }
  p->stage = stage;
  if (!p->line) p->line = std::make_unique<PaksProgress>(label, total);
  p->line->set_label(label);
  p->line->advance(done - p->shown);
  p->shown = done;
  return paks_interrupted() ? 1 : 0;
}

// The player's report: the title, the outcome's text and name on stdout,
// and apply's exit code for it. The title and the report are the game's GBK
// texts: shown as every other name is, so they match the lines around them.
int report(const char* title, uint32_t outcome) {
  std::string lines = paks_show_name(title) + "\n";
  if (const char* text = upd_report_text(outcome)) lines += paks_show_name(text) + "\n";
  lines += std::string(upd_outcome_name(outcome)) + "\n";
  (void)paks_print(lines);
  if (outcome & UPD_DONE) return PAKS_OK;
  if (outcome & UPD_ALREADY_APPLIED) return APPLY_ALREADY_APPLIED;
  if (outcome & UPD_GAME_DAMAGED) return APPLY_GAME_DAMAGED;
  if (outcome & UPD_PACKAGE_DAMAGED) return APPLY_PACKAGE_DAMAGED;
  if (outcome & UPD_NETWORK_FAILED) return APPLY_NETWORK_FAILED;
  return APPLY_FAILED;
}

// The game folder's problem as a message, or empty when it holds the game.
std::string game_folder_problem(const std::string& folder) {
  int32_t attrs = sys_attributes(folder.c_str());
  if (attrs == -1) return "no such folder";
  if ((static_cast<uint32_t>(attrs) & SYS_FA_DIRECTORY) == 0) return "not a folder";
  // Joined by the kit, which takes a double-byte character whose second
  // byte is 0x5C for one character, as the updater does.
  char game_exe[SYS_MAX_PATH];
  if (folder.size() >= sizeof game_exe) return "too long a path";
  std::memcpy(game_exe, folder.c_str(), folder.size() + 1);
  size_t len = 0;
  if (path_add_backslash(game_exe, SYS_MAX_PATH) != 0 ||
      (len = std::strlen(game_exe)) + sizeof UPD_GAME_EXE > sizeof game_exe)
    return "too long a path";
  std::memcpy(game_exe + len, UPD_GAME_EXE, sizeof UPD_GAME_EXE);
  if (sys_attributes(game_exe) == -1)
    return std::string("no ") + UPD_GAME_EXE + " here; not the game folder";
  return "";
}

// The public key file's text into *key; empty, or what is wrong with it.
std::string read_key(const std::string& path, std::string* key) {
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  if (h == -1) return paks_cause("cannot be opened");
  int32_t size = sys_size(h);
  if (size <= 0 || size > UPD_FEED_KEY_MAX) {
    (void)sys_close(h);
    return "not a public key (" + std::to_string(size) + " bytes)";
  }
  key->resize(static_cast<size_t>(size));
  int32_t got = sys_read(h, key->data(), size);
  (void)sys_close(h);
  if (got != size) return paks_cause("cannot be read");
  return "";
}

// apply --online URL --feed-key KEY.pub GAMEDIR: the online updater's run
// from the command line.
int apply_online(const PaksArgs& a) {
  const std::string& url = *a.value("--online");
  const std::string* key_path = a.value("--feed-key");
  if (!key_path) return paks_usage_error("apply", "--online needs --feed-key NAME.pub");
  if (a.positional.size() != 1) return paks_usage_error("apply", "--online takes the game folder alone");
  const std::string& folder = a.positional[0];
  if (url.size() >= static_cast<size_t>(HTTP_URL_SIZE) ||
      (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0))
    return paks_usage_error("apply", "--online wants an http:// or https:// URL of a feed");
  std::string key;
  if (std::string why = read_key(*key_path, &key); !why.empty()) return paks_error(*key_path, why);
  if (std::string why = game_folder_problem(folder); !why.empty()) return paks_error(folder, why);

  ApplyProgress progress;
  uint32_t outcome = upd_apply_online(url.c_str(), key.data(), static_cast<int32_t>(key.size()),
                                      folder.c_str(), apply_progress, &progress);
  if (progress.line) progress.line->done();
  if (outcome == 0)
    return paks_stopped(folder, "interrupted; the game folder is as it was (a download is kept to resume)");
  UpdPackageSettings settings;
  upd_default_package_settings(&settings);
  return report(settings.title, outcome);
}

}  // namespace

int paks_apply(const PaksArgs& a) {
  if (a.has("--online")) return apply_online(a);
  if (a.has("--feed-key")) return paks_usage_error("apply", "--feed-key goes with --online");
  if (a.positional.size() != 2) return paks_usage_error("apply", "give the package and the game folder");
  const std::string& package = a.positional[0];
  std::string folder = a.positional[1];
  // A file that is no update package at all is a mistake of the command
  // line, not an outcome of the update.
  int32_t package_attrs = sys_attributes(package.c_str());
  if (package_attrs == -1) return paks_error(package, "no such file");
  if ((static_cast<uint32_t>(package_attrs) & SYS_FA_DIRECTORY) != 0) return paks_error(package, "is a folder");
  {
    pak_unmount_all();
    int32_t slot = pak_mount(package.c_str(), SYS_READ);
    if (slot < 0) return paks_error(package, "not an update package (no archive appended, or it is damaged)");
    bool package_ok = paks_is_package();
    pak_unmount_all();
    if (!package_ok)
      return paks_error(package, "not an update package (its archive holds no " +
                                     std::string(UPD_STORED_GAME_EXE) + ")");
  }
  if (std::string why = game_folder_problem(folder); !why.empty()) return paks_error(folder, why);

  // The title the player would see: the default for a package whose
  // settings cannot be read, which the update then reports damaged.
  UpdPackageSettings settings;
  (void)upd_read_package_settings(package.c_str(), &settings);
  ApplyProgress progress;
  uint32_t outcome = upd_apply_from(package.c_str(), folder.c_str(), apply_progress, &progress);
  if (progress.line) progress.line->done();
  if (outcome == 0) return paks_stopped(folder, "interrupted; the game folder is as it was");
  return report(settings.title, outcome);
}
