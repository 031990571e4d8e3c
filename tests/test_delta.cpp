// Delta blobs: round trips between generated packs, the header, deltas
// damaged byte by byte or built by hand to break one rule, a base that is
// not the one named, cancelling, and every failing call under the seam.
#include "pak/delta.h"

#include "kit/sys_fault.h"
#include "pak/blob.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tests/support/pak_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One file to put in a generated pack: its name inside the pack and its bytes.
struct PackFile {
  std::string name;
  Bytes data;
};

// Text-like (deflates well) or noise (does not), the same on every run.
Bytes content(size_t n, uint32_t seed, bool text) {
  // The generator is seeded, so a given (n, seed, text) gives the same bytes on every run and
  // every platform, and packs built from them stay comparable between runs.
  Bytes b(n);
  std::mt19937 rng(seed);
  static const char* const words[] = {"sword ", "shield ", "dragon ", "castle ", "\r\n", "= 1;"};
  for (size_t i = 0; i < n;) {
    if (text) {
      // The index is rng() % 6 because there are exactly six words. The "\r\n" and "= 1;" entries
      // add short, punctuation-like runs to the text.
      const char* w = words[rng() % 6];
      // The inner loop also stops at n, so the last word may be cut and the result is always
      // exactly n bytes long.
      for (; *w && i < n; ++w) b[i++] = static_cast<uint8_t>(*w);
    } else {
      // Noise takes the low byte of each draw, which gives input that deflate barely shrinks.
      b[i++] = static_cast<uint8_t>(rng());
    }
  }
  return b;
}

// Builds 24 files. Every fifth one (i = 0, 5, 10, 15, 20) is tiny at 3 + i bytes, for example 8
// bytes at i = 5. The others are 2000 + 1531 * i bytes, for example 3531 at i = 1. Files with i %
// 3 == 0 are noise and the rest are text. Seed i + 1 makes every file's content different.
std::vector<PackFile> game_files() {
  std::vector<PackFile> files;
  for (uint32_t i = 0; i < 24; ++i) {
    const size_t size = i % 5 == 0 ? 3 + i : 2000 + 1531 * i;
    char name[32];
    // The numbers step by ten and are padded to three digits (F000 up to F230). A name such as
    // A000 therefore sorts ahead of all of them.
    std::snprintf(name, sizeof name, "#:\\DATA\\F%03u.DAT", i * 10);
    files.push_back({name, content(size, i + 1, i % 3 != 0)});
  }
  return files;
}

// Writes v little-endian into the four bytes starting at `at`, overwriting them in place, where
// put_u32 appends to the end.
void set_u32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

// The four bytes put_u32 makes for v, so a header field can be compared byte for byte.
Bytes u32le(uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return b;
}

// Records what a progress callback saw across one operation, and can ask that operation to stop.
struct Progress {
  int64_t calls = 0;
  int64_t last_done = -1;
  int64_t last_total = -1;
  // -1 never matches the call count, so by default the operation is never stopped.
  int64_t stop_at_call = -1;  // that call asks to stop
  bool backwards = false;
  static int32_t callback(void* context, int64_t done, int64_t total) {
    auto* p = static_cast<Progress*>(context);
    // Marks a report that went backwards or passed its own total. Tests check this flag afterwards
    // instead of failing inside the callback.
    if (done < p->last_done || done > total) p->backwards = true;
    p->last_done = done;
    p->last_total = total;
    // The count is incremented before the compare, so stop_at_call = 2 returns 1 on exactly the
    // second call. Callers expect that nonzero return to end in DELTA_CANCELLED.
    return ++p->calls == p->stop_at_call ? 1 : 0;
  }
};

// Each test gets the PakFixture's directory. Every helper below writes its inputs to fixed file
// names there, so each call replaces the files of the one before.
class DeltaTest : public PakFixture {
 protected:
  // A pack as `paks add` builds one: created, then the files in name order.
  Bytes make_pack(std::vector<PackFile> files) {
    // Sorting by the pack's own name order means a file list yields one layout, whatever order it
    // was edited in. That keeps the unchanged files at matching places in old and new packs.
    std::sort(files.begin(), files.end(), [](const PackFile& a, const PackFile& b) {
      return pak_compare_names(a.name.c_str(), b.name.c_str()) < 0;
    });
    const std::string path = join("build.pak");
    EXPECT_EQ(pak_create(path.c_str(), '#', '#', 7, 1), 0);
    for (const PackFile& f : files) {
      // The path names the drive letter the pack was created with, so the write lands inside
      // build.pak.
      FileHandle h = vf_create(f.name.c_str(), 0);
      EXPECT_NE(h, -1);
      EXPECT_EQ(vf_write(h, f.data.data(), static_cast<int32_t>(f.data.size())),
                static_cast<int32_t>(f.data.size()));
      EXPECT_EQ(vf_close(h), 0);
    }
    // Unmounts before reading back, so the pack is closed before its bytes are read from disk.
    pak_unmount_all();
    return read_file(path);
  }

  // Runs the maker on two byte strings through real files, always at level 9. The delta file is
  // read back whatever the result, so a failed make shows what it left behind.
  int32_t make(const Bytes& old_pack, const Bytes& new_pack, Bytes* delta, int32_t block = 0,
               DeltaMakeInfo* info = nullptr, Progress* progress = nullptr,
               int32_t version = DELTA_VERSION_2) {
    write_file(join("old.pak"), old_pack);
    write_file(join("new.pak"), new_pack);
    FileHandle base = sys_open(join("old.pak").c_str(), SYS_READ);
    FileHandle result = sys_open(join("new.pak").c_str(), SYS_READ);
    FileHandle out = sys_create(join("delta.bin").c_str(), 0);
    // The callback is passed only together with a Progress to receive it. A null callback gets a
    // null context.
    const int32_t r = delta_make_version(out, base, result, block, 9, version,
                                         progress ? Progress::callback : nullptr, progress, info);
    (void)sys_close(base);
    (void)sys_close(result);
    (void)sys_close(out);
    *delta = read_file(join("delta.bin"));
    return r;
  }

