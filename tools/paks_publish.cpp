// paks: publishing online updates. keygen makes the maker's key pair for
// signing the feed; publish turns update packages into the folder of a
// static site: one package per release and per way in (the full package,
// and one package per base pack holding only that base's delta), the feed
// (app/upd_feed.h) and its detached signature. Packages are rebuilt from
// the stored files as they are (nothing inflated or deflated again) through
// the archive authoring calls; keys and signatures go through kit/sig.h.
#include "app/upd.h"
#include "app/upd_feed.h"
#include "kit/scope.h"
#include "kit/sig.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tools/paks.h"
#include "tools/paks_package.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// The feed's name on the site; the updater's --feed URL names it.
constexpr char FEED_NAME[] = "feed.ini";
// Where publish builds, inside the site (the renames must stay on its
// volume); removed at the end whatever happened.
constexpr char SCRATCH_NAME[] = ".paks-publish";
constexpr char PART_SUFFIX[] = ".paks-part";
// A pass file's first line is the passphrase; nobody's passphrase is longer.
constexpr int32_t PASS_FILE_MAX = 4096;
constexpr int32_t COPY_PIECE = 256 * 1024;

const char CANNOT_SIGN[] =
    "this build of paks only verifies signatures (the Windows build); make keys and publish with "
    "the Linux paks";

