// paks: the inspection commands, list, cat, tag and verify. They mount
// the archive read-only and change nothing; what they say of an update
// package comes from paks_package.cpp. Every archive is read through the
// archive file system; real files go straight to the primitives of
// kit/sys.h, never through vf_.
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_mount.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string format_u32(uint32_t v) { return std::to_string(v); }

// Orders packed names as a tree: part by part without regard to case, so a
// folder's contents sit together right after it ('\' below every byte).
bool tree_less(const char* x, const char* y) {
  for (;; ++x, ++y) {
    auto key = [](char c) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '\\') return 1;
      if (b >= 'a' && b <= 'z') return b - 'a' + 'A' + 1;
      return b == 0 ? 0 : b + 1;
    };
    const int kx = key(*x);
    const int ky = key(*y);
    if (kx != ky) return kx < ky;
    if (kx == 0) return false;
  }
}

// The live files (the newest record of each name) as an indented tree: a
// line per folder, ending in '\', and a line per file with its size after
// a tab, each level two spaces further in.
int list_tree(const Mount& m) {
  struct Entry {
    const char* name;
    uint32_t size;
  };
  std::vector<Entry> entries;
  for (int32_t i = 0; i < m.records(); ++i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (r && r->data_offset != 0) entries.push_back({r->name, r->size});
  }
  // Equal names keep directory order, so the last of a run is the newest.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return tree_less(x.name, y.name); });
  std::string out;
  std::vector<std::string> open_folders;  // the folders of the line before
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k + 1 < entries.size() && pak_compare_names(entries[k].name, entries[k + 1].name) == 0) continue;
    std::vector<std::string> parts;
    const char* name = entries[k].name;
    for (const char* at = name;; ++at) {
      if (*at == '\\' || *at == '\0') {
        parts.emplace_back(name, static_cast<size_t>(at - name));
        if (*at == '\0') break;
        name = at + 1;
      }
    }
    size_t same = 0;
    while (same < open_folders.size() && same + 1 < parts.size() &&
           pak_compare_names(open_folders[same].c_str(), parts[same].c_str()) == 0)
      ++same;
    open_folders.resize(same);
    for (size_t d = same; d + 1 < parts.size(); ++d) {
      out.append(2 * d, ' ');
      out += printable_name(parts[d].c_str()) + "\\\n";
      open_folders.push_back(parts[d]);
    }
    out.append(2 * (parts.size() - 1), ' ');
    out += printable_name(parts.back().c_str()) + '\t' + format_u32(entries[k].size) + '\n';
    if (out.size() > 65536) {
      (void)paks_print(out);
      out.clear();
    }
  }
  (void)paks_print(out);
  return PAKS_OK;
}

// Whether an executable carries a code signature and what osslsigncode
// makes of it; what is wrong goes to problem.
template <typename Problem>
void report_signature(const std::string& path, const std::string& ca, Problem& problem) {
  int32_t table_at = 0;
  int32_t table_size = 0;
  switch (paks_signature_state(path, &table_at, &table_size)) {
    case PAK_PE_SIGNED: {
      std::printf("%s: signed (certificate table of %d bytes)\n", path.c_str(), table_size);
      std::string verdict;
      if (paks_check_signature(path, ca, &verdict) == PAKS_SIGNATURE_FAILED) problem(verdict);
      else std::printf("%s: %s\n", path.c_str(), verdict.c_str());
      return;
    }
    case PAKS_SIGNED_INSIDE:
      problem("signed before the archive was appended: the signature does not cover it (sign the "
              "finished package instead)");
      return;
    case PAK_PE_BAD_TABLE:
      problem("its security directory names no certificate table inside the file");
      return;
    default:
      std::printf("%s: not signed\n", path.c_str());
  }
}

}  // namespace

int paks_list(const PaksArgs& a) {
  bool all = a.has("--all");
  if (all && a.has("--tree"))
    return paks_usage_error("list", "--tree shows live files only; it does not go with --all");
  Mount m;
  if (int r = m.mount(a.positional[0], SYS_READ); r != PAKS_OK) return r;
  if (a.has("--tree")) return list_tree(m);
  std::string out;
  int32_t n = m.records();
  for (int32_t i = 0; i < n; ++i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (!r) break;
    bool deleted = r->data_offset == 0;
    if (deleted && !all) continue;
    out += format_u32(r->size) + '\t' + format_u32(r->data_offset) + '\t';
    out += deleted ? std::string("-\tdeleted") : printable_name(r->name);
    out += '\n';
    if (out.size() > 65536) {
      (void)paks_print(out);
      out.clear();
    }
  }
  (void)paks_print(out);
  if (paks_show_package_deltas(m.path()) != PAKS_OK) return PAKS_FAILED;
  return paks_show_package_settings(m.path());
}

