// paks add: files and folder trees into an archive. The names are all
// judged and the sources all looked at before the archive changes, so a
// refused name changes nothing; the copy then ends at a safe point when a
// signal comes. Folders are walked through kit/walk.h.
#include "kit/scope.h"
#include "kit/sys.h"
#include "kit/walk.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_mount.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- what paks add takes in --------------------------------------------------------

// The files to add. A tree may hold hundreds of thousands, so each file is
// kept small: its folder, its own name in a shared buffer, and its size.
struct SourceFolder {
  std::string real;  // where its files are: empty, or ending in a separator
  std::string rel;   // relative to the base in the local charset, '\\' between the parts
};

// Sizes a walk could not take: unknown (looked at before the archive
// changes), or a file that cannot be read.
constexpr int64_t SIZE_UNKNOWN = WALK_SIZE_UNKNOWN;
constexpr int64_t SIZE_UNREADABLE = WALK_SIZE_UNREADABLE;

struct Source {
  uint32_t folder;
  uint32_t leaf;  // offset in Sources::leaves
  int64_t size;
};

struct Sources {
  std::vector<SourceFolder> folders;
  std::vector<Source> files;
  std::string leaves;  // the files' own names, each ending in NUL

  const char* leaf(const Source& s) const { return leaves.c_str() + s.leaf; }
  std::string file(const Source& s) const { return folders[s.folder].real + leaf(s); }
  std::string rel(const Source& s) const {
    const std::string& r = folders[s.folder].rel;
    return r.empty() ? std::string(leaf(s)) : r + "\\" + leaf(s);
  }
  uint32_t add_folder(std::string real, std::string rel) {
    folders.push_back({std::move(real), std::move(rel)});
    return static_cast<uint32_t>(folders.size() - 1);
  }
  void add(uint32_t folder, const char* name, int64_t size) {
    files.push_back({folder, static_cast<uint32_t>(leaves.size()), size});
    leaves.append(name);
    leaves.push_back('\0');
  }
};

bool absolute_path(const std::string& p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 2 && p[1] == ':';  // a drive letter (Windows)
}

