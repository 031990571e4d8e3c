// paks: what reaches the terminal. Errors are one line on stderr; packed
// names are converted between the archive's GBK and the local charset (the
// locale's, or --codepage) at the tool's edges; long work draws one progress
// line on stderr when that is a terminal. The console itself (signals,
// charsets, the terminal test) is the kit's (kit/con.h).
#include "kit/con.h"
#include "kit/sys.h"
#include "tools/paks.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace {

bool convert_names = false;  // the local charset is not the archive's
bool utf8_names = false;     // --utf8 where names pass unchanged: shown in UTF-8

// One direction of con_convert over all of in; false at the first sequence
// that cannot be converted, with *at its offset in the input.
bool convert(int32_t how, std::string_view in, std::string* out, size_t* at) {
  out->assign(in.size() * 4 + 4, '\0');
  int32_t taken = 0;
  const int32_t n = con_convert(how, in.data(), static_cast<int32_t>(in.size()), out->data(),
                                static_cast<int32_t>(out->size()), &taken);
  out->resize(n < 0 ? 0 : static_cast<size_t>(n));
  *at = static_cast<size_t>(taken);
  return n >= 0 && static_cast<size_t>(taken) == in.size();
}

std::string for_display(int32_t how, std::string_view in) {
  std::string out(in.size() * 4 + 1, '\0');
  const int32_t n = con_for_display(how, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                    static_cast<int32_t>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The local character that starts at in[at], for a message: a UTF-8
// sequence whole, any other byte alone.
std::string local_char_at(std::string_view in, size_t at) {
  size_t len = 1;
  const auto lead = static_cast<unsigned char>(in[at]);
  if (lead >= 0xC0) len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return std::string(in.substr(at, len));
}

}  // namespace

int paks_error(std::string_view what, std::string_view problem) {
  std::string line = "paks: ";
  line.append(what);
  line += ": ";
  line.append(problem);
  line += '\n';
  (void)con_write(CON_STDERR, line.data(), static_cast<int32_t>(line.size()));
  return PAKS_FAILED;
}

int paks_usage_error(std::string_view command, std::string_view problem) {
  std::string line = "paks ";
  line.append(command);
  line += ": ";
  line.append(problem);
  line += " (see paks ";
  line.append(command);
  line += " --help)\n";
  (void)con_write(CON_STDERR, line.data(), static_cast<int32_t>(line.size()));
  return PAKS_USAGE;
}

int paks_set_names(const std::string* codepage, bool raw, bool utf8, std::string* problem) {
  convert_names = false;
  // Where names pass unchanged anyway, --utf8 only changes what is shown.
  utf8_names = utf8 && con_names_native();
  if (raw) return 0;
  const char* local = codepage ? codepage->c_str() : utf8 ? "UTF-8" : nullptr;
  const int32_t set = con_set_local(local);
  if (set < 0) {
    char locale[64] = "the locale's charset";
    if (!local) (void)con_locale_charset(locale, sizeof locale);
    *problem = std::string("no conversion between ") + (local ? local : locale) + " and GBK";
    return -1;
  }
  convert_names = set == 1;
  return 0;
}

bool paks_to_archive(std::string_view local, std::string* out, std::string* bad) {
  if (!convert_names) {
    out->assign(local);
    return true;
  }
  size_t at = 0;
  if (convert(CON_TO_ARCHIVE, local, out, &at)) return true;
  *bad = local_char_at(local, at);
  return false;
}

bool paks_to_local(std::string_view archive, std::string* out) {
  if (!convert_names) {
    out->assign(archive);
    return true;
  }
  size_t at = 0;
  return convert(CON_TO_LOCAL, archive, out, &at);
}

std::string paks_show_name(std::string_view name) {
  if (convert_names) return for_display(CON_TO_LOCAL, name);
  return utf8_names ? paks_gbk_to_utf8(name) : std::string(name);
}

std::string paks_gbk_to_utf8(std::string_view gbk) { return for_display(CON_GBK_TO_UTF8, gbk); }

void paks_catch_signals() { con_catch_interrupts(PAKS_FAILED); }

bool paks_interrupted() { return con_interrupted(); }

int paks_stopped(std::string_view what, std::string_view problem) {
  (void)paks_error(what, problem);
  const int code = con_interrupt_code();
  return code != 0 ? code : PAKS_FAILED;
}

std::string paks_local_path(std::string_view path) {
  std::string out(path);
  const char own = sys_native_separator();
  for (char& c : out)
    if (c == '/' || c == '\\') c = own;
  return out;
}

std::string paks_cause(std::string_view fallback) {
  switch (sys_last_error()) {
    case SYS_ERR_NOT_FOUND: return "no such file or folder";
    case SYS_ERR_DENIED: return "permission denied";
    case SYS_ERR_NO_SPACE: return "no space left on the disk";
    case SYS_ERR_BUSY: return "in use by another program";
    default: return std::string(fallback);
  }
}

void paks_binary_stdio() { con_binary_stdio(); }

int paks_write_stdout(const void* data, size_t len) {
  return std::fwrite(data, 1, len, stdout) == len ? 0 : -1;
}

int paks_print(std::string_view text) {
  // Output is built in pieces far below 2 GiB.
  return con_write(CON_STDOUT, text.data(), static_cast<int32_t>(text.size()));
}

std::string paks_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !path_is_separator(out.back())) out += sys_native_separator();
  out.append(name);
  return out;
}

PaksProgress::PaksProgress(std::string label, int64_t total)
    : label_(std::move(label)), total_(total), enabled_(con_stderr_is_terminal()) {
  draw(true);
}

PaksProgress::~PaksProgress() { done(); }

void PaksProgress::set_label(std::string label) {
  label_ = std::move(label);
  draw(true);
}

void PaksProgress::advance(int64_t amount) {
  done_ += amount;
  draw(false);
}

void PaksProgress::draw(bool force) {
  if (!enabled_) return;
  int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 0;
  if (percent > 100) percent = 100;
  if (!force && percent == last_percent_) return;
  last_percent_ = percent;
  // Long labels keep their end, where the file name is.
  std::string text;
  if (label_.size() > 60) text.append("...").append(label_, label_.size() - 57, 57);
  else text = label_;
  if (total_ > 0) {
    char tail[16];
    std::snprintf(tail, sizeof tail, " %d%%", percent);
    text += tail;
  }
  char line[128];
  const int n = std::snprintf(line, sizeof line, "\rpaks: %-70s", text.c_str());
  (void)con_write(CON_STDERR, line, n < 0 ? 0 : std::min(n, static_cast<int>(sizeof line) - 1));
  std::fflush(stderr);
  shown_ = true;
}

void PaksProgress::done() {
  if (!shown_) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "\r%-77s\r", "");
  (void)con_write(CON_STDERR, line, n < 0 ? 0 : std::min(n, static_cast<int>(sizeof line) - 1));
  std::fflush(stderr);
  shown_ = false;
  enabled_ = false;
}