  // Applies delta to base into *out (emptied first); base_hash as the caller
  // passes it.
  int32_t apply(const Bytes& delta, const Bytes& base_bytes, Bytes* out,
                const DeltaHash* base_hash = nullptr, Progress* progress = nullptr) {
    write_file(join("d.bin"), delta);
    write_file(join("base.pak"), base_bytes);
    FileHandle in = sys_open(join("d.bin").c_str(), SYS_READ);
    FileHandle base = sys_open(join("base.pak").c_str(), SYS_READ);
    FileHandle o = sys_create(join("out.pak").c_str(), 0);
    const int32_t r = delta_apply(o, in, static_cast<int32_t>(delta.size()), base, base_hash,
                                  progress ? Progress::callback : nullptr, progress);
    (void)sys_close(in);
    (void)sys_close(base);
    (void)sys_close(o);
    *out = read_file(join("out.pak"));
    return r;
  }

  // Checks a delta without any base, through its own file c.bin.
  int32_t check(const Bytes& delta, Progress* progress = nullptr) {
    write_file(join("c.bin"), delta);
    FileHandle in = sys_open(join("c.bin").c_str(), SYS_READ);
    const int32_t r = delta_check(in, static_cast<int32_t>(delta.size()),
                                  progress ? Progress::callback : nullptr, progress);
    (void)sys_close(in);
    return r;
  }

  // A delta built by hand from the format: the header through the encoder,
  // the body as given, its hash and sizes right unless the case says not.
  static Bytes hand_delta(const Bytes& base, const Bytes& result, const Bytes& body,
                          int32_t op_count, int32_t insert_size, int32_t version = 1) {
    DeltaHeader h{};
    h.version = version;
    h.base_size = static_cast<int32_t>(base.size());
    h.result_size = static_cast<int32_t>(result.size());
    h.body_size = static_cast<int32_t>(body.size());
    h.op_count = op_count;
    h.insert_size = insert_size;
    delta_hash_bytes(base.data(), h.base_size, &h.base_hash);
    delta_hash_bytes(result.data(), h.result_size, &h.result_hash);
    delta_hash_bytes(body.data(), h.body_size, &h.body_hash);
    // The encoded header fills the first DELTA_HEADER_SIZE bytes and the body follows it directly.
    Bytes d(DELTA_HEADER_SIZE);
    delta_header_encode(d.data(), &h);
    d.insert(d.end(), body.begin(), body.end());
    return d;
  }
};

// A version 1 copy: the tag byte, then offset and length as u32, nine bytes in all. The "unknown
// operation" case uses the same nine-byte shape with tag 3.
Bytes copy_op(uint32_t offset, uint32_t length) {
  Bytes b{DELTA_OP_COPY};
  put_u32(b, offset);
  put_u32(b, length);
  return b;
}