// The parts of a relative path, "." and empty parts left out; false when
// one of them is "..", which would climb out of the base.
bool relative_parts(const std::string& p, std::vector<std::string>* parts) {
  parts->clear();
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return true;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// What a listing gives for one folder: files added at once, sub-folders
// kept to be walked after it.
struct FolderWalk {
  const std::string* folder;
  uint32_t here;
  Sources* out;
  std::vector<std::string> dirs;
};

void take_entry(void* context, const WalkEntry* e) {
  auto* w = static_cast<FolderWalk*>(context);
  switch (e->kind) {
    case WALK_FOLDER: w->dirs.emplace_back(e->name); break;
    case WALK_FILE: w->out->add(w->here, e->name, e->size); break;
    case WALK_LINK_NOWHERE:
      paks_error(*w->folder + e->name, "symbolic link that leads nowhere; left out");
      break;
    case WALK_LINK_OUTSIDE:
      paks_error(*w->folder + e->name,
                 std::string("symbolic link out of the tree (to ") + e->target + "); not followed");
      break;
    case WALK_LINK_TO_FOLDER:
      paks_error(*w->folder + e->name, "symbolic link to a folder; not followed");
      break;
  }
}

// The files below folder (a path ending in a separator), each named
// rel\...; sub-folders recursively. PAKS_OK; or PAKS_FAILED after an error
// naming each folder that cannot be read.
int walk_folder(const std::string& folder, const std::string& rel, const std::string& base_real,
                Sources* out) {
  FolderWalk w{&folder, out->add_folder(folder, rel), out, {}};
  if (walk_list(folder.c_str(), base_real.c_str(), take_entry, &w) != 0)
    return paks_error(paks_local_path(folder), "the folder cannot be read: " + paks_cause("unreadable"));
  std::sort(w.dirs.begin(), w.dirs.end());
  int result = PAKS_OK;
  for (const std::string& d : w.dirs)
    if (walk_folder(folder + d + sys_native_separator(), rel.empty() ? d : rel + "\\" + d, base_real,
                    out) != PAKS_OK)
      result = PAKS_FAILED;
  return result;
}

// The packed form of a relative name in the local charset: converted to
// GBK part by part, so that a GBK byte 0x5C, which the archive reads as a
// folder separator, shows up where no '\' was meant. Empty, or why not.
std::string pack_parts(const std::string& rel, std::string* packed) {
  std::vector<std::string> parts;
  (void)relative_parts(rel, &parts);
  packed->clear();
  for (const std::string& part : parts) {
    std::string converted;
    if (std::string problem = paks_gbk_form(part, &converted); !problem.empty()) return problem;
    if (converted.find_first_of("\\/") != std::string::npos)
      return "the name's GBK form holds the byte 0x5C, which packed names take for a folder separator";
    if (!packed->empty()) *packed += '\\';
    *packed += converted;
  }
  return {};
}


// One per file to add, small: a tree may hold hundreds of thousands.
struct Item {
  uint32_t src;
  char name[PAK_NAME_SIZE + 4];  // a drive prefix and at most 39 stored bytes
};

// What is wrong with the files to add, found before the archive changes:
// each on a line of its own, counted.
struct Refusals {
  int problems = 0;
  void operator()(const std::string& file, const std::string& why) {
    paks_error(paks_local_path(file), why);
    ++problems;
  }
};

// The files: folders are walked, and each file is named by its path
// relative to the base. A path outside the base (absolute, or climbing
// with "..") is named from its own last part.
// PAKS_OK, or the exit code after an error naming the path.
int gather_sources(const std::vector<std::string>& given_paths, const std::string& base,
                   const std::string& base_real, const std::string* given, Sources& sources) {
  for (const std::string& p : given_paths) {
    const std::string real = absolute_path(p) || base == "." ? p : paks_join(base, p);
    std::vector<std::string> parts;
    std::string rel;
    if (!absolute_path(p) && relative_parts(p, &parts)) {
      rel = join_parts(parts);
    } else {
      rel = file_part(p);
      while (!p.empty() && rel.empty()) rel = file_part(p.substr(0, p.find_last_not_of("/\\") + 1));
      if (rel == "..") rel.clear();
    }
    if (is_directory(real)) {
      if (given) return paks_error(paks_local_path(real), "is a folder; --name goes with a single FILE");
      std::string folder = real;
      if (folder.back() != '/' && folder.back() != '\\') folder += sys_native_separator();
      if (int r = walk_folder(folder, rel, base_real, &sources); r != PAKS_OK) return r;
    } else {
      if (!paks_exists(real)) return paks_error(paks_local_path(real), "no such file");
      // rel ends in the file's own name, which the archive keeps apart.
      const std::string leaf = file_part(real);
      const bool named = !rel.empty() && !leaf.empty() && rel.size() >= leaf.size() &&
                         rel.compare(rel.size() - leaf.size(), leaf.size(), leaf) == 0 &&
                         (rel.size() == leaf.size() || rel[rel.size() - leaf.size() - 1] == '\\');
      if (!named) return paks_error(paks_local_path(real), "gives no name to store the file under");
      std::string rel_folder = rel.substr(0, rel.size() - leaf.size());
      if (!rel_folder.empty()) rel_folder.pop_back();
      sources.add(sources.add_folder(dir_part(real), rel_folder), leaf.c_str(), SIZE_UNKNOWN);
    }
  }
  return PAKS_OK;
}

// The packed name of each file (given: the one --name gives; prefix ends in
// '\' or ':' unless empty), sorted; a name the archive cannot hold, or one
// that two files would share, is refused.
std::vector<Item> judge_names(const Mount& m, const Sources& sources, const std::string* given,
                              const std::string& prefix, Refusals& refuse) {
  std::vector<Item> items;
  items.reserve(sources.files.size());
  // Each folder's part of the packed names, converted once.
  struct FolderName {
    bool done = false;
    std::string packed;  // ends in '\' unless empty
    std::string why;     // why its files cannot be packed
  };
  std::vector<FolderName> folder_names(sources.folders.size());
  for (uint32_t i = 0; i < sources.files.size(); ++i) {
    const Source& src = sources.files[i];
    std::string name;
    if (given) {
      std::string converted;
      if (std::string why = paks_gbk_form(*given, &converted); !why.empty()) {
        refuse(sources.file(src), "--name " + why);
        continue;
      }
      name = m.name(converted);
    } else {
      FolderName& folder = folder_names[src.folder];
      if (!folder.done) {
        folder.done = true;
        folder.why = pack_parts(sources.folders[src.folder].rel, &folder.packed);
        if (folder.why.empty() && !folder.packed.empty()) folder.packed += '\\';
      }
      std::string leaf;
      std::string why = folder.why;
      if (why.empty()) why = pack_parts(sources.leaf(src), &leaf);
      if (!why.empty()) {
        refuse(sources.file(src), why);
        continue;
      }
      name = m.name(prefix + folder.packed + leaf);
    }
    const size_t stored = std::strlen(pak_stored_name(name.c_str()));
    Item it{i, {}};
    if (std::string why = paks_name_refusal(name); !why.empty())
      refuse(sources.file(src), "packed name " + printable_name(name.c_str()) + ": refused: " + why +
                                    " (extract could not write it back)");
    else if (stored >= static_cast<size_t>(PAK_NAME_SIZE) || name.size() >= sizeof it.name)
      refuse(sources.file(src), "packed name " + printable_name(name.c_str()) +
                                    ": packed names hold at most 39 bytes (this one " +
                                    std::to_string(stored) + ")");
    else if (name.find_first_of("*?", 2) != std::string::npos)
      refuse(sources.file(src),
             "packed name " + printable_name(name.c_str()) + ": '*' and '?' cannot be stored in a name");
    else if (!m.reaches(name))
      refuse(sources.file(src), "packed name " + printable_name(name.c_str()) +
                                    ": not on the archive's drives (" + drive_range(m.info()) + ")");
    else {
      std::memcpy(it.name, name.c_str(), name.size() + 1);
      items.push_back(it);
    }
  }
  // Sorted by packed name: a stable order whatever the file system lists,
  // and names that differ only in case end up side by side.
  std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
    int c = pak_compare_names(x.name, y.name);
    return c != 0 ? c < 0 : std::strcmp(x.name, y.name) < 0;
  });
  for (size_t k = 1; k < items.size(); ++k)
    if (pak_compare_names(items[k - 1].name, items[k].name) == 0)
      refuse(sources.file(sources.files[items[k].src]),
             "packed name " + printable_name(items[k].name) + ": also that of " +
                 sources.file(sources.files[items[k - 1].src]) +
                 " (packed names match without regard to case)");
  return items;
}

