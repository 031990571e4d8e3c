// paks: real files and their names, for every command: the one copy loop,
// backup names, permission bits, the causes of a failed write and the
// one-step replace. Builds on the primitives of kit/sys.h and the handles
// of pak/vf.h, so the update commands (paks_update.cpp) and the archive
// commands share it without calling each other.
#include "kit/scope.h"
#include "kit/sys.h"
#include "kit/walk.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_mount.h"

#include <algorithm>
#include <string>
#include <vector>

// Tests the directory bit of the attributes; a path whose attributes cannot be read (-1) counts as
// no folder.
bool is_directory(const std::string& path) {
  int32_t attrs = sys_attributes(path.c_str());
  return attrs != -1 && (static_cast<uint32_t>(attrs) & SYS_FA_DIRECTORY) != 0;
}

// Splits at the last '/', '\' or ':', so "C:a\b.txt" gives "b.txt" and "C:x" gives "x"; a path
// with none of these comes back whole.
std::string file_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Keeps the separator it splits at, so "a\b.txt" gives "a\" and "C:x" gives "C:"; a bare file name
// gives an empty string.
std::string dir_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// A short write counts as failure: 0 only when all len bytes were written, else -1.
int32_t write_all(FileHandle h, const uint8_t* data, int32_t len) {
  return sys_write(h, data, len) == len ? 0 : -1;
}

// Creates the folder and any missing parents, parents first; an empty path or an existing folder
// succeeds at once.
bool make_dirs(const std::string& path) {
  if (path.empty() || is_directory(path)) return true;
  std::string trimmed = path;
  // Trailing separators are cut so that dir_part yields the parent and not the path itself; a lone
  // "\" is kept.
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.pop_back();
  std::string parent = dir_part(trimmed);
  while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
  // For "C:" dir_part gives "C:" again, so the parent != trimmed test is what ends the recursion
  // at a drive.
  if (!parent.empty() && parent != trimmed && !make_dirs(parent)) return false;
  // A failed mkdir still succeeds if the folder exists by then.
  return sys_mkdir(trimmed.c_str()) == 0 || is_directory(trimmed);
}

// Chooses the message for a failed publish by what now stands at final_path: nothing, a folder, or
// the old file, which stays as it was.
std::string replace_problem(const std::string& final_path) {
  if (!paks_exists(final_path)) return "the new file cannot take its place";
  if (is_directory(final_path)) return "a folder of that name is in the way";
  return "the new file cannot take its place (in use, or a read-only folder?); left unchanged";
}

// Returns an empty string on success, otherwise the message. The buffer holds min(size,
// PAK_COPY_BUFFER_SIZE) bytes, so a 0-byte copy allocates nothing and never enters the loop; an
// interrupt is checked before each chunk, and progress may be null.
std::string paks_copy(FileHandle in, const std::string& in_name, FileHandle out,
                      const std::string& out_name, int32_t size, PaksProgress* progress) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(size, PAK_COPY_BUFFER_SIZE)));
  for (int32_t left = size; left > 0;) {
    if (paks_interrupted()) return "interrupted";
    const int32_t want = std::min(left, PAK_COPY_BUFFER_SIZE);
    // Reads and writes must each move exactly want bytes; anything short ends the copy.
    if (vf_read(in, buf.data(), want) != want) return in_name + ": read failed";
    if (vf_write(out, buf.data(), want) != want) return out_name + ": write failed: " + paks_cause("unknown cause");
    left -= want;
    if (progress) progress->advance(want);
  }
  return {};
}

// Copies a real file; shown_to is the name used in messages. After the copy it flushes, then
// closes, and any failure along the way deletes to, so no partial file is left under that name.
std::string paks_copy_file(const std::string& from, const std::string& to, const std::string& shown_to) {
  FileHandle in = sys_open(from.c_str(), SYS_READ);
  if (in == -1) return from + ": cannot be opened: " + paks_cause("unreadable");
  auto close_in = on_scope_exit([&] { (void)sys_close(in); });
  const int32_t size = sys_size(in);
  if (size < 0) return from + ": too large (2 GiB or more) or unreadable";
  FileHandle out = sys_create(to.c_str(), 0);
  if (out == -1) return shown_to + ": " + paks_create_problem(shown_to);
  std::string problem = paks_copy(in, from, out, shown_to, size, nullptr);
  if (problem.empty() && sys_flush(out) != 0) problem = shown_to + ": write failed: " + paks_cause("unknown cause");
  // The close always runs, but its failure is reported only when nothing failed before it.
  if (sys_close(out) != 0 && problem.empty()) problem = shown_to + ": write failed: " + paks_cause("unknown cause");
  if (!problem.empty()) (void)sys_delete(to.c_str());
  return problem;
}

std::string paks_create_problem(const std::string& path) {
  // The error code is taken before any other call is made.
  const int32_t cause = sys_last_error();
  const std::string folder = dir_part(path);
  if (cause == SYS_ERR_NOT_FOUND && !folder.empty() && !is_directory(folder))
    return "cannot be created: no such folder " + paks_local_path(folder);
  if (is_directory(path)) return "cannot be created: a folder of that name is in the way";
  return "cannot be created: " + paks_cause("unknown cause");
}

// Empty on success with *out holding the GBK form; otherwise a message quoting the part that has
// none.
std::string paks_gbk_form(std::string_view local, std::string* out) {
  std::string bad;
  if (paks_to_archive(local, out, &bad)) return {};
  return std::string(local) + ": '" + bad + "' has no GBK form, which packed names and the updater's "
                                            "texts are written in";
}

bool paks_exists(const std::string& path) { return sys_attributes(path.c_str()) != -1; }