// Overwrites a secret before its memory goes back.
void wipe(void* p, size_t n) {
  volatile auto* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// The passphrase: the first line of the file path, without its line end.
// Never printed, never on a command line.
int read_pass_file(const std::string& path, std::string* pass) {
  std::vector<uint8_t> bytes;
  auto wipe_bytes = on_scope_exit([&] { wipe(bytes.data(), bytes.size()); });
  if (std::string problem = paks_read_whole(path, &bytes); !problem.empty()) return paks_error(path, problem);
  if (bytes.size() > static_cast<size_t>(PASS_FILE_MAX))
    return paks_error(path, "larger than " + std::to_string(PASS_FILE_MAX) +
                                " bytes; a pass file holds the passphrase on its first line");
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
  if (end == 0) return paks_error(path, "its first line is empty; it holds the passphrase");
  if (std::find(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(end), 0) !=
      bytes.begin() + static_cast<ptrdiff_t>(end))
    return paks_error(path, "its first line holds a NUL byte");
  pass->assign(reinterpret_cast<const char*>(bytes.data()), end);
  return PAKS_OK;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + "/" + name;
}

std::string hex_of(const uint8_t* bytes, int32_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int32_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Copies size bytes of from (a real or packed file, read from offset at)
// into the new real file to, flushed. PAKS_OK or reported.
int copy_bytes(const std::string& from, int32_t at, int32_t size, const std::string& to) {
  FileHandle in = vf_open(from.c_str(), SYS_READ);
  if (in == -1) return paks_error(from, "cannot be opened");
  auto close_in = on_scope_exit([&] { (void)vf_close(in); });
  if (vf_seek(in, at, 0) != at) return paks_error(from, "read failed");
  FileHandle out = sys_create(to.c_str(), 0);
  if (out == -1) return paks_error(to, "cannot be created (" + paks_cause("write failed") + ")");
  auto close_out = on_scope_exit([&] { (void)sys_close(out); });
  std::vector<uint8_t> buf(static_cast<size_t>(COPY_PIECE));
  for (int32_t left = size; left > 0;) {
    const int32_t n = std::min(left, COPY_PIECE);
    if (vf_read(in, buf.data(), n) != n) return paks_error(from, "read failed");
    if (sys_write(out, buf.data(), n) != n) return paks_error(to, "write failed (disk full?)");
    left -= n;
  }
  if (sys_flush(out) != 0) return paks_error(to, "write failed (disk full?)");
  return PAKS_OK;
}

// Writes bytes to a new file beside final_path (flushed), then puts it in
// place of final_path in one step. Empty, or the problem (a phrase to
// follow final_path) with final_path as it was.
std::string write_replace(const std::string& final_path, const void* data, int32_t len) {
  const std::string tmp = final_path + PART_SUFFIX;
  (void)sys_force_delete(tmp.c_str());
  FileHandle h = sys_create(tmp.c_str(), 0);
  if (h == -1) return "its new copy cannot be created (" + paks_cause("write failed") + ")";
  bool ok = sys_write(h, data, len) == len;
  ok = sys_flush(h) == 0 && ok;
  ok = sys_close(h) == 0 && ok;
  if (!ok) {
    (void)sys_force_delete(tmp.c_str());
    return "write failed (disk full?)";
  }
  if (std::string problem = paks_replace_with(tmp, final_path); !problem.empty()) return problem;
  return "";
}

// One file stored into the package being built: its packed name and the
// scratch file holding its stored bytes.
struct Stored {
  std::string name;
  std::string source;
  int32_t size = 0;
};

// A package built in the scratch folder: its future name on the site and
// what the feed says of it.
struct Built {
  std::string scratch;
  UpdFeedFile file{};
  bool on_site = false;  // an identical file is there already
};

// Builds the package out: a copy of the updater (updater_size bytes) with
// an archive on drive '#' holding files as stored, then checks that the
// updater reads its settings as want and that every stored file is sound.
int build_package(const std::string& out, const std::string& updater, int32_t updater_size,
                  const std::vector<Stored>& files, const UpdPackageSettings& want) {
  const std::string tmp_pak = out + ".pak";
  auto drop_pak = on_scope_exit([&] {
    pak_unmount_all();
    (void)sys_force_delete(tmp_pak.c_str());
  });
  int32_t slot = pak_create(tmp_pak.c_str(), UPD_PACKAGE_DRIVE, UPD_PACKAGE_DRIVE, 0, 1);
  if (slot < 0) return paks_error(tmp_pak, "cannot be created");
  for (const Stored& f : files) {
    FileHandle in = sys_open(f.source.c_str(), SYS_READ);
    if (in == -1) return paks_error(f.source, "cannot be opened");
    auto close_in = on_scope_exit([&] { (void)sys_close(in); });
    FileHandle o = vf_create(f.name.c_str(), 0);
    if (o == -1) return paks_error(tmp_pak, f.name + ": cannot be created in the archive");
    std::vector<uint8_t> buf(static_cast<size_t>(COPY_PIECE));
    bool ok = true;
    for (int32_t left = f.size; ok && left > 0;) {
      const int32_t n = std::min(left, COPY_PIECE);
      ok = sys_read(in, buf.data(), n) == n && vf_write(o, buf.data(), n) == n;
      left -= n;
    }
    ok = vf_close(o) == 0 && ok;
    if (!ok) return paks_error(tmp_pak, f.name + ": write failed (disk full?)");
    PakSlotInfo info{};
    if (pak_slot_info(slot, &info) != 0) return paks_error(tmp_pak, "the archive was lost");
    if (static_cast<int64_t>(updater_size) + info.dir_offset + PAK_TRAILER_SIZE > PAKS_SIZE_LIMIT)
      return paks_error(out, "the package would pass " + std::to_string(PAKS_SIZE_LIMIT) + " bytes");
  }
  if (pak_flush(slot) != 0) return paks_error(tmp_pak, "could not write the directory back");
  pak_unmount_all();
  if (copy_bytes(updater, 0, updater_size, out) != PAKS_OK) return PAKS_FAILED;
  if (pak_append_to_exe(out.c_str(), tmp_pak.c_str()) != 0)
    return paks_error(out, "the package archive could not be appended");
  {
    FileHandle h = sys_open(out.c_str(), SYS_READWRITE);
    const bool flushed = h != -1 && sys_flush(h) == 0;
    if (h != -1) (void)sys_close(h);
    if (!flushed) return paks_error(out, "write failed (disk full?)");
  }
  UpdPackageSettings got;
  if (upd_read_package_settings(out.c_str(), &got) != 0 || std::strcmp(got.marker, want.marker) != 0 ||
      std::strcmp(got.title, want.title) != 0)
    return paks_error(out, "the new package's settings do not read back");
  slot = pak_mount(out.c_str(), SYS_READ);
  if (slot < 0) return paks_error(out, "the new package does not mount");
  for (const Stored& f : files) {
    FileHandle h = vf_open(f.name.c_str(), SYS_READ);
    if (h == -1) return paks_error(out, f.name + ": missing from the new package");
    auto close_h = on_scope_exit([&] { (void)vf_close(h); });
    int32_t stored = 0;
    int32_t unpacked = 0;
    const bool delta = f.name.compare(0, std::strlen(UPD_STORED_DELTA_PREFIX),
                                      UPD_STORED_DELTA_PREFIX) == 0;
    const bool sound = delta ? delta_check(h, vf_size(h), nullptr, nullptr) == DELTA_OK
                     : f.name == UPD_PACKAGE_SETTINGS ? vf_size(h) == f.size
                                                      : blob_read_header(h, &stored, &unpacked) == 0 &&
                                                            stored == f.size;
    if (!sound) return paks_error(out, f.name + ": not sound in the new package");
  }
  return PAKS_OK;
}

// The digits of the marker's file name ("@:\UPDATE12.TXT" gives "12"), or
// "0" when it has none: the release's part of its files' names.
std::string marker_digits(const char* marker) {
  std::string m = marker;
  std::string digits;
  for (char c : m.substr(m.rfind('\\') + 1))
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) digits = "0";
  if (digits.size() > 20) digits = digits.substr(digits.size() - 20);
  return digits;
}

// Names the built package after its content and finds out whether the site
// holds it already. PAKS_OK or reported.
int name_built(const std::string& site, const char* marker, Built* b) {
  FileHandle h = sys_open(b->scratch.c_str(), SYS_READ);
  const int32_t size = h == -1 ? -1 : sys_size(h);
  if (h != -1) (void)sys_close(h);
  if (size <= 0) return paks_error(b->scratch, "cannot be read back");
  b->file.size = size;
  if (sig_sha256_file(b->scratch.c_str(), b->file.sha256, nullptr, nullptr) != 0)
    return paks_error(b->scratch, "cannot be hashed");
  const std::string name = "TorvUpd-" + marker_digits(marker) + "-" + hex_of(b->file.sha256, 4) + ".exe";
  if (name.size() >= sizeof b->file.name) return paks_error(name, "name too long");
  std::memcpy(b->file.name, name.c_str(), name.size() + 1);
  const std::string there = join(site, name);
  if (!paks_exists(there)) return PAKS_OK;
  uint8_t sha[SIG_SHA256_SIZE];
  if (sig_sha256_file(there.c_str(), sha, nullptr, nullptr) != 0)
    return paks_error(there, "exists and cannot be read");
  // Players may be downloading it: a file on the site is never replaced.
  if (std::memcmp(sha, b->file.sha256, sizeof sha) != 0)
    return paks_error(there, "exists with other bytes; it is never replaced (remove it if no feed names it)");
  b->on_site = true;
  return PAKS_OK;
}

// One release being published: packages of one marker.
struct Group {
  UpdPackageSettings settings{};
  std::string full_source;  // the package that gave the full package
  Built full;
  bool have_full = false;
  std::vector<std::pair<DeltaHash, Built>> deltas;
  std::vector<std::string> sources;
};

// Splits the package path (the k-th given) into the group of its marker:
// the full package when it carries the full pack, and one package per delta.
int split_package(const std::string& path, int k, const std::string& scratch, const std::string& site,
                  std::vector<Group>* groups) {
  UpdPackageSettings s;
  if (upd_read_package_settings(path.c_str(), &s) != 0)
    return paks_error(path, "not an update package, or its settings cannot be read");
  int table_at = 0;
  int table_size = 0;
  const int signature = paks_signature_state(path, &table_at, &table_size);
  if (signature == PAK_PE_SIGNED || signature == PAKS_SIGNED_INSIDE)
    return paks_error(path, "carries a code signature, which splitting would break; publish the "
                            "unsigned package (the updater checks downloads against the signed feed)");
  pak_unmount_all();
  int32_t slot = pak_mount(path.c_str(), SYS_READ);
  if (slot < 0) return paks_error(path, "not an update package (no archive)");
  auto unmount = on_scope_exit([] { pak_unmount_all(); });
  PakSlotInfo info{};
  if (pak_slot_info(slot, &info) != 0 || pak_slot_for_path(UPD_STORED_GAME_EXE) != slot ||
      !paks_is_package())
    return paks_error(path, "not an update package");
  if (info.base_offset <= 0) return paks_error(path, "carries no updater in front of its archive");

  const std::string stem = join(scratch, "p" + std::to_string(k));
  const std::string updater = stem + "-updater";
  if (copy_bytes(path, 0, info.base_offset, updater) != PAKS_OK) return PAKS_FAILED;
  // Stored files are taken as stored: each is copied out before the
  // package is closed, since the new packages use drive '#' too.
  // Each failure is reported once, here or by copy_bytes.
  auto take = [&](const char* name, const std::string& to, Stored* out) {
    FileHandle h = vf_open(name, SYS_READ);
    if (h == -1) return paks_error(path, std::string(name) + ": cannot be opened");
    const int32_t size = vf_size(h);
    (void)vf_close(h);
    if (size <= 0) return paks_error(path, std::string(name) + ": empty or unreadable");
    if (copy_bytes(name, 0, size, to) != PAKS_OK) return PAKS_FAILED;
    *out = {name, to, size};
    return PAKS_OK;
  };
  Stored game;
  Stored pack;
  Stored ini;
  if (take(UPD_STORED_GAME_EXE, stem + "-game", &game) != PAKS_OK) return PAKS_FAILED;
  const bool has_pack = pak_lookup(UPD_STORED_PACK, 0) != nullptr;
  if (has_pack && take(UPD_STORED_PACK, stem + "-pack", &pack) != PAKS_OK) return PAKS_FAILED;
  const bool has_ini = pak_lookup(UPD_PACKAGE_SETTINGS, 0) != nullptr;
  if (has_ini && take(UPD_PACKAGE_SETTINGS, stem + "-ini", &ini) != PAKS_OK) return PAKS_FAILED;
  std::vector<std::pair<DeltaHash, Stored>> deltas;
  for (int32_t i = 1; i <= UPD_MAX_DELTAS; ++i) {
    char name[32];
    if (upd_delta_name(i, name, sizeof name) != 0 || !pak_lookup(name, 0)) break;
    FileHandle h = vf_open(name, SYS_READ);
    DeltaHeader d{};
    const bool sound = h != -1 && delta_read_header(h, vf_size(h), &d) == DELTA_OK;
    if (h != -1) (void)vf_close(h);
    if (!sound) return paks_error(path, std::string(name) + ": the delta's header is damaged");
    Stored st;
    if (take(name, stem + "-d" + std::to_string(i), &st) != PAKS_OK) return PAKS_FAILED;
    deltas.push_back({d.base_hash, st});
  }
  pak_unmount_all();

  Group* g = nullptr;
  for (Group& e : *groups)
    if (pak_compare_names(e.settings.marker, s.marker) == 0) g = &e;
  if (!g) {
    groups->push_back({});
    g = &groups->back();
    g->settings = s;
  }
  g->sources.push_back(path);
  auto with_ini = [&](std::vector<Stored> files) {
    if (has_ini) files.push_back(ini);
    return files;
  };
  if (has_pack) {
    Built full;
    full.scratch = stem + "-full.exe";
    if (build_package(full.scratch, updater, info.base_offset, with_ini({game, pack}), s) != PAKS_OK ||
        name_built(site, s.marker, &full) != PAKS_OK)
      return PAKS_FAILED;
    // mkupdate adds the full pack to a delta package when a delta would not
    // be smaller: the same full package then comes from two of them.
    if (g->have_full && std::memcmp(g->full.file.sha256, full.file.sha256, SIG_SHA256_SIZE) != 0)
      return paks_error(path, "a second package of " + paks_show_name(s.marker) +
                                  " with another full pack (the first: " + g->full_source + "); pass one");
    if (!g->have_full) {
      g->have_full = true;
      g->full_source = path;
      g->settings = s;  // the title players on no base see
      g->full = full;
    }
  }
  for (size_t i = 0; i < deltas.size(); ++i) {
    for (const auto& [base, built] : g->deltas) {
      if (delta_hash_equal(&base, &deltas[i].first)) {
        char hex[33];
        delta_hash_hex(&base, hex);
        return paks_error(path, std::string("a second delta for base ") + hex + " in release " +
                                    paks_show_name(s.marker));
      }
    }
    Built b;
    b.scratch = stem + "-delta" + std::to_string(i + 1) + ".exe";
    Stored d = deltas[i].second;
    d.name = std::string(UPD_STORED_DELTA_PREFIX) + "01";
    if (build_package(b.scratch, updater, info.base_offset, with_ini({game, d}), s) != PAKS_OK ||
        name_built(site, s.marker, &b) != PAKS_OK)
      return PAKS_FAILED;
    g->deltas.push_back({deltas[i].first, b});
  }
  return PAKS_OK;
}

// The public key beside the private one (NAME.key gives NAME.pub), when
// there is one: publish checks its signature with it, so a feed signed
// with a key that the players' updaters do not carry is never written.
std::string public_key_beside(const std::string& key) {
  if (key.size() < 4 || key.compare(key.size() - 4, 4, ".key") != 0) return "";
  std::string pub = key.substr(0, key.size() - 4) + ".pub";
  return paks_exists(pub) ? pub : "";
}

}  // namespace