// The size of each file to add, looked at now where the walk gave none;
// what cannot be added is refused. The bytes to copy.
int64_t measure_sources(Sources& sources, const std::vector<Item>& items, bool blob, Refusals& refuse) {
  int64_t total = 0;
  for (const Item& it : items) {
    Source& src = sources.files[it.src];
    if (src.size == SIZE_UNKNOWN) {
      // Not seen by a walk: looked at here.
      const std::string file = sources.file(src);
      if (is_directory(file)) {
        refuse(file, "is a folder");
        continue;
      }
      FileHandle h = sys_open(file.c_str(), SYS_READ);
      if (h == -1) {
        const std::string cause = paks_cause("unreadable");
        refuse(file, "cannot be opened: " + cause);
        continue;
      }
      src.size = sys_size(h);
      (void)sys_close(h);
      if (src.size < 0) src.size = INT64_MAX;
    }
    if (src.size == SIZE_UNREADABLE) refuse(sources.file(src), "cannot be opened");
    else if (src.size > INT32_MAX) refuse(sources.file(src), "too large (2 GiB or more) or unreadable");
    else if (blob && src.size == 0) refuse(sources.file(src), "empty; a packed blob cannot hold an empty file");
    else total += src.size;
  }
  return total;
}

// Copies the files into the mounted archive at path, in items' order, and
// writes its directory. PAKS_OK, or the exit code after an error.
int copy_sources(Mount& m, const std::string& path, const Sources& sources,
                 const std::vector<Item>& items, bool blob, int64_t total) {
  PaksProgress progress("adding to " + path, total);
  // A signal ends the work between two files or two pieces: the file being
  // written goes, the ones before it stay, and the directory is written.
  auto interrupted = [&](size_t added) {
    (void)m.flush();
    return paks_stopped(path, "interrupted; " + std::to_string(added) + " of " +
                                  std::to_string(items.size()) + " files added");
  };
  for (size_t k = 0; k < items.size(); ++k) {
    if (paks_interrupted()) return interrupted(k);
    const std::string f = sources.file(sources.files[items[k].src]);
    const std::string name = items[k].name;
    const auto size = static_cast<int32_t>(sources.files[items[k].src].size);  // below 2^31: checked above
    progress.set_label("adding " + file_part(f));
    std::string problem;
    if (blob) {
      // Deflated from the file piece by piece, straight into the archive.
      int32_t stored = 0;
      problem = paks_pack_file(name.c_str(), f, size, -1, &stored);
      if (problem.empty()) progress.advance(size);
    } else {
      FileHandle src = sys_open(f.c_str(), SYS_READ);
      if (src == -1) {
        const std::string cause = paks_cause("unreadable");
        (void)m.flush();
        return paks_error(f, "cannot be opened: " + cause);
      }
      auto close_src = on_scope_exit([&] { (void)sys_close(src); });
      FileHandle out = vf_create(name.c_str(), 0);
      if (out == -1) {
        (void)pak_flush(m.slot());
        return paks_error(path, printable_name(name.c_str()) + ": cannot be created in the archive");
      }
      problem = paks_copy(src, f, out, printable_name(name.c_str()), size, &progress);
      (void)vf_close(out);
      // Keep the archive whole: the partial file goes.
      if (!problem.empty()) (void)vf_delete(name.c_str());
    }
    if (problem.empty()) continue;
    if (paks_interrupted()) return interrupted(k);
    // The directory is written where there is room; otherwise the archive
    // stays as it was. One line is enough either way.
    (void)pak_flush(m.slot());
    return paks_error(path, blob ? printable_name(name.c_str()) + ": " + problem : problem);
  }
  progress.done();
  return m.flush();
}

}  // namespace

