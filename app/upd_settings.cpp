// The update package's own settings: its marker and window title; contracts
// in upd.h. Reads them with the configuration reader through the archive's
// packed files, so nothing but the package is looked at.
#include "app/upd.h"

#include "cfg/cfg.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/pak.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char SETTINGS_COMMENT[] = "; Update package settings, written by paks mkupdate.";

bool control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether text is GBK (code page 936): ASCII, or a lead byte 0x81..0xFE
// and a trail byte 0x40..0xFE other than 0x7F.
bool is_gbk(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x80) continue;
    if (*p == 0x80 || *p == 0xFF) return false;
    unsigned char trail = p[1];
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
    ++p;
  }
  return true;
}

// Whether text holds an ASCII byte of set outside its double-byte
// characters (a GBK trail byte is no ASCII character).
bool has_ascii_of(const char* text, const char* set) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 0x80) {
      if (p[1] != 0) ++p;
      continue;
    }
    if (std::strchr(set, *p)) return true;
  }
  return false;
}

bool has_control_byte(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (control_byte(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

int32_t copy_setting(char* dst, int32_t capacity, const char* s) {
  size_t len = std::strlen(s);
  if (len >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, s, len + 1);
  return 0;
}

// The file's settings into *out; -1 when any is missing or has a problem.
int32_t read_loaded(UpdPackageSettings* out) {
  int32_t section = cfg_find_section(UPD_PACKAGE_SECTION, 1);
  if (section == 0) return -1;
  // A value that does not fit its buffer is a miss, never a cut text.
  if (!cfg_get_text(UPD_PACKAGE_MARKER_KEY, 1, section, out->marker, UPD_MARKER_SIZE) ||
      !cfg_get_text(UPD_PACKAGE_TITLE_KEY, 1, section, out->title, UPD_TITLE_SIZE))
    return -1;
  if (upd_marker_problem(out->marker) || upd_title_problem(out->title)) return -1;
  return 0;
}

}  // namespace

void upd_default_package_settings(UpdPackageSettings* settings) {
  static_assert(sizeof UPD_MARKER <= UPD_MARKER_SIZE);
  std::memcpy(settings->marker, UPD_MARKER, sizeof UPD_MARKER);
  (void)copy_setting(settings->title, UPD_TITLE_SIZE, UPD_WINDOW_TITLE);
}

const char* upd_marker_problem(const char* marker) {
  if (!marker) return "no marker";
  size_t len = std::strlen(marker);
  if (len >= static_cast<size_t>(UPD_MARKER_SIZE))
    return "longer than 39 bytes, the most a packed name holds";
  if (len < 4 || marker[0] != UPD_PACK_LAST_DRIVE || marker[1] != ':' || marker[2] != '\\')
    return "not a packed name on drive '@' (such as @:\\UPDATE1.TXT)";
  const char* name = marker + 3;
  if (!is_gbk(name)) return "not GBK text";
  if (has_control_byte(name)) return "holds a control character";
  if (has_ascii_of(name, "*?")) return "holds a wildcard ('*' or '?'); the updater searches for it";
  if (has_ascii_of(name, ";/:")) return "holds ';', '/' or ':', which a packed name cannot";
  // Parts are split byte by byte, as the archive's lookup splits them.
  if (name[0] == '\\' || marker[len - 1] == '\\' || std::strstr(name, "\\\\"))
    return "has an empty folder or file name";
  if (marker[len - 1] == ' ') return "ends in a blank";
  return nullptr;
}

const char* upd_title_problem(const char* title) {
  if (!title || title[0] == '\0') return "empty";
  size_t len = std::strlen(title);
  if (len >= static_cast<size_t>(UPD_TITLE_SIZE))
    return "longer than 127 bytes of GBK, the most the updater's title holds";
  if (!is_gbk(title)) return "not GBK text";
  if (has_control_byte(title)) return "holds a control character (a tab or a line end)";
  if (has_ascii_of(title, ";") || std::strstr(title, "//"))
    return "holds ';' or \"//\", which would end it in the settings file";
  if (title[0] == ' ' || title[len - 1] == ' ') return "begins or ends with a blank";
  if (title[0] == '=') return "begins with '='";
  return nullptr;
}

int32_t upd_format_package_settings(const UpdPackageSettings* settings, char* dst,
                                    int32_t capacity) {
  if (!settings || !dst || capacity <= 0) return -1;
  // CR LF: a line that ends in LF alone would run on into the next one.
  char text[512];
  int n = std::snprintf(text, sizeof text, "%s\r\n[%s]\r\n%s = %s\r\n%s = %s\r\n", SETTINGS_COMMENT,
                        UPD_PACKAGE_SECTION, UPD_PACKAGE_MARKER_KEY, settings->marker,
                        UPD_PACKAGE_TITLE_KEY, settings->title);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text || n >= capacity) return -1;
  std::memcpy(dst, text, static_cast<size_t>(n) + 1);
  return n;
}

int32_t upd_read_package_settings(const char* package_path, UpdPackageSettings* settings) {
  upd_default_package_settings(settings);
  char path[SYS_MAX_PATH];
  if (!package_path || copy_setting(path, SYS_MAX_PATH, package_path) != 0) return -1;
  int32_t slot = pak_mount(path, SYS_READ);
  if (slot == -1) return -1;
  auto unmount = on_scope_exit([slot] { pak_unmount(slot); });
  if (pak_slot_for_path(UPD_PACKAGE_SETTINGS) != slot) return -1;
  // Asked of the directory, so a failing open can never pass for a package
  // without settings.
  if (!pak_lookup(UPD_PACKAGE_SETTINGS, 0)) return 0;

  cfg_free();
  auto release = on_scope_exit([] { cfg_free(); });
  UpdPackageSettings read{};
  if (!cfg_load(UPD_PACKAGE_SETTINGS) || read_loaded(&read) != 0) return -1;
  *settings = read;
  return 0;
}

int32_t upd_read_own_package_settings(UpdPackageSettings* settings) {
  char own_path[SYS_MAX_PATH];
  // Empty when the path does not fit: the mount then fails, as for any
  // package that cannot be used.
  path_command_word("", 0, own_path, SYS_MAX_PATH);
  return upd_read_package_settings(own_path, settings);
}
