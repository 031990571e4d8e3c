// paks: building an online updater (mkupdate --feed): the plain updater
// carrying settings only, "#:\TorvUpd.ini" with the feed's URL and the
// window title, and the maker's public key as "#:\TorvFeed.pub". It holds
// no game and no pack: it fetches them from the site paks publish made.
// Builds on the archive authoring calls and the settings and feed formats
// (app/upd.h, app/upd_feed.h, app/upd_online.h).
#include "app/upd.h"
#include "app/upd_feed.h"
#include "app/upd_online.h"
#include "cfg/cfg.h"
#include "kit/http.h"
#include "kit/scope.h"
#include "kit/sig.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_package.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char PUBLIC_PEM_HEAD[] = "-----BEGIN PUBLIC KEY-----";

// The settings file's text: the package settings (the first update's
// marker, which an online updater does not use: the feed names each
// release's own) and the FEED line.
int settings_text(const UpdPackageSettings& s, const std::string& feed_setting, std::string* out) {
  char text[512];
  // The formatter returns a negative count when the settings do not fit the 512-byte buffer; the
  // caller then reports "the settings do not fit". Otherwise the FEED line, ended by CR LF, is
  // appended after the formatted text.
  const int32_t n = upd_format_package_settings(&s, text, sizeof text);
  if (n < 0) return -1;
  *out = std::string(text, static_cast<size_t>(n)) + UPD_PACKAGE_FEED_KEY + " = " + feed_setting + "\r\n";
  return 0;
}

// Writes one file into the archive that is mounted now. The handle is closed even after a short
// write, and a failed close also counts as a failure. Returns PAKS_OK, or what paks_error returns.
int write_packed(const std::string& archive, const char* name, const std::string& bytes) {
  FileHandle h = vf_create(name, 0);
  if (h == -1) return paks_error(archive, std::string(name) + ": cannot be created in the archive");
  const int32_t n = static_cast<int32_t>(bytes.size());
  bool ok = vf_write(h, bytes.data(), n) == n;
  ok = vf_close(h) == 0 && ok;
  if (!ok) return paks_error(archive, std::string(name) + ": write failed (disk full?)");
  return PAKS_OK;
}

// The finished updater must give back the settings, the URL and the key.
int check_online_updater(const std::string& path, const UpdPackageSettings& want,
                         const std::string& url, const std::string& pem) {
  // Reads the settings back by path before anything is mounted, but compares only the title with
  // the one that was written.
  UpdPackageSettings got;
  if (upd_read_package_settings(path.c_str(), &got) != 0 || std::strcmp(got.title, want.title) != 0)
    return paks_error(path, "the new updater's settings do not read back");
  int32_t slot = pak_mount(path.c_str(), SYS_READ);
  if (slot < 0) return paks_error(path, "the new updater does not mount");
  // From here on, every return frees the loaded configuration and unmounts every archive, not only
  // this one.
  auto unmount = on_scope_exit([] {
    cfg_free();
    pak_unmount_all();
  });
  // Drops any configuration loaded earlier, so that cfg_load reads the settings file from the
  // archive just mounted.
  cfg_free();
  char setting[HTTP_URL_SIZE];
  char back[HTTP_URL_SIZE];
  // The URL makes a round trip: the FEED setting is read from the archive's settings file, turned
  // back into a URL and compared with the --feed value. A setting that only looks right but
  // decodes to another URL fails here.
  if (!cfg_load(UPD_PACKAGE_SETTINGS) ||
      !cfg_get_text(UPD_PACKAGE_FEED_KEY, 1, cfg_find_section(UPD_PACKAGE_SECTION, 1), setting,
                    sizeof setting) ||
      upd_feed_url_from_setting(setting, back, sizeof back) != 0 || url != back)
    return paks_error(path, "the new updater's feed URL does not read back");
  FileHandle h = vf_open(UPD_STORED_FEED_KEY, SYS_READ);
  if (h == -1) return paks_error(path, std::string(UPD_STORED_FEED_KEY) + ": missing from the new updater");
  std::string key(pem.size(), '\0');
  // The sizes are compared before the read, so a stored key longer or shorter than the file given
  // fails without being read. The read must return every byte, and only then are the bytes
  // compared.
  const bool same = vf_size(h) == static_cast<int32_t>(pem.size()) &&
                    vf_read(h, key.data(), static_cast<int32_t>(key.size())) ==
                        static_cast<int32_t>(key.size()) &&
                    key == pem;
  (void)vf_close(h);
  if (!same) return paks_error(path, std::string(UPD_STORED_FEED_KEY) + ": does not read back");
  return PAKS_OK;
}

}  // namespace