int paks_keygen(const PaksArgs& a) {
  if (!sig_can_sign()) return paks_error("keygen", CANNOT_SIGN);
  const std::string& name = a.positional[0];
  const std::string key = name + ".key";
  const std::string pub = name + ".pub";
  for (const std::string& path : {key, pub})
    if (paks_exists(path)) return paks_error(path, "exists already; a key is never overwritten (choose another NAME)");
  std::string pass;
  auto wipe_pass = on_scope_exit([&] { wipe(pass.data(), pass.size()); });
  if (const std::string* file = a.value("--pass-file")) {
    if (read_pass_file(*file, &pass) != PAKS_OK) return PAKS_FAILED;
  }
  if (sig_keygen(key.c_str(), pub.c_str(), pass.empty() ? nullptr : pass.c_str()) != 0)
    return paks_error(key, "the key pair could not be made (" + paks_cause("write failed") + ")");
  std::printf("%s: private key written, readable by its owner alone%s; keep it secret and off the site\n",
              key.c_str(), pass.empty() ? " (no passphrase)" : ", encrypted with the passphrase");
  std::printf("%s: public key written; paks mkupdate --feed-key puts it in the online updater\n",
              pub.c_str());
  return PAKS_OK;
}

int paks_publish(const PaksArgs& a) {
  if (!sig_can_sign()) return paks_error("publish", CANNOT_SIGN);
  const std::string* key = a.value("--key");
  if (!key) return paks_usage_error("publish", "--key NAME.key is required");
  const std::string& site = a.positional[0];
  const std::vector<std::string> packages(a.positional.begin() + 1, a.positional.end());
  if (!paks_exists(*key)) return paks_error(*key, "no such file");
  if (sig_key_private(key->c_str()) != 0)
    return paks_error(*key, "other users can read it (or it cannot be checked); make it readable "
                            "by its owner alone (chmod 600) and consider the key known to others");
  std::string pass;
  auto wipe_pass = on_scope_exit([&] { wipe(pass.data(), pass.size()); });
  if (const std::string* file = a.value("--pass-file")) {
    if (read_pass_file(*file, &pass) != PAKS_OK) return PAKS_FAILED;
  }
  const int32_t site_attrs = sys_attributes(site.c_str());
  if (site_attrs == -1) {
    if (sys_mkdir(site.c_str()) != 0) return paks_error(site, "cannot be created");
  } else if ((static_cast<uint32_t>(site_attrs) & SYS_FA_DIRECTORY) == 0) {
    return paks_error(site, "is not a folder");
  }
  const std::string feed_path = join(site, FEED_NAME);
  const std::string sig_path = feed_path + UPD_FEED_SIGNATURE_SUFFIX;
  const std::string pub = public_key_beside(*key);
  std::vector<char> pub_pem;
  if (!pub.empty()) {
    std::vector<uint8_t> bytes;
    if (std::string problem = paks_read_whole(pub, &bytes); !problem.empty()) return paks_error(pub, problem);
    if (bytes.size() > static_cast<size_t>(SIG_KEY_FILE_MAX)) return paks_error(pub, "too large for a key");
    pub_pem.assign(bytes.begin(), bytes.end());
  }

  // The feed so far: it must be sound, and signed with this key when the
  // public key is at hand, or the new feed would silently change hands.
  std::vector<char> feed;
  std::vector<UpdFeedRelease> published;
  if (paks_exists(feed_path)) {
    std::vector<uint8_t> bytes;
    if (std::string problem = paks_read_whole(feed_path, &bytes); !problem.empty()) return paks_error(feed_path, problem);
    if (bytes.size() > static_cast<size_t>(UPD_FEED_MAX))
      return paks_error(feed_path, "larger than the updater takes");
    feed.assign(bytes.begin(), bytes.end());
    const int32_t len = static_cast<int32_t>(feed.size());
    const int32_t count = upd_feed_releases(feed.data(), len, nullptr, 0);
    if (count < 0) return paks_error(feed_path, "not a sound feed; publish never changes a feed it cannot read");
    published.resize(static_cast<size_t>(count));
    if (count > 0 && upd_feed_releases(feed.data(), len, published.data(), count) != count)
      return paks_error(feed_path, "read failed");
    if (!pub_pem.empty() && paks_exists(sig_path)) {
      std::vector<uint8_t> sig;
      if (std::string problem = paks_read_whole(sig_path, &sig); !problem.empty()) return paks_error(sig_path, problem);
      if (sig_verify(feed.data(), len, sig.data(), static_cast<int32_t>(sig.size()), pub_pem.data(),
                     static_cast<int32_t>(pub_pem.size())) != 1)
        return paks_error(sig_path, "does not verify " + std::string(FEED_NAME) + " with " + pub +
                                        ": signed with another key? (after a publish stopped "
                                        "between the two replaces, remove it and publish again)");
    }
  }

  const std::string scratch = join(site, SCRATCH_NAME);
  {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  if (sys_mkdir(scratch.c_str()) != 0) return paks_error(scratch, "cannot be created");
  auto drop_scratch = on_scope_exit([&] {
    pak_unmount_all();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  });

  std::vector<Group> groups;
  for (size_t k = 0; k < packages.size(); ++k) {
    if (int r = split_package(packages[k], static_cast<int>(k), scratch, site, &groups); r != PAKS_OK)
      return r;
    if (paks_interrupted()) return paks_stopped(packages[k], "interrupted; the site is as it was");
  }

  // A release in the feed never changes: the same package again is left as
  // it is; another one under a published marker is refused.
  std::vector<const Group*> fresh;
  for (const Group& g : groups) {
    const UpdFeedRelease* old = nullptr;
    for (const UpdFeedRelease& r : published)
      if (pak_compare_names(r.marker, g.settings.marker) == 0) old = &r;
    if (!g.have_full && !old)
      return paks_error(g.sources[0],
                        "carries deltas only; a release needs a full package for players on no "
                        "known base: pass also the package made without --base for " +
                            paks_show_name(g.settings.marker) +
                            " (paks publish SITE FULL.exe DELTAS.exe)");
    if (!old) {
      fresh.push_back(&g);
      continue;
    }
    if (!g.have_full || std::memcmp(old->full.sha256, g.full.file.sha256, SIG_SHA256_SIZE) != 0)
      return paks_error(g.sources[0], paks_show_name(g.settings.marker) +
                                          " is published already with other contents; a published "
                                          "release never changes: give the update a new marker");
    std::printf("%s: %s is published already as %s; left as it is\n", g.sources[0].c_str(),
                paks_show_name(g.settings.marker).c_str(), old->full.name);
  }
  if (fresh.empty()) {
    std::printf("%s: nothing new; the site is as it was\n", feed_path.c_str());
    return PAKS_OK;
  }

  for (const Group* g : fresh) {
    UpdFeedRelease r{};
    std::memcpy(r.marker, g->settings.marker, sizeof r.marker);
    std::memcpy(r.title, g->settings.title, sizeof r.title);
    r.full = g->full.file;
    std::vector<UpdFeedDelta> deltas;
    for (const auto& [base, built] : g->deltas) deltas.push_back({base, built.file});
    std::vector<char> next(feed.size() + 16384 + deltas.size() * 512);
    const int32_t n = upd_feed_append(feed.data(), static_cast<int32_t>(feed.size()), &r,
                                      deltas.data(), static_cast<int32_t>(deltas.size()),
                                      next.data(), static_cast<int32_t>(next.size()));
    if (n < 0) return paks_error(feed_path, "the release of " + paks_show_name(r.marker) +
                                                " does not fit the feed (larger than the updater takes?)");
    next.resize(static_cast<size_t>(n));
    feed.swap(next);
  }
  const int32_t feed_len = static_cast<int32_t>(feed.size());
  uint8_t signature[SIG_SIGNATURE_SIZE];
  if (sig_sign(key->c_str(), pass.empty() ? nullptr : pass.c_str(), feed.data(), feed_len, signature) != 0)
    return paks_error(*key, "cannot sign with it (not a key of this tool, or a wrong or missing passphrase)");
  if (!pub_pem.empty() &&
      sig_verify(feed.data(), feed_len, signature, SIG_SIGNATURE_SIZE, pub_pem.data(),
                 static_cast<int32_t>(pub_pem.size())) != 1)
    return paks_error(pub, "does not verify the new signature; it is not the public key of " + *key);

  // New packages first, under names no feed has named yet; then the
  // signature, then the feed. A player who reads the new feed finds every
  // file it names and its signature in place; one whose two fetches straddle
  // the replaces gets a pair that fails verification, which applies nothing.
  // Until the feed is replaced no feed names the new files, so a failure
  // takes them away again, and the old signature goes back.
  std::vector<uint8_t> old_sig;
  const bool had_sig = paks_exists(sig_path);
  if (had_sig) {
    if (std::string problem = paks_read_whole(sig_path, &old_sig); !problem.empty()) return paks_error(sig_path, problem);
  }
  std::vector<std::string> moved;
  bool feed_replaced = false;
  auto take_back = on_scope_exit([&] {
    if (feed_replaced) return;
    for (const std::string& m : moved) (void)sys_force_delete(m.c_str());
  });
  for (const Group* g : fresh) {
    std::vector<const Built*> all = {&g->full};
    for (const auto& d : g->deltas) all.push_back(&d.second);
    for (const Built* b : all) {
      if (b->on_site) continue;
      const std::string there = join(site, b->file.name);
      if (paks_exists(there)) {
        // Two packages of this run with the same bytes: the first put it there.
        if (std::find(moved.begin(), moved.end(), there) != moved.end()) continue;
        return paks_error(there, "appeared meanwhile; the site is left as it was");
      }
      if (sys_put_in_place(b->scratch.c_str(), there.c_str(), false) != 0)
        return paks_error(there, "cannot be written (" + paks_cause("write failed") + ")");
      moved.push_back(there);
    }
  }
  if (std::string problem = write_replace(sig_path, signature, SIG_SIGNATURE_SIZE); !problem.empty())
    return paks_error(sig_path, problem);
  if (std::string problem = write_replace(feed_path, feed.data(), feed_len); !problem.empty()) {
    if (!had_sig || write_replace(sig_path, old_sig.data(), static_cast<int32_t>(old_sig.size())) != "")
      (void)sys_force_delete(sig_path.c_str());
    return paks_error(feed_path, problem);
  }
  feed_replaced = true;

  for (const Group* g : fresh) {
    std::printf("%s: full package of %s, %d bytes\n", join(site, g->full.file.name).c_str(),
                paks_show_name(g->settings.marker).c_str(), g->full.file.size);
    for (const auto& [base, built] : g->deltas) {
      char hex[33];
      delta_hash_hex(&base, hex);
      std::printf("%s: delta package of %s for base %s, %d bytes\n",
                  join(site, built.file.name).c_str(), paks_show_name(g->settings.marker).c_str(), hex,
                  built.file.size);
    }
  }
  const size_t releases = published.size() + fresh.size();
  std::printf("%s: %d release%s, newest %s; signed in %s%s\n", feed_path.c_str(),
              static_cast<int>(releases), releases == 1 ? "" : "s",
              paks_show_name(fresh.back()->settings.marker).c_str(), sig_path.c_str(),
              pub.empty() ? "" : (" (checked with " + pub + ")").c_str());
  return PAKS_OK;
}
