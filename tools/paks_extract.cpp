// paks extract: packed files out to real ones. Each packed name is checked
// before it becomes a real path (no absolute paths, no climbing out), and a
// file gets its name only once complete.
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_mount.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Copies a packed file into the real file target through buf (PAK_COPY_BUFFER_SIZE
// bytes). The file gets its name only once complete (on Linux it has none
// until then; elsewhere it is written at tmp), so a kill never leaves part
// of it under target. 0, or -1 with *problem and target as it was.
int extract_one(const std::string& name, int32_t size, const std::string& target, const std::string& tmp,
                std::vector<uint8_t>& buf, PaksProgress* progress, std::string* problem) {
  FileHandle in = vf_open(name.c_str(), SYS_READ);
  if (in == -1) {
    *problem = "cannot be opened in the archive";
    return -1;
  }
  auto close_in = on_scope_exit([&] { (void)vf_close(in); });
  FileHandle out = sys_create_unnamed(target.c_str(), tmp.c_str());
  if (out == -1) {
    *problem = "cannot be created: " + paks_cause("unknown cause");
    return -1;
  }
  auto drop_out = on_scope_exit([&] {
    (void)sys_close(out);
    (void)sys_delete(tmp.c_str());
  });
  int32_t left = size;
  while (left > 0) {
    int32_t want = std::min(left, PAK_COPY_BUFFER_SIZE);
    int32_t got = vf_read(in, buf.data(), want);
    if (got != want) {
      *problem = "short read from the archive";
      return -1;
    }
    if (write_all(out, buf.data(), got) != 0) {
      *problem = "write failed: " + paks_cause("unknown cause");
      return -1;
    }
    left -= got;
    progress->advance(got);
  }
  drop_out.release();
  if (sys_publish(out, target.c_str(), tmp.c_str()) != 0) {
    *problem = replace_problem(target);
    return -1;
  }
  return 0;
}

// The relative real path of a packed name inside the extraction folder, with
// '\\' between its parts; empty with *why set when the name must not be
// written (paks_name_refusal).
std::string extract_path(const std::string& name, std::string* why) {
  std::string refusal = paks_name_refusal(name);
  if (!refusal.empty()) {
    *why = "refused: " + refusal;
    return {};
  }
  size_t i = 0;
  if (name.size() >= 2 && name[1] == ':') {
    i = 2;
    if (i < name.size() && name[i] == '\\') ++i;
  }
  std::string out = name.substr(i);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

int paks_extract(const PaksArgs& a) {
  Mount m;
  if (int r = m.mount(a.positional[0], SYS_READ); r != PAKS_OK) return r;
  const std::string* dir_opt = a.value("-C");
  std::string dir = dir_opt ? *dir_opt : std::string(".");
  if (dir.empty()) return paks_usage_error("extract", "-C wants a folder");

  std::vector<std::string> patterns;
  for (size_t i = 1; i < a.positional.size(); ++i) {
    std::string pattern;
    if (int r = name_in_archive(m, a.positional[i], &pattern); r != PAKS_OK) return r;
    patterns.push_back(pattern);
  }
  std::vector<bool> pattern_used(patterns.size(), false);

  // The newest live record of each name, in directory order.
  struct Entry {
    std::string name;
    int32_t size;
  };
  auto less = [](const std::string& x, const std::string& y) {
    return pak_compare_names(x.c_str(), y.c_str()) < 0;
  };
  std::set<std::string, decltype(less)> seen(less);
  std::vector<Entry> picked;
  for (int32_t i = m.records() - 1; i >= 0; --i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (!r || r->data_offset == 0) continue;
    bool wanted = patterns.empty();
    for (size_t p = 0; p < patterns.size(); ++p) {
      if (pak_wildcard_match(patterns[p].c_str(), r->name, PAK_NAME_SIZE) == 0) {
        wanted = true;
        pattern_used[p] = true;
      }
    }
    if (wanted && seen.insert(r->name).second)
      picked.push_back({r->name, static_cast<int32_t>(r->size)});
  }
  std::reverse(picked.begin(), picked.end());

  // Patterns that match nothing stop the command before anything is
  // written; a name that cannot be written is reported and left out, and
  // the rest is extracted (as tar does), with a count at the end.
  int unmatched = 0;
  for (size_t p = 0; p < patterns.size(); ++p) {
    if (!pattern_used[p]) {
      paks_error(m.path(), printable_name(patterns[p].c_str()) + ": no packed file matches");
      ++unmatched;
    }
  }
  if (unmatched > 0) return PAKS_FAILED;
  const size_t matched = picked.size();
  std::vector<Entry> kept;
  std::vector<std::string> targets;
  int64_t total = 0;
  for (const Entry& e : picked) {
    std::string why;
    std::string rel = extract_path(e.name, &why);
    std::string local;
    if (!rel.empty() && !paks_to_local(rel, &local)) {
      local.clear();
      why = "refused: not a GBK name, so it has no name here (--raw-names keeps the bytes)";
    }
    rel = local;
    std::string target = dir + "\\" + rel;
    if (rel.empty()) {
      paks_error(m.path(), printable_name(e.name.c_str()) + ": " + why);
    } else if (!m.reaches(e.name)) {
      not_reachable(m, e.name);
    } else if (target.size() + sizeof PART_SUFFIX > static_cast<size_t>(SYS_MAX_PATH)) {
      paks_error(m.path(), printable_name(e.name.c_str()) + ": refused: the path in " + paks_local_path(dir) +
                               " would be too long");
    } else {
      kept.push_back(e);
      targets.push_back(target);
      total += e.size;
    }
  }
  picked.swap(kept);
  const size_t refused = matched - picked.size();
  auto summary = [&](size_t written) {
    return std::to_string(written) + " of " + std::to_string(matched) + " files extracted";
  };

  if ((refused == 0 || !picked.empty()) && !make_dirs(dir))
    return paks_error(paks_local_path(dir), "cannot create the folder: " + paks_cause("unknown cause"));
  PaksProgress progress("extracting", total);
  std::set<std::string> made;  // folders known to exist
  std::vector<uint8_t> buf(PAK_COPY_BUFFER_SIZE);
  // Each file gets its name only when complete and takes the place of an
  // old one in one step, so a kill leaves every file whole, old or new.
  // Files are not flushed one by one: a flush per file made an extract of
  // many small files several times slower, and extractors make no promise
  // of their own about a power cut (a second run extracts again what one
  // lost).
  for (size_t k = 0; k < picked.size(); ++k) {
    const Entry& e = picked[k];
    const std::string& target = targets[k];
    if (paks_interrupted())
      return paks_stopped(paks_local_path(dir), "interrupted; " + summary(k));
    progress.set_label("extracting " + printable_name(e.name.c_str()));
    std::string folder = dir_part(target);
    if (!folder.empty() && made.count(folder) == 0) {
      if (!make_dirs(folder))
        return paks_error(paks_local_path(folder), "cannot create the folder: " + paks_cause("unknown cause"));
      made.insert(folder);
    }
    std::string problem;
    const std::string tmp = target + PART_SUFFIX;
    if (extract_one(e.name, e.size, target, tmp, buf, &progress, &problem) != 0)
      return paks_error(paks_local_path(target), problem);
  }
  if (refused > 0)
    return paks_error(paks_local_path(dir), summary(picked.size()) + "; " + std::to_string(refused) + " refused");
  return PAKS_OK;
}