int paks_cat(const PaksArgs& a) {
  Mount m;
  if (int r = m.mount(a.positional[0], SYS_READ); r != PAKS_OK) return r;
  std::string name;
  if (int r = name_in_archive(m, a.positional[1], &name); r != PAKS_OK) return r;
  if (!m.reaches(name)) return not_reachable(m, name);
  FileHandle h = vf_open(name.c_str(), SYS_READ);
  if (h == -1) return paks_error(m.path(), printable_name(name.c_str()) + ": no such packed file");
  auto close_h = on_scope_exit([&] { (void)vf_close(h); });
  int32_t size = vf_size(h);
  std::vector<uint8_t> buf(PAK_COPY_BUFFER_SIZE);
  int32_t done = 0;
  while (done < size) {
    int32_t n = vf_read(h, buf.data(), std::min(size - done, PAK_COPY_BUFFER_SIZE));
    if (n <= 0) return paks_error(m.path(), printable_name(name.c_str()) + ": short read");
    if (paks_write_stdout(buf.data(), static_cast<size_t>(n)) != 0)
      return paks_error("standard output", "write failed");
    done += n;
  }
  return PAKS_OK;
}

int paks_tag(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  Mount m;
  if (int r = m.mount(path, SYS_READ); r != PAKS_OK) return r;
  // The header of the archive itself, also where it is appended to a program.
  PakProbe probe{};
  if (pak_probe(path.c_str(), &probe) != PAK_PROBE_OK) return paks_error(path, "the header cannot be read");
  std::printf("%u\n", static_cast<unsigned>(probe.header.tag));
  return PAKS_OK;
}

int paks_verify(const PaksArgs& a) {
  const std::string& path = a.positional[0];
  Mount m;
  if (int r = m.mount(path, SYS_READ); r != PAKS_OK) return r;
  const PakSlotInfo& info = m.info();
  const int64_t data_start = static_cast<int64_t>(info.base_offset) + PAK_HEADER_SIZE;
  const int64_t data_end = info.dir_offset;
  struct Span {
    int64_t from;
    int64_t to;
    int32_t record;
  };
  std::vector<Span> spans;
  int problems = 0;
  int32_t live = 0;
  auto problem = [&](const std::string& what) {
    paks_error(path, what);
    ++problems;
  };
  for (int32_t i = 0; i < info.record_count; ++i) {
    const DirRecord* r = pak_record(m.slot(), i);
    if (!r || r->data_offset == 0) continue;
    ++live;
    auto label = [&] { return "record " + std::to_string(i) + " " + printable_name(r->name); };
    int64_t from = info.base_offset + static_cast<int64_t>(r->data_offset);
    int64_t to = from + r->size;
    if (r->name[0] == '\0') problem("record " + std::to_string(i) + ": live record without a name");
    else if (std::string why = paks_name_refusal(r->name); !why.empty())
      problem(label() + ": extract would refuse the name: " + why);
    else if (r->name[1] == ':' && pak_slot_for_path(r->name) != m.slot())
      problem(label() + ": drive outside the archive's range " + drive_range(info) + "; unreachable");
    if (from < data_start)
      problem(label() + ": data offset " + format_u32(r->data_offset) + " lies in the header");
    else if (to > data_end)
      problem(label() + ": data " + format_u32(r->data_offset) + "+" + format_u32(r->size) +
              " runs past the data area, which ends at " +
              std::to_string(data_end - info.base_offset));
    else if (to > from)  // an empty file takes no bytes, so it overlaps nothing
      spans.push_back({from, to, i});
  }
  // Labels only for what is reported: building one per record would cost
  // more than the whole check.
  auto span_label = [&](const Span& span) {
    return "record " + std::to_string(span.record) + " " + printable_name(pak_record(m.slot(), span.record)->name);
  };
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
  // Each span against the one reaching furthest before it, so a long span
  // that covers several later ones is seen for each of them.
  size_t furthest = 0;
  for (size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].from < spans[furthest].to)
      problem(span_label(spans[k]) + ": overlaps " + span_label(spans[furthest]));
    if (spans[k].to > spans[furthest].to) furthest = k;
  }
  if (paks_show_package_settings(path) != PAKS_OK) ++problems;
  paks_check_package(path, a, problem);
  if (pak_is_exe_name(path.c_str())) {
    const std::string* ca = a.value("--ca");
    report_signature(path, ca ? *ca : std::string(), problem);
  }
  if (problems > 0) {
    std::printf("%s: %d problem%s\n", path.c_str(), problems, problems == 1 ? "" : "s");
    return PAKS_FAILED;
  }
  std::printf("%s: ok, %d packed files, %d deleted records, directory %s\n", path.c_str(), live,
              info.record_count - live, info.dir_compressed_size != 0 ? "compressed" : "raw");
  return PAKS_OK;
}
