// paks apply: runs the update procedure of app/upd.h from an update package
// on a game folder, headless, with a progress line on a terminal; the
// outcome is its report text and an exit code of its own.
#include "app/upd.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "tools/paks.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

// Exit codes of apply, one per outcome.
constexpr int APPLY_ALREADY_APPLIED = 3;
constexpr int APPLY_PACKAGE_DAMAGED = 4;
constexpr int APPLY_FAILED = 5;
constexpr int APPLY_GAME_DAMAGED = 6;

// The progress line of apply, made at the first report, when the total is
// known; a signal cancels the update while it writes.
struct ApplyProgress {
  std::unique_ptr<PaksProgress> line;
  int64_t shown = 0;
};

int32_t apply_progress(void* context, int32_t stage, int64_t done, int64_t total) {
  static constexpr const char* labels[] = {"applying: game executable", "applying: update pack",
                                           "applying: replacing"};
  auto* p = static_cast<ApplyProgress*>(context);
  const char* label = stage >= 0 && stage < 3 ? labels[stage] : labels[0];
  if (!p->line) p->line = std::make_unique<PaksProgress>(label, total);
  p->line->set_label(label);
  p->line->advance(done - p->shown);
  p->shown = done;
  return paks_interrupted() ? 1 : 0;
}

}  // namespace

int paks_apply(const PaksArgs& a) {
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
  int32_t attrs = sys_attributes(folder.c_str());
  if (attrs == -1) return paks_error(folder, "no such folder");
  if ((static_cast<uint32_t>(attrs) & SYS_FA_DIRECTORY) == 0) return paks_error(folder, "not a folder");
  std::string game_exe = folder;
  if (game_exe.empty() || (game_exe.back() != '/' && game_exe.back() != '\\')) game_exe += '\\';
  game_exe += UPD_GAME_EXE;
  if (sys_attributes(game_exe.c_str()) == -1)
    return paks_error(folder, std::string("no ") + UPD_GAME_EXE + " here; not the game folder");

  // The title the player would see: the default for a package whose
  // settings cannot be read, which the update then reports damaged.
  UpdPackageSettings settings;
  (void)upd_read_package_settings(package.c_str(), &settings);
  ApplyProgress progress;
  uint32_t outcome = upd_apply_from(package.c_str(), folder.c_str(), apply_progress, &progress);
  if (progress.line) progress.line->done();
  if (outcome == 0) return paks_stopped(folder, "interrupted; the game folder is as it was");
  // The title and the report are the game's GBK texts: shown as every
  // other name is, so they match the lines around them.
  std::string report = paks_show_name(settings.title) + "\n";
  if (const char* text = upd_report_text(outcome)) report += paks_show_name(text) + "\n";
  report += std::string(upd_outcome_name(outcome)) + "\n";
  (void)paks_print(report);
  if (outcome & UPD_DONE) return PAKS_OK;
  if (outcome & UPD_ALREADY_APPLIED) return APPLY_ALREADY_APPLIED;
  if (outcome & UPD_GAME_DAMAGED) return APPLY_GAME_DAMAGED;
  if (outcome & UPD_PACKAGE_DAMAGED) return APPLY_PACKAGE_DAMAGED;
  return APPLY_FAILED;
}