// Reads in chunks until size bytes have arrived; a read of 0 or less before that is a failure.
std::string paks_read_whole(const std::string& path, std::vector<uint8_t>* out) {
  if (is_directory(path)) return "is a folder";
  FileHandle h = sys_open(path.c_str(), SYS_READ);
  if (h == -1) return paks_exists(path) ? paks_cause("cannot be opened") : "no such file";
  auto close_h = on_scope_exit([&] { (void)sys_close(h); });
  int32_t size = sys_size(h);
  if (size < 0) return "too large (2 GiB or more) or unreadable";
  out->assign(static_cast<size_t>(size), 0);
  int32_t got = 0;
  while (got < size) {
    int32_t n = sys_read(h, out->data() + got, std::min(size - got, PAK_COPY_BUFFER_SIZE));
    if (n <= 0) return paks_cause("read failed");
    got += n;
  }
  return {};
}

namespace {

struct Expansion {
  // Example: if real is "out\*.pak" for the argument "*.pak", base_len is 4, so take_match turns
  // "out\a.pak" back into "a.pak".
  size_t base_len;  // what walk_expand's paths hold in front of the argument's own folder
  std::vector<std::string>* found;
};

void take_match(void* context, const char* path) {
  auto* e = static_cast<Expansion*>(context);
  e->found->emplace_back(path + e->base_len);
}

}  // namespace

// Every argument is handled even after a failure, so each unmatched pattern gets its own error
// line, and the result is PAKS_FAILED if any failed.
int paks_expand_files(const std::vector<std::string>& args, const std::string& base,
                      std::vector<std::string>* out) {
  int unmatched = 0;
  for (const std::string& arg : args) {
    // A leading separator or a drive letter makes the argument absolute, so base is not put in
    // front of it.
    const bool absolute = !arg.empty() && (path_is_separator(arg[0]) || (arg.size() >= 2 && arg[1] == ':'));
    const std::string real = absolute || base == "." ? arg : paks_join(base, arg);
    // A name without wildcards, or a real file whose name contains wildcard characters, is passed
    // on exactly as written.
    if (!walk_has_wildcard(arg.c_str()) || paks_exists(real)) {
      out->push_back(arg);
      continue;
    }
    std::vector<std::string> found;
    Expansion e{real.size() - arg.size(), &found};
    const int32_t n = walk_expand(real.c_str(), take_match, &e);
    if (n < 0) {
      paks_error(paks_local_path(real), "the path is too long");
      ++unmatched;
      continue;
    }
    if (n == 0) {
      paks_error(paks_local_path(real), "no file matches");
      ++unmatched;
      continue;
    }
    // Matches are sorted per argument, so the arguments keep their given order.
    std::sort(found.begin(), found.end());
    out->insert(out->end(), found.begin(), found.end());
  }
  return unmatched == 0 ? PAKS_OK : PAKS_FAILED;
}

// Drops the last extension of the file part only: "data\game.pak" becomes "data\game.BAK", and
// "data.d\readme" becomes "data.d\readme.BAK".
std::string paks_backup_path(const std::string& path) {
  std::string dir = dir_part(path);
  std::string file = path.substr(dir.size());
  size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.resize(dot);
  return dir + file + ".BAK";
}

void paks_copy_mode(const std::string& from, const std::string& to) {
  sys_copy_mode(from.c_str(), to.c_str());
}

// One step: a kill or a power cut leaves the old file or the new one.
std::string paks_replace_with(const std::string& tmp, const std::string& final_path) {
  if (sys_put_in_place(tmp.c_str(), final_path.c_str(), true) == 0) return {};
  return replace_problem(final_path);
}

// Byte-wise on purpose where it splits: the kit splits paths at every 0x5C,
// also inside a GBK character, so such a character is refused rather than
// read two ways (the game's way and the file system's).
std::string paks_name_refusal(std::string_view stored) {
  std::string_view rest = stored;
  // A drive prefix, plus one backslash after it, is skipped before the checks, so "C:\a" is judged
  // as "a".
  if (rest.size() >= 2 && rest[1] == ':') {
    rest.remove_prefix(2);
    if (!rest.empty() && rest[0] == '\\') rest.remove_prefix(1);
  }
  if (rest.empty()) return "empty name";
  if (rest[0] == '\\' || rest[0] == '/') return "absolute path";
  if (rest.find(':') != std::string_view::npos) return "':' after the drive prefix";
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto b = static_cast<unsigned char>(rest[i]);
    if (b < 0x20 || b == 0x7F) return "control character";
    // A GBK lead byte (0x81 to 0xFE) followed by 0x5C or '/' is refused; with a trail of 0x40 or
    // above (not 0x7F) the pair is skipped, otherwise the lead byte stands alone.
    if (b >= 0x81 && b <= 0xFE && i + 1 < rest.size()) {
      const auto trail = static_cast<unsigned char>(rest[i + 1]);
      if (trail == 0x5C || trail == '/')
        return "a GBK character ends in byte 0x5C, which reads as a folder separator";
      if (trail >= 0x40 && trail != 0x7F) ++i;  // the pair is one character
    }
  }
  if (rest.back() == '\\' || rest.back() == '/') return "trailing '\\' (no file name)";
  size_t start = 0;
  // start goes one past the last separator, so the final part is still checked and the loop ends
  // at size + 1; "a\\b" stops at its empty part.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty()) return "an empty path part";
    // Windows drops trailing dots and blanks, so "..." or ". ." would act as "..".
    if (part.find_first_not_of(". ") == std::string_view::npos)
      return part == ".." ? "holds \"..\"" : "a path part of only dots";
    start = end + 1;
  }
  return {};
}