// Builds the updater in two temporary files next to the output. It checks the result by reading it
// back, and only then puts it in place of the output. A failure at any step leaves the output
// untouched.
int paks_mkupdate_online(const PaksArgs& a) {
  const std::string* updater = a.value("--updater");
  const std::string* url = a.value("--feed");
  const std::string* key = a.value("--feed-key");
  const std::string* out = a.value("-o");
  if (!updater || !url || !key || !out)
    return paks_usage_error("mkupdate", "--feed needs --updater, --feed-key NAME.pub and -o");
  // These options belong to the package build. Any one of them here is refused rather than
  // ignored.
  for (const char* other : {"--game", "--pack", "--base", "--marker", "--level", "--sign"})
    if (a.has(other))
      return paks_usage_error("mkupdate", std::string("--feed builds an updater with settings only; ") +
                                              other + " has no place in it");
  if (!pak_is_exe_name(out->c_str()))
    return paks_error(*out, "the output name must end in .exe (the updater finds its package so)");
  char setting[HTTP_URL_SIZE];
  // The URL is turned into its setting form now, so a bad --feed value stops the build before any
  // file is read or written.
  if (upd_feed_url_to_setting(url->c_str(), setting, sizeof setting) != 0)
    return paks_usage_error("mkupdate", "--feed " + *url +
                                            ": not an http:// or https:// URL of a host and a file "
                                            "(the feed, such as feed.ini) below 1024 bytes, without "
                                            "blanks, control bytes, ';', '?', '#' or a second \"//\"");

  std::vector<uint8_t> pem_bytes;
  if (std::string problem = paks_read_whole(*key, &pem_bytes); !problem.empty()) return paks_error(*key, problem);
  const std::string pem(pem_bytes.begin(), pem_bytes.end());
  // The key file must begin with the public-key header at byte 0 and be no longer than
  // SIG_KEY_FILE_MAX. A leading blank line, for example, is refused.
  if (pem.size() > static_cast<size_t>(SIG_KEY_FILE_MAX) ||
      pem.compare(0, std::strlen(PUBLIC_PEM_HEAD), PUBLIC_PEM_HEAD) != 0) {
    // The private key must never travel with the updater.
    if (pem.find("PRIVATE KEY") != std::string::npos)
      return paks_error(*key, "is a private key; give the public one (NAME.pub from paks keygen)");
    return paks_error(*key, "not a public key (NAME.pub from paks keygen)");
  }

  UpdPackageSettings settings;
  upd_default_package_settings(&settings);
  // Without --title the default title stays. A given title must convert to GBK whole, must hold no
  // NUL byte (as a C string it would be cut short) and must pass upd_title_problem.
  if (const std::string* title = a.value("--title")) {
    std::string gbk;
    std::string bad;
    if (!paks_to_archive(*title, &gbk, &bad))
      return paks_usage_error("mkupdate", "--title " + *title + ": '" + bad + "' has no GBK form");
    const char* why = gbk.find('\0') != std::string::npos ? "holds a NUL byte" : upd_title_problem(gbk.c_str());
    if (why) return paks_usage_error("mkupdate", "--title " + *title + ": " + why);
    // The copy includes the terminating NUL, gbk.size() + 1 bytes.
    std::memcpy(settings.title, gbk.c_str(), gbk.size() + 1);
  }
  std::string ini;
  if (settings_text(settings, setting, &ini) != 0) return paks_error(*out, "the settings do not fit");

  int32_t updater_size = 0;
  if (std::string why = paks_source_size(*updater, "an update package holds", &updater_size); !why.empty())
    return paks_error(*updater, why);
  int signature = PAK_PE_NOT_PE;
  // An updater the check cannot read also lands here as "not a program".
  if (paks_updater_kind(*updater, &signature) == PAKS_NOT_A_PROGRAM)
    return paks_error(*updater, "not a program (neither a Windows PE nor an ELF file)");
  // Only an ELF program (PAK_PE_NOT_PE) or an unsigned PE is accepted.
  if (signature != PAK_PE_NOT_PE && signature != PAK_PE_UNSIGNED)
    return paks_error(*updater, "already carries a signature; give the unsigned updater");
  // The test mount starts from nothing mounted. A successful mount means the file already ends in
  // an archive, so it is unmounted again and refused.
  pak_unmount_all();
  if (int32_t slot = pak_mount(updater->c_str(), SYS_READ); slot >= 0) {
    pak_unmount_all();
    return paks_error(*updater, "already carries an archive (is it an update package?); give the bare updater");
  }
  // A value of 1 means the output is one of the inputs; any other result lets the build go on.
  // Without this check, the final replace would overwrite the updater or the key it was built
  // from.
  for (const std::string* input : {updater, key})
    if (sys_same_file(input->c_str(), out->c_str()) == 1)
      return paks_error(*out, "is the same file as " + *input + "; the updater would replace it");

  // The .exe check above guarantees the last 4 characters are ".exe". For example, "dl/Game.exe"
  // gives "dl/Game.paks-part.pak" and "dl/Game.paks-part.exe".
  const std::string stem = out->substr(0, out->size() - 4);
  const std::string tmp_pak = stem + ".paks-part.pak";
  const std::string tmp_exe = stem + ".paks-part.exe";
  bool handed_on = false;
  // On every exit, archives are unmounted and the temporary archive is deleted. The temporary exe
  // is deleted only until handed_on is set; after that it is left to paks_replace_with. Leftovers
  // of an earlier run are deleted before creating.
  auto drop_temps = on_scope_exit([&] {
    pak_unmount_all();
    (void)sys_force_delete(tmp_pak.c_str());
    if (!handed_on) (void)sys_force_delete(tmp_exe.c_str());
  });
  (void)sys_force_delete(tmp_pak.c_str());
  (void)sys_force_delete(tmp_exe.c_str());
  {
    // The archive is created as a separate file first; later it is appended to the copy of the
    // updater.
    int32_t slot = pak_create(tmp_pak.c_str(), UPD_PACKAGE_DRIVE, UPD_PACKAGE_DRIVE, 0, 1);
    if (slot < 0) return paks_error(tmp_pak, "cannot be created");
    if (int r = write_packed(tmp_pak, UPD_PACKAGE_SETTINGS, ini); r != PAKS_OK) return r;
    if (int r = write_packed(tmp_pak, UPD_STORED_FEED_KEY, pem); r != PAKS_OK) return r;
    // Without the flush, the two files written above would have no directory entry on disk. The
    // unmount then closes the archive before it is appended.
    if (pak_flush(slot) != 0) return paks_error(tmp_pak, "could not write the directory back");
    pak_unmount_all();
  }
  {
    std::vector<uint8_t> exe;
    if (std::string problem = paks_read_whole(*updater, &exe); !problem.empty()) return paks_error(*updater, problem);
    // The bare updater is copied byte for byte into the temporary exe. The close is attempted even
    // after a short write.
    FileHandle h = sys_create(tmp_exe.c_str(), 0);
    if (h == -1) return paks_error(tmp_exe, "cannot be created");
    const int32_t n = static_cast<int32_t>(exe.size());
    bool ok = sys_write(h, exe.data(), n) == n;
    ok = sys_close(h) == 0 && ok;
    if (!ok) return paks_error(tmp_exe, "write failed (disk full?)");
  }
  if (pak_append_to_exe(tmp_exe.c_str(), tmp_pak.c_str()) != 0)
    return paks_error(tmp_exe, "the settings archive could not be appended");
  {
    // The temporary exe is reopened and flushed after the append. A failure to reopen counts as a
    // failed write, so the read-back check sees bytes that reached the disk.
    FileHandle h = sys_open(tmp_exe.c_str(), SYS_READWRITE);
    const bool flushed = h != -1 && sys_flush(h) == 0;
    if (h != -1) (void)sys_close(h);
    if (!flushed) return paks_error(tmp_exe, "write failed (disk full?)");
  }
  // Checks the file that will become the output, not the inputs. If it fails, the guard removes
  // both temporary files.
  if (int r = check_online_updater(tmp_exe, settings, *url, pem); r != PAKS_OK) return r;
  // Copies the file mode, such as the executable bit, from the given updater to the new one.
  paks_copy_mode(*updater, tmp_exe);
  handed_on = true;
  if (std::string problem = paks_replace_with(tmp_exe, *out); !problem.empty()) return paks_error(*out, problem);
  std::printf("%s: online updater written; feed %s, key %s\n", out->c_str(), url->c_str(), key->c_str());
  std::printf("%s: title %s\n", out->c_str(), paks_show_name(settings.title).c_str());
  return PAKS_OK;
}