int paks_add(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  const std::string* given = a.value("--name");
  if (given && a.positional.size() != 2) return paks_usage_error("add", "--name goes with a single FILE");
  const std::string* base_opt = a.value("-C");
  const std::string base = base_opt ? *base_opt : std::string(".");
  if (base.empty()) return paks_usage_error("add", "-C wants a folder");
  const std::string* prefix_opt = a.value("--prefix");
  if (given && prefix_opt) return paks_usage_error("add", "--name and --prefix do not go together");
  bool blob = a.has("--blob");
  if (!is_directory(base)) return paks_error(base, paks_exists(base) ? "is not a folder" : "no such folder");
  std::vector<std::string> given_paths;
  if (paks_expand_files({a.positional.begin() + 1, a.positional.end()}, base, &given_paths) != PAKS_OK)
    return PAKS_FAILED;
  if (given && given_paths.size() != 1)
    return paks_error(a.positional[1], "names " + std::to_string(given_paths.size()) +
                                           " files; --name goes with a single FILE");
  char root[WALK_MAX_PATH];
  if (walk_root(base.c_str(), root, sizeof root) != 0) return paks_error(base, "cannot be resolved");
  const std::string base_real = root;

  Sources sources;
  if (int r = gather_sources(given_paths, base, base_real, given, sources); r != PAKS_OK) return r;
  if (sources.files.empty()) return paks_error(path, "nothing to add: the folders hold no files");

  const ArchiveBefore before = archive_before(path);
  Mount m;
  if (int r = m.mount(path, SYS_READWRITE); r != PAKS_OK) return r;

  // Every name is judged, and every source looked at, before the archive changes.
  std::string prefix;
  if (prefix_opt) {
    if (std::string why = paks_gbk_form(*prefix_opt, &prefix); !why.empty())
      return paks_error(path, "--prefix " + why);
    if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != ':') prefix += '\\';
    if (prefix.find('/') != std::string::npos)
      return paks_usage_error("add", "--prefix separates folders with '\\', not '/'");
  }
  Refusals refuse;
  const std::vector<Item> items = judge_names(m, sources, given, prefix, refuse);
  const int64_t total = measure_sources(sources, items, blob, refuse);
  const int problems = refuse.problems;
  if (problems > 1) paks_error(path, std::to_string(problems) + " problems; nothing added");
  if (problems > 0) return PAKS_FAILED;
  if (static_cast<int64_t>(m.info().dir_offset) + total >= INT32_MAX)
    return paks_error(path, "the archive would grow past 2 GiB");

  const int result = copy_sources(m, path, sources, items, blob, total);
  if (result != PAKS_OK) {
    m.release();
    give_space_back(path, before);
  }
  return result;
}