// A version 1 insert: the tag, the stated length, the stream length, then the deflated stream. A
// claimed value of 0 means the real size, so a lying claim of 0 cannot be built here.
Bytes insert_op(const Bytes& data, uint32_t claimed = 0, int32_t level = 9) {
  // There are 64 bytes of headroom because deflating noise can come out a little larger than its
  // input.
  Bytes stream(data.size() + 64);
  const int32_t n = blob_deflate(stream.data(), data.data(), static_cast<int32_t>(data.size()),
                                 static_cast<int32_t>(stream.size()), level);
  // Shrinks the buffer to the n bytes blob_deflate reported writing.
  stream.resize(static_cast<size_t>(n));
  Bytes b{DELTA_OP_INSERT};
  put_u32(b, claimed ? claimed : static_cast<uint32_t>(data.size()));
  put_u32(b, static_cast<uint32_t>(stream.size()));
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- version 2 bodies by hand ----

Bytes varint(uint64_t v) {
  // Base-128 encoding, lowest seven bits first, with the high bit set on every byte but the last.
  // For example, 300 gives 0xAC 0x02, and 500 gives 0xF4 0x03.
  Bytes b;
  for (; v >= 0x80; v >>= 7) b.push_back(static_cast<uint8_t>(v | 0x80));
  b.push_back(static_cast<uint8_t>(v));
  return b;
}

Bytes zigzag(int64_t d) {
  // Zigzag folds signed values into unsigned ones so that small magnitudes stay short: 0 becomes
  // 0, -1 becomes 1, 1 becomes 2, -2 becomes 3. For example, -1 gives (1 << 1) - 1 = 1.
  return varint(d < 0 ? (static_cast<uint64_t>(-d) << 1) - 1 : static_cast<uint64_t>(d) << 1);
}

// COPY or ADD: old offset relative to the last one's end, length.
Bytes near_op(uint8_t tag, int64_t delta, uint64_t length) {
  // near_op(DELTA_OP_COPY, 0, 500) gives the tag, 0x00, then 0xF4 0x03.
  return cat({Bytes{tag}, zigzag(delta), varint(length)});
}

// Only the tag and the length. The bytes themselves come from the segment's literal part.
Bytes lit_op(uint64_t length) { return cat({Bytes{DELTA_OP_INSERT}, varint(length)}); }

// One segment's three raw parts: the operations, the diff bytes that ADD consumes, and the literal
// bytes that INSERT consumes.
struct Seg {
  Bytes ops, diff, lit;
};

// A version 2 body: each kind's parts one zlib stream, sync-flushed between
// segments and ended in the last one (left open when !finish).
Bytes v2_body(const std::vector<Seg>& segs, bool finish = true) {
  // There is one deflate stream per kind, kept open across segments, so each kind's parts together
  // form one zlib stream over the whole body.
  z_stream zs[3];
  for (z_stream& z : zs) {
    z = z_stream{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  }
  Bytes body;
  for (size_t s = 0; s < segs.size(); ++s) {
    const bool last = s + 1 == segs.size();
    const Bytes* raw[3] = {&segs[s].ops, &segs[s].diff, &segs[s].lit};
    Bytes head, parts;
    for (int k = 0; k < 3; ++k) {
      // Gives each part 256 bytes more than its raw size, so the packed bytes fit in one deflate
      // call.
      Bytes packed(raw[k]->size() + 256);
      // A part is deflated if it has bytes or if this is the last segment, so every stream gets
      // its ending even when its last part is empty. An empty part in an earlier segment gets
      // packed size 0.
      if (last || !raw[k]->empty()) {
        zs[k].next_in = const_cast<uint8_t*>(raw[k]->data());
        zs[k].avail_in = static_cast<uInt>(raw[k]->size());
        zs[k].next_out = packed.data();
        zs[k].avail_out = static_cast<uInt>(packed.size());
        // The sync flush ends each segment's packed bytes on a byte boundary, so they can be
        // inflated as they arrive. With finish false, the last segment is only flushed too, which
        // leaves the streams unterminated.
        EXPECT_NE(deflate(&zs[k], last && finish ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
        // Keeps only the bytes deflate produced, which is the buffer size minus the avail_out left
        // over.
        packed.resize(packed.size() - zs[k].avail_out);
      } else {
        packed.clear();
      }
      // Each segment head holds six u32s, raw and packed size for ops, diff and lit in that order.
      // The three packed parts follow in the same order.
      put_u32(head, static_cast<uint32_t>(raw[k]->size()));
      put_u32(head, static_cast<uint32_t>(packed.size()));
      parts.insert(parts.end(), packed.begin(), packed.end());
    }
    body = cat({body, head, parts});
  }
  // Frees every stream's state, ended or not.
  for (z_stream& z : zs) deflateEnd(&z);
  return body;
}

}  // namespace

// Hashes the empty input and compares the hex form with a fixed string of 32 digits. hex has room
// for those digits plus the terminator.
TEST(DeltaHashTest, CanonicalFormIsXxh128AsToolsPrintIt) {
  DeltaHash h;
  char hex[33];
  delta_hash_bytes("", 0, &h);
  delta_hash_hex(&h, hex);
  EXPECT_STREQ(hex, "99aa06d3014798d86001c324468d497f");
}

TEST_F(DeltaTest, RoundTripsOnGeneratedPacks) {
  const std::vector<PackFile> files = game_files();
  const Bytes old_pack = make_pack(files);

  // Four edited variants of the same files. File 7 is replaced by noise of equal size. A new file
  // sorts first and shifts everything after it. File 3 is removed. File 12 gets 300 'x' bytes at
  // offset 100.
  std::vector<PackFile> changed = files;
  changed[7].data = content(changed[7].data.size(), 99, false);
  std::vector<PackFile> early = files;
  early.push_back({"#:\\DATA\\A000.DAT", content(5000, 77, false)});
  std::vector<PackFile> removed = files;
  removed.erase(removed.begin() + 3);
  std::vector<PackFile> grown = files;
  grown[12].data.insert(grown[12].data.begin() + 100, 300, 'x');

  struct Case {
    const char* what;
    Bytes old_pack, new_pack;
    double min_copied;  // of the new pack, from the old one
  };
  const Case cases[] = {
      {"identical", old_pack, old_pack, 1.0},
      {"one file changed", old_pack, make_pack(changed), 0.85},
      {"one file inserted early: everything shifts", old_pack, make_pack(early), 0.85},
      {"one file removed", old_pack, make_pack(removed), 0.85},
      {"bytes inserted inside a file", old_pack, make_pack(grown), 0.85},
      {"empty old", {}, old_pack, 0.0},
      {"empty new", old_pack, {}, 0.0},
      {"both empty", {}, {}, 0.0},
      {"one byte each", {1}, {2}, 0.0},
      {"tiny new inside old", old_pack, Bytes(old_pack.begin() + 50, old_pack.begin() + 60), 0.0},
      {"new shorter than a block, old longer", content(9000, 5, true), content(700, 5, true), 0.0},
      {"unrelated", content(70000, 1, false), content(50000, 2, false), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four runs cover both block settings with both versions: run 0 is (0, 1), run 1 is (64, 1),
    // run 2 is (0, 2) and run 3 is (64, 2).
    for (int32_t run = 0; run < 4; ++run) {
      const int32_t block = run % 2 == 0 ? 0 : 64;
      const int32_t version = run < 2 ? 1 : 2;
      SCOPED_TRACE(testing::Message() << "block " << block << " version " << version);
      Bytes delta, out;
      DeltaMakeInfo info{};
      ASSERT_EQ(make(c.old_pack, c.new_pack, &delta, block, &info, nullptr, version), DELTA_OK);
      // Byte 4 is the low byte of the header's version field. The size guard keeps the index
      // inside a delta shorter than eight bytes.
      EXPECT_EQ(delta.size() >= 8 ? delta[4] : 0, version);
      EXPECT_EQ(info.blob_size, static_cast<int32_t>(delta.size()));
      // In both versions, every byte of the new pack must be counted once, either as copied or as
      // inserted.
      EXPECT_EQ(info.copy_bytes + info.insert_bytes, static_cast<int64_t>(c.new_pack.size()));
      EXPECT_GE(static_cast<double>(info.copy_bytes),
                c.min_copied * static_cast<double>(c.new_pack.size()));
      EXPECT_EQ(check(delta), DELTA_OK);
      // Applies first without a base hash and then with the right one precomputed. Both calls must
      // rebuild the new pack exactly.
      EXPECT_EQ(apply(delta, c.old_pack, &out), DELTA_OK);
      EXPECT_EQ(out, c.new_pack);
      DeltaHash base_hash;
      delta_hash_bytes(c.old_pack.data(), static_cast<int32_t>(c.old_pack.size()), &base_hash);
      EXPECT_EQ(apply(delta, c.old_pack, &out, &base_hash), DELTA_OK);
      EXPECT_EQ(out, c.new_pack);
    }
  }
}

TEST_F(DeltaTest, HeaderNamesBaseAndResult) {
  const Bytes old_pack = content(30000, 3, true);
  Bytes new_pack = old_pack;
  // Inserting 5000 bytes at 10000 takes the sizes from 30000 to 35000.
  new_pack.insert(new_pack.begin() + 10000, 5000, 0x55);
  Bytes delta;
  DeltaMakeInfo info{};
  ASSERT_EQ(make(old_pack, new_pack, &delta, 0, &info), DELTA_OK);

  DeltaHeader h{};
  ASSERT_EQ(delta_header_decode(delta.data(), static_cast<int32_t>(delta.size()), &h), DELTA_OK);
  DeltaHash old_hash, new_hash;
  delta_hash_bytes(old_pack.data(), static_cast<int32_t>(old_pack.size()), &old_hash);
  delta_hash_bytes(new_pack.data(), static_cast<int32_t>(new_pack.size()), &new_hash);
  EXPECT_EQ(h.base_size, 30000);
  EXPECT_EQ(h.result_size, 35000);
  EXPECT_TRUE(delta_hash_equal(&h.base_hash, &old_hash));
  EXPECT_TRUE(delta_hash_equal(&h.result_hash, &new_hash));
  EXPECT_TRUE(delta_hash_equal(&info.base_hash, &old_hash));
  EXPECT_TRUE(delta_hash_equal(&info.result_hash, &new_hash));
  EXPECT_EQ(h.body_size, static_cast<int32_t>(delta.size()) - DELTA_HEADER_SIZE);
  EXPECT_EQ(h.op_count, info.op_count);
  EXPECT_EQ(h.insert_size, info.insert_bytes);
  // Fields read from the bytes as the format describes them.
  EXPECT_EQ(Bytes(delta.begin(), delta.begin() + 4), (Bytes{'P', 'D', 'L', 'T'}));
  EXPECT_EQ(Bytes(delta.begin() + 4, delta.begin() + 8), u32le(DELTA_VERSION_2));
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(Bytes(delta.begin() + 8, delta.begin() + 12), u32le(30000));
  EXPECT_EQ(Bytes(delta.begin() + 12, delta.begin() + 16), u32le(35000));
  EXPECT_EQ(0, std::memcmp(delta.data() + 32, old_hash.bytes, 16));
  EXPECT_EQ(0, std::memcmp(delta.data() + 48, new_hash.bytes, 16));
  // The moved tail is one copy: copy, insert, copy.
  EXPECT_EQ(info.op_count, 3);

  // Through a handle, also as a packed file of a mounted package.
  const std::string pak = join("package.pak");
  // Builds a package and stores the delta as a packed file inside it, so the reader is driven
  // through vf handles rather than a plain file.
  ASSERT_EQ(pak_create(pak.c_str(), '#', '#', 0, 1), 0);
  FileHandle w = vf_create("#:\\PACK.DLT", 0);
  ASSERT_EQ(vf_write(w, delta.data(), static_cast<int32_t>(delta.size())),
            static_cast<int32_t>(delta.size()));
  ASSERT_EQ(vf_close(w), 0);
  FileHandle r = vf_open("#:\\PACK.DLT", SYS_READ);
  DeltaHeader again{};
  ASSERT_EQ(delta_read_header(r, vf_size(r), &again), DELTA_OK);
  EXPECT_EQ(again.result_size, 35000);
  // Rewinds, so apply reads the delta from its first byte after the header was read through the
  // same handle.
  ASSERT_EQ(vf_seek(r, 0, 0), 0);
  write_file(join("base.pak"), old_pack);
  FileHandle base = sys_open(join("base.pak").c_str(), SYS_READ);
  FileHandle out = sys_create(join("out.pak").c_str(), 0);
  EXPECT_EQ(delta_apply(out, r, vf_size(r), base, &old_hash, nullptr, nullptr), DELTA_OK);
  (void)sys_close(base);
  (void)sys_close(out);
  (void)vf_close(r);
  EXPECT_EQ(read_file(join("out.pak")), new_pack);
}

// Every byte of a delta flipped, and every shorter or longer length: always
// the damaged result, never a crash or another result, and the check
// without the base finds the same.
TEST_F(DeltaTest, EveryFlippedByteAndEveryTruncationIsDamage) {
  // Inserting 40 'Q' bytes at 3000 and then removing 40 bytes at 100 leaves the length at 6000
  // with two changes in it.
  const Bytes old_pack = content(6000, 8, true);
  Bytes new_pack = old_pack;
  new_pack.insert(new_pack.begin() + 3000, 40, 'Q');
  new_pack.erase(new_pack.begin() + 100, new_pack.begin() + 140);
  for (const int32_t version : {1, 2}) {
    SCOPED_TRACE(version);
    Bytes delta;
    ASSERT_EQ(make(old_pack, new_pack, &delta, 64, nullptr, nullptr, version), DELTA_OK);
    // A small delta keeps the loop quick: each byte is flipped two ways, and each flip costs one
    // apply and one check.
    ASSERT_LT(delta.size(), 400u);
    Bytes out;
    for (size_t i = 0; i < delta.size(); ++i) {
      // Flips the lowest and the highest bit of each byte in turn.
      for (int mask : {0x01, 0x80}) {
        SCOPED_TRACE(i);
        Bytes bad = delta;
        bad[i] = static_cast<uint8_t>(bad[i] ^ mask);
        ASSERT_EQ(apply(bad, old_pack, &out), DELTA_DAMAGED);
        ASSERT_EQ(check(bad), DELTA_DAMAGED);
      }
    }
    // Every prefix is tried, including the empty one.
    for (size_t len = 0; len < delta.size(); ++len) {
      SCOPED_TRACE(len);
      Bytes cut(delta.begin(), delta.begin() + static_cast<std::ptrdiff_t>(len));
      ASSERT_EQ(apply(cut, old_pack, &out), DELTA_DAMAGED);
      ASSERT_EQ(check(cut), DELTA_DAMAGED);
    }
    Bytes longer = delta;
    longer.push_back(0);
    EXPECT_EQ(apply(longer, old_pack, &out), DELTA_DAMAGED);
    EXPECT_EQ(check(longer), DELTA_DAMAGED);
  }
}

// Deltas built by hand whose header and body hash are right, each breaking
// one rule of the body: the rule itself must catch it.
TEST_F(DeltaTest, HandBuiltDeltasBreakingOneRuleAreDamage) {
  // The result is the first 500 bytes of base followed by 300 bytes of noise. The good body is
  // copy(0, 500) then insert(piece), with two operations and 300 inserted bytes.
  const Bytes base = content(1000, 4, true);
  const Bytes piece = content(300, 6, false);
  const Bytes result = cat({Bytes(base.begin(), base.begin() + 500), piece});
  const Bytes good_body = cat({copy_op(0, 500), insert_op(piece)});

  struct Case {
    const char* what;
    Bytes body;
    int32_t ops, inserted;
    Bytes result;
  };
  // One byte more than a single insert may carry.
  Bytes too_big(DELTA_PIECE_SIZE + 1, 'a');
  const Case cases[] = {
      {"copy past the base's end", cat({copy_op(600, 401), insert_op(piece)}), 2, 300, result},
      {"copy whose end wraps in 32 bits", cat({copy_op(0xFFFFFF00u, 0x200), insert_op(piece)}), 2,
       300, result},
      {"copy of no bytes", cat({copy_op(0, 0), copy_op(0, 500), insert_op(piece)}), 3, 300, result},
      {"more bytes than the result", cat({copy_op(0, 501), insert_op(piece)}), 2, 300, result},
      {"insert claiming more than it inflates to", cat({copy_op(0, 500), insert_op(piece, 301)}), 2,
       301, result},
      {"insert claiming less", cat({copy_op(0, 500), insert_op(piece, 299)}), 2, 299, result},
      {"insert beyond a piece", cat({insert_op(too_big)}), 1, DELTA_PIECE_SIZE + 1, too_big},
      {"unknown operation", cat({copy_op(0, 500), Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0}}), 2, 0, result},
      {"fewer operations than counted", good_body, 3, 300, result},
      {"more operations than counted", good_body, 1, 300, result},
      {"insert size not as counted", good_body, 2, 200, result},
      {"result hash wrong", good_body, 2, 300, base},
      {"body ends inside an operation", cat({good_body, Bytes{DELTA_OP_COPY, 0, 0}}), 3, 300,
       result},
  };
  Bytes out;
  // Checks first that the unbroken body with the right counts applies, so each failure below comes
  // from its one broken rule.
  ASSERT_EQ(apply(hand_delta(base, result, good_body, 2, 300), base, &out), DELTA_OK);
  EXPECT_EQ(out, result);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes d = hand_delta(base, c.result, c.body, c.ops, c.inserted);
    EXPECT_EQ(apply(d, base, &out), DELTA_DAMAGED);
    // Only the result's hash needs the base.
    if (std::string(c.what) != "result hash wrong") {
      EXPECT_EQ(check(d), DELTA_DAMAGED);
    }
    // Whatever apply left behind before finding the damage is never longer than the real result.
    EXPECT_LE(out.size(), result.size());
  }
}

TEST_F(DeltaTest, AnotherBaseIsAMismatchAndWritesNothing) {
  const Bytes old_pack = content(20000, 9, true);
  Bytes new_pack = old_pack;
  // Flips one bit in the middle, so the delta has a real change to carry.
  new_pack[10000] ^= 1;
  Bytes delta, out;
  ASSERT_EQ(make(old_pack, new_pack, &delta), DELTA_OK);

  // This base has the right length but differs in its last byte, so only the hash can tell it
  // apart.
  Bytes same_size = old_pack;
  same_size[19999] ^= 1;
  // One byte short, so the size alone already differs.
  Bytes shorter(old_pack.begin(), old_pack.end() - 1);
  DeltaHash other;
  delta_hash_bytes(same_size.data(), static_cast<int32_t>(same_size.size()), &other);
  EXPECT_EQ(apply(delta, shorter, &out), DELTA_BASE_MISMATCH);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(apply(delta, same_size, &out), DELTA_BASE_MISMATCH);
  EXPECT_TRUE(out.empty());
  // The given hash does match this base, yet it is not the base the header names.
  EXPECT_EQ(apply(delta, same_size, &out, &other), DELTA_BASE_MISMATCH);
  EXPECT_TRUE(out.empty());
  // A caller's hash is taken as it is: the right base with a wrong hash.
  EXPECT_EQ(apply(delta, old_pack, &out, &other), DELTA_BASE_MISMATCH);
}

TEST_F(DeltaTest, ProgressReachesTheTotalAndCanCancel) {
  // The old pack is 3,000,000 bytes. With 2,000,000 inserted, the new one is 5,000,000, and the
  // make and apply totals are their sum, 8,000,000.
  const Bytes old_pack = content(3000000, 10, false);
  Bytes new_pack = old_pack;
  new_pack.insert(new_pack.begin() + 5, 2000000, 'z');
  Bytes delta, out;
  Progress made;
  ASSERT_EQ(make(old_pack, new_pack, &delta, 0, nullptr, &made), DELTA_OK);
  EXPECT_EQ(made.last_done, 8000000);
  EXPECT_EQ(made.last_total, 8000000);
  EXPECT_FALSE(made.backwards);

  Progress applied;
  ASSERT_EQ(apply(delta, old_pack, &out, nullptr, &applied), DELTA_OK);
  EXPECT_EQ(applied.last_done, 8000000);  // the base hashed, then the result
  EXPECT_EQ(applied.last_total, 8000000);
  EXPECT_FALSE(applied.backwards);
  // More than five calls shows the progress arrives in steps and not as one final report.
  EXPECT_GT(applied.calls, 5);

  Progress checked;
  ASSERT_EQ(check(delta, &checked), DELTA_OK);
  // The check reaches the new pack's size, 5,000,000.
  EXPECT_EQ(checked.last_done, 5000000);

  write_file(join("h.bin"), old_pack);
  FileHandle h = sys_open(join("h.bin").c_str(), SYS_READ);
  DeltaHash by_file, by_bytes;
  Progress hashed;
  ASSERT_EQ(delta_hash_file(h, &by_file, Progress::callback, &hashed), DELTA_OK);
  delta_hash_bytes(old_pack.data(), static_cast<int32_t>(old_pack.size()), &by_bytes);
  EXPECT_TRUE(delta_hash_equal(&by_file, &by_bytes));
  // Hashing a file reports its own size, here 3,000,000.
  EXPECT_EQ(hashed.last_done, 3000000);

  // Stopping at the second call of each.
  Progress stop{.stop_at_call = 2};
  EXPECT_EQ(delta_hash_file(h, &by_file, Progress::callback, &stop), DELTA_CANCELLED);
  (void)sys_close(h);
  stop = Progress{.stop_at_call = 2};
  EXPECT_EQ(apply(delta, old_pack, &out, nullptr, &stop), DELTA_CANCELLED);
  stop = Progress{.stop_at_call = 2};
  EXPECT_EQ(check(delta, &stop), DELTA_CANCELLED);
  stop = Progress{.stop_at_call = 2};
  EXPECT_EQ(make(old_pack, new_pack, &delta, 0, nullptr, &stop), DELTA_CANCELLED);
}

TEST_F(DeltaTest, EveryFailingCallFailsCleanly) {
  // Skipped unless the build has the fault seam, since sys_fault_arm has no effect without it.
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  const Bytes old_pack = content(600000, 11, true);
  Bytes new_pack = old_pack;
  new_pack.insert(new_pack.begin() + 200000, 300000, 'k');
  for (const int32_t version : {1, 2}) {
    SCOPED_TRACE(version);
    Bytes delta, out;
    ASSERT_EQ(make(old_pack, new_pack, &delta, 0, nullptr, nullptr, version), DELTA_OK);

    write_file(join("old.pak"), old_pack);
    write_file(join("new.pak"), new_pack);
    write_file(join("d.bin"), delta);
    // which = 0 applies the delta; which = 1 makes it again from the two packs.
    for (int32_t which = 0; which < 2; ++which) {
      bool finished = false;
      // Fails the n-th seamed call in turn, starting at the first, until a run goes by without
      // reaching n. The limit of 400 bounds the loop.
      for (int32_t n = 1; n < 400 && !finished; ++n) {
        SCOPED_TRACE(n);
        FileHandle base = sys_open(join("old.pak").c_str(), SYS_READ);
        FileHandle other = sys_open(join(which == 0 ? "d.bin" : "new.pak").c_str(), SYS_READ);
        FileHandle o = sys_create(join("out.bin").c_str(), 0);
        ASSERT_NE(o, -1);
        // Arms the failure only after the handles are open, so the opens here are not the ones
        // that fail.
        sys_fault_arm(n);
        const int32_t r = which == 0 ? delta_apply(o, other, static_cast<int32_t>(delta.size()),
                                                   base, nullptr, nullptr, nullptr)
                                     : delta_make_version(o, base, other, 0, 9, version, nullptr,
                                                          nullptr, nullptr);
        // Fewer calls than n means the armed failure was never reached, so this run is the one
        // that finished.
        finished = sys_fault_calls() < n;
        // Disarms before the closes, so they run normally.
        sys_fault_arm(0);
        (void)sys_close(base);
        (void)sys_close(other);
        (void)sys_close(o);
        if (finished) {
          ASSERT_EQ(r, DELTA_OK);
          // A finished run must write exactly the expected bytes: the new pack for apply, and the
          // same delta as before for make.
          EXPECT_EQ(read_file(join("out.bin")), which == 0 ? new_pack : delta);
        } else if (which == 0) {
          // A read of the delta that fails looks like a delta cut short.
          EXPECT_TRUE(r == DELTA_IO_FAILED || r == DELTA_DAMAGED) << r;
        } else {
          EXPECT_EQ(r, DELTA_IO_FAILED);
        }
      }
      // Some n below 400 must reach the end, which proves that every earlier call was failed once.
      EXPECT_TRUE(finished);
    }
  }
}

TEST_F(DeltaTest, BadArgumentsAreTheirOwnResultAndWriteNothing) {
  const Bytes pack = content(5000, 12, true);
  write_file(join("old.pak"), pack);
  struct Case {
    int32_t block, level;
  } const cases[] = {{DELTA_MIN_BLOCK - 1, 9}, {DELTA_MAX_BLOCK + 1, 9}, {-1, 9}, {0, -2}, {0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.block << " " << c.level);
    FileHandle base = sys_open(join("old.pak").c_str(), SYS_READ);
    FileHandle result = sys_open(join("old.pak").c_str(), SYS_READ);
    FileHandle out = sys_create(join("delta.bin").c_str(), 0);
    EXPECT_EQ(delta_make(out, base, result, c.block, c.level, nullptr, nullptr, nullptr),
              DELTA_BAD_ARGUMENT);
    // A rejected argument leaves the output empty.
    EXPECT_EQ(vf_size(out), 0);
    (void)sys_close(base);
    (void)sys_close(result);
    (void)sys_close(out);
  }
}

// Version 2 bodies built by hand whose header and body hash are right, each
// breaking one rule of the segments or operations.
TEST_F(DeltaTest, HandBuiltVersion2DeltasBreakingOneRuleAreDamage) {
  const Bytes base = content(1000, 4, true);
  const Bytes piece = content(300, 6, false);
  const Bytes result = cat({Bytes(base.begin(), base.begin() + 500), piece});
  // diff holds 1 at 7 and 0xFF at 300. Added bytewise to the first 500 base bytes, it gives near,
  // where 0xFF acts as minus one.
  Bytes diff(500, 0);
  diff[7] = 1;
  diff[300] = 0xFF;
  Bytes near = Bytes(base.begin(), base.begin() + 500);
  near[7] = static_cast<uint8_t>(near[7] + 1);
  near[300] = static_cast<uint8_t>(near[300] - 1);
  // A copy of 500 bytes at relative offset 0, then 300 literal bytes. It needs piece as the
  // literal part and no diff bytes.
  const Bytes copy_insert = cat({near_op(DELTA_OP_COPY, 0, 500), lit_op(300)});

  struct Case {
    const char* what;
    Bytes body;
    int32_t ops, inserted;
    Bytes result;
    int32_t want;
  };
  // A valid body whose first four bytes are then overwritten. Those bytes are the first segment
  // head's raw size for the ops part.
  Bytes over_limit = v2_body({{copy_insert, {}, piece}});
  over_limit[0] = 0x01;  // ops_raw = DELTA_SEG_OPS + 1
  over_limit[1] = 0x00;
  over_limit[2] = 0x04;
  over_limit[3] = 0x00;
  const Case cases[] = {
      {"copy then insert", v2_body({{copy_insert, {}, piece}}), 2, 300, result, DELTA_OK},
      {"the same in two segments",
       v2_body({{near_op(DELTA_OP_COPY, 0, 500), {}, {}}, {lit_op(300), {}, piece}}), 2, 300,
       result, DELTA_OK},
      {"an ADD", v2_body({{near_op(DELTA_OP_ADD, 0, 500), diff, {}}}), 1, 0, near, DELTA_OK},
      {"copy past the base's end",
       v2_body({{cat({near_op(DELTA_OP_COPY, 600, 401), lit_op(300)}), {}, piece}}), 2, 300, result,
       DELTA_DAMAGED},
      {"copy before the base's start",
       v2_body({{cat({near_op(DELTA_OP_COPY, -1, 500), lit_op(300)}), {}, piece}}), 2, 300, result,
       DELTA_DAMAGED},
      {"ADD beyond its diff bytes",
       v2_body({{near_op(DELTA_OP_ADD, 0, 500), Bytes(diff.begin(), diff.end() - 1), {}}}), 1, 0,
       near, DELTA_DAMAGED},
      {"diff bytes left over", v2_body({{copy_insert, Bytes(5, 0), piece}}), 2, 300, result,
       DELTA_DAMAGED},
      {"literal bytes left over", v2_body({{copy_insert, {}, cat({piece, Bytes{1}})}}), 2, 300,
       result, DELTA_DAMAGED},
      {"insert beyond the literal bytes",
       v2_body({{cat({near_op(DELTA_OP_COPY, 0, 499), lit_op(301)}), {}, piece}}), 2, 301, result,
       DELTA_DAMAGED},
      {"copy of no bytes", v2_body({{cat({near_op(DELTA_OP_COPY, 0, 0), copy_insert}), {}, piece}}),
       3, 300, result, DELTA_DAMAGED},
      {"unknown operation", v2_body({{cat({copy_insert, Bytes{4}}), {}, piece}}), 3, 300, result,
       DELTA_DAMAGED},
      {"varint of six bytes",
       v2_body({{cat({near_op(DELTA_OP_COPY, 0, 500),
                      Bytes{DELTA_OP_INSERT, 0xAC, 0x82, 0x80, 0x80, 0x80, 0x00}}),
                 {},
                 piece}}),
       2, 300, result, DELTA_DAMAGED},
      {"operations end inside a varint",
       v2_body({{cat({copy_insert, Bytes{DELTA_OP_INSERT, 0x80}}), {}, piece}}), 3, 300, result,
       DELTA_DAMAGED},
      {"streams left open", v2_body({{copy_insert, {}, piece}}, false), 2, 300, result,
       DELTA_DAMAGED},
      {"a segment's size beyond the limit", over_limit, 2, 300, result, DELTA_DAMAGED},
      {"fewer operations than counted", v2_body({{copy_insert, {}, piece}}), 3, 300, result,
       DELTA_DAMAGED},
      {"no segment at all", Bytes{}, 0, 0, Bytes{}, DELTA_DAMAGED},
      {"a segment head cut short", cat({v2_body({{copy_insert, {}, piece}}), Bytes(10, 0)}), 2, 300,
       result, DELTA_DAMAGED},
  };
  // Every case is checked by both apply and check, with the same expected result.
  Bytes out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Headers here say version 2, so the bodies are read as segments.
    const Bytes d = hand_delta(base, c.result, c.body, c.ops, c.inserted, 2);
    EXPECT_EQ(apply(d, base, &out), c.want);
    EXPECT_EQ(check(d), c.want);
    if (c.want == DELTA_OK) {
      EXPECT_EQ(out, c.result);
    }
    // Holds for the OK cases and the damaged ones alike.
    EXPECT_LE(out.size(), c.result.size());
  }
  // A version the reader does not know is damage, whatever follows.
  Bytes d = hand_delta(base, result, v2_body({{copy_insert, {}, piece}}), 2, 300, 3);
  EXPECT_EQ(apply(d, base, &out), DELTA_DAMAGED);
}

// Near copies and near matching: a directory whose records' offsets all
// moved, a record changed in place, and sparse edits (bytes changed, short
// runs inserted and deleted) cost about what changed in version 2, where
// version 1 sends every block that differs.
TEST_F(DeltaTest, Version2CostsAboutWhatChanged) {
  // 3000 records of 64 bytes: a name, an offset, a size, noise.
  Bytes dir;
  std::mt19937 rng(21);
  for (uint32_t i = 0; i < 3000; ++i) {
    Bytes rec(64, 0);
    // The name takes at most 40 bytes, including its terminator, ahead of the offset at 40.
    std::snprintf(reinterpret_cast<char*>(rec.data()), 40, "#:\\DATA\\F%06u.DAT", i * 10);
    for (int k = 48; k < 64; ++k) rec[k] = static_cast<uint8_t>(rng());
    // Offsets are 1000 + i * 5000, so records 0 and 1 get 1000 and 6000.
    set_u32(rec, 40, 1000 + i * 5000);
    set_u32(rec, 44, 5000);
    dir.insert(dir.end(), rec.begin(), rec.end());
  }
  Bytes moved = dir;
  // Adds 777 to the offset of records 1500 to 2999 only. Each of those records differs in that one
  // field.
  for (uint32_t i = 1500; i < 3000; ++i) set_u32(moved, 64 * i + 40, 1000 + i * 5000 + 777);
  Bytes one_changed = dir;
  // One byte of one record's size field is changed.
  one_changed[64 * 1234 + 44] = 0x42;

  const Bytes noise = content(400000, 22, false);
  Bytes edited = noise;
  // Twenty rounds, from 390000 down to 10000 in steps of 20000. Each edit lies below the one
  // before it, so shifting bytes never moves a position still to be edited.
  for (std::ptrdiff_t at = 390000; at >= 10000; at -= 20000) {
    // A byte changed, 12 inserted, 10 deleted.
    edited[static_cast<size_t>(at)] ^= 0x5A;
    edited.insert(edited.begin() + at - 5000, 12, 0x33);
    edited.erase(edited.begin() + at - 9000, edited.begin() + at - 8990);
  }
  // Near copies past a segment's room: more diff bytes than one holds. The
  // first bytes agree, so a block match starts the near matching.
  const Bytes big = content(3000000, 23, false);
  // The first 8192 bytes are left alone, and then every 50th byte is flipped, about 59,800 bytes
  // of 3,000,000.
  Bytes every_50th = big;
  for (size_t i = 8192; i < every_50th.size(); i += 50) every_50th[i] ^= 0x21;

  struct Case {
    const char* what;
    const Bytes& old_pack;
    const Bytes& new_pack;
    // The largest version 2 delta accepted for the case, in bytes.
    int32_t most;   // bytes of the version 2 blob at most
    bool beats_v1;  // false where version 1's byte-wise extension already
                    // finds the change and version 2's streams cost more
  } const cases[] = {
      {"offsets moved in half the records", dir, moved, 1000, true},
      {"one record changed in place", dir, one_changed, 400, false},
      {"20 places edited", noise, edited, 3000, true},
      {"every 50th byte of 3 MB changed", big, every_50th, 400000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes v1, v2, out;
    DeltaMakeInfo info{};
    // Version 1 is built only for comparison; its size is printed when the version 2 limit fails.
    ASSERT_EQ(make(c.old_pack, c.new_pack, &v1, 0, nullptr, nullptr, 1), DELTA_OK);
    ASSERT_EQ(make(c.old_pack, c.new_pack, &v2, 0, &info), DELTA_OK);
    EXPECT_LE(static_cast<int32_t>(v2.size()), c.most) << "version 1: " << v1.size();
    if (c.beats_v1) {
      EXPECT_LT(v2.size(), v1.size());
    }
    // add_bytes above zero shows each case used ADD operations.
    EXPECT_GT(info.add_bytes, 0);
    ASSERT_EQ(apply(v2, c.old_pack, &out), DELTA_OK);
    EXPECT_EQ(out, c.new_pack);
  }
}
