// Packed blobs: zlib streams in and out, and the stored blob's header checks.
#include "pak/blob.h"
#include "pak/vf.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Copies the characters of s into a byte vector, with no terminating zero, so "twelve bytes" gives
// exactly 12 bytes.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Mildly compressible data of any length, the same on every run.
Bytes sample(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  std::mt19937 rng(seed);
  // Each byte is one of the eight letters 'a' to 'h', picked by a fixed-seed std::mt19937, and
  // raised by one at every index that is a multiple of 97 (0, 97, 194, ...). A fixed seed gives
  // the same bytes on every run for a given n and seed.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("abcdefgh"[rng() % 8] + (i % 97 == 0));
  return b;
}

Bytes deflated(const Bytes& src, int32_t level = -1) {
  // The output buffer gets slack above the source size so that a stream a little larger than its
  // input still fits: 4000 source bytes give room for 4000 + 40 + 64 = 4104.
  Bytes out(src.size() + src.size() / 100 + 64);
  int32_t n = blob_deflate(out.data(), src.data(), static_cast<int32_t>(src.size()),
                           static_cast<int32_t>(out.size()), level);
  // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
  // return void; a failed deflate is reported and the caller goes on.
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Lays out a stored blob as the unpacked size, then the packed size, each written by put_u32, then
// the stream bytes. Neither size is checked against the stream, so tests can build headers that
// lie about either one.
Bytes stored_blob(uint32_t unpacked, uint32_t packed, const Bytes& stream) {
  Bytes b;
  put_u32(b, unpacked);
  put_u32(b, packed);
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

}  // namespace

TEST(BlobTest, EmptySourceGivesTheEightByteStream) {
  uint8_t out[32];
  // Even a zero-length source yields a complete 8-byte stream, and the default-level call must
  // produce exactly these bytes.
  ASSERT_EQ(blob_deflate_default(out, "", 0, sizeof out), 8);
  const uint8_t expected[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}

TEST(BlobTest, InflateNeedsTheWholeStreamAndExactRoom) {
  // The update package's first blob unpacks to 510861 bytes.
  Bytes src = sample(510861);
  Bytes stream = deflated(src);
  // The default level's stream starts with the same two header bytes that blob_pack's default
  // output is checked for further down.
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ(stream[1], 0x9C);
  // All later calls reuse this length, so each one changes a single argument against a known good
  // inflate.
  auto len = static_cast<int32_t>(stream.size());
  Bytes out(src.size());
  EXPECT_EQ(blob_inflate(out.data(), stream.data(), len, 510861), 510861);
  EXPECT_EQ(out, src);
  // A capacity one byte short gives 0, not a partial count; the caller never sees a truncated
  // result.
  EXPECT_EQ(blob_inflate(out.data(), stream.data(), len, 510860), 0);
  // Dropping the last byte removes part of the checksum trailer, so the stream is incomplete and
  // refused.
  EXPECT_EQ(blob_inflate(out.data(), stream.data(), len - 1, 510861), 0);
  // Zero or negative capacities and stream lengths all return 0 before any output is claimed.
  EXPECT_EQ(blob_inflate(out.data(), stream.data(), len, 0), 0);
  EXPECT_EQ(blob_inflate(out.data(), stream.data(), len, -1), 0);
  EXPECT_EQ(blob_inflate(out.data(), stream.data(), -1, 510861), 0);
  EXPECT_EQ(blob_inflate(out.data(), stream.data(), 0, 510861), 0);
}

TEST(BlobTest, BytesBehindTheStreamAreIgnored) {
  Bytes src = text_bytes("behind the stream");
  Bytes stream = deflated(src);
  // Four extra bytes after the end of the stream; inflate stops at the stream's end and does not
  // count them.
  stream.insert(stream.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  Bytes out(64);
  // The capacity of 64 is larger than the 17 bytes produced, so room above the output is accepted;
  // only too little room fails.
  ASSERT_EQ(blob_inflate(out.data(), stream.data(), static_cast<int32_t>(stream.size()), 64),
            static_cast<int32_t>(src.size()));
  EXPECT_EQ(0, std::memcmp(out.data(), src.data(), src.size()));
}

TEST(BlobTest, DamagedStreamsGiveZero) {
  Bytes src = sample(4000);
  Bytes good = deflated(src);
  struct Case {
    const char* what;
    size_t at;
    uint8_t xor_with;
  };
  // Each case flips bits at one offset of a good stream: byte 1 carries the header check bits,
  // byte 0 the method, offset 20 lies inside the compressed data of this 4000-byte sample, and the
  // last byte belongs to the Adler-32 trailer.
  const Case cases[] = {
      {"header check bits", 1, 0x01},
      {"method nibble", 0, 0x01},
      {"inside the deflate data", 20, 0xFF},
      {"Adler-32", good.size() - 1, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case, so the flips never add up across cases.
    Bytes bad = good;
    bad[c.at] ^= c.xor_with;
    Bytes out(src.size());
    EXPECT_EQ(blob_inflate(out.data(), bad.data(), static_cast<int32_t>(bad.size()),
                           static_cast<int32_t>(out.size())),
              0);
  }
}

TEST(BlobTest, StreamsFromOtherProducersInflate) {
  // Three repeats of one sentence, so the streams below rely on back-references.
  const std::string text =
      "Torvane update pack: the quick brown fox jumps over the lazy dog. "
      "Torvane update pack: the quick brown fox jumps over the lazy dog. "
      "Torvane update pack: the quick brown fox jumps over the lazy dog. ";
  Bytes fixed = text_bytes(text);
  Bytes skewed(2000);
  // Values from 97 to 109 chosen by (i*i + i/7) % 13, giving unevenly spread symbols; for i = 7
  // that is (49 + 1) % 13 = 11, byte 108.
  for (size_t i = 0; i < skewed.size(); ++i) skewed[i] = static_cast<uint8_t>(97 + (i * i + i / 7) % 13);

  struct Case {
    const char* producer;
    Bytes stream;
    Bytes expected;
  };
  // Streams made elsewhere, differing in header level bits, window size, block type and flushing;
  // the inflater must accept each one, not only its own output.
  const Case cases[] = {
      {"python zlib.compress level 9 (78 DA)",
       {0x78, 0xDA, 0x0B, 0xC9, 0x2F, 0x2A, 0x4B, 0xCC, 0x4B, 0x55, 0x28, 0x2D, 0x48, 0x49, 0x2C,
        0x49, 0x55, 0x28, 0x48, 0x4C, 0xCE, 0xB6, 0x52, 0x28, 0xC9, 0x48, 0x55, 0x28, 0x2C, 0xCD,
        0x4C, 0xCE, 0x56, 0x48, 0x2A, 0xCA, 0x2F, 0xCF, 0x53, 0x48, 0xCB, 0xAF, 0x50, 0xC8, 0x2A,
        0xCD, 0x2D, 0x28, 0x56, 0xC8, 0x2F, 0x4B, 0x2D, 0x02, 0x4B, 0xE7, 0x24, 0x56, 0x55, 0x2A,
        0xA4, 0xE4, 0xA7, 0xEB, 0x29, 0x84, 0x0C, 0x02, 0x13, 0x00, 0x0C, 0x08, 0x47, 0xA7},
       fixed},
      {"python zlib.compress level 0, one stored block (78 01)",
       {0x78, 0x01, 0x01, 0x07, 0x00, 0xF8, 0xFF, 0x73, 0x74, 0x6F, 0x72, 0x65, 0x64, 0x21, 0x0B,
        0xEF, 0x02, 0xB3},
       text_bytes("stored!")},
      {"python compressobj window 512, a sync flush between two blocks (18 95)",
       {0x18, 0x95, 0x0A, 0xC9, 0x2F, 0x2A, 0x4B, 0xCC, 0x4B, 0x55, 0x28, 0x2D, 0x48, 0x49, 0x2C,
        0x49, 0x55, 0x28, 0x48, 0x4C, 0xCE, 0xB6, 0x52, 0x28, 0xC9, 0x48, 0x55, 0x28, 0x2C, 0xCD,
        0x4C, 0xCE, 0x56, 0x48, 0x2A, 0xCA, 0x2F, 0xCF, 0x53, 0x48, 0xCB, 0xAF, 0x50, 0xC8, 0x2A,
        0xCD, 0x2D, 0x28, 0x56, 0xC8, 0x2F, 0x4B, 0x2D, 0x02, 0x4B, 0xE7, 0x24, 0x56, 0x55, 0x2A,
        0xA4, 0xE4, 0xA7, 0xEB, 0x29, 0x84, 0xA0, 0x98, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x1B,
        0x18, 0x13, 0x00, 0x0C, 0x08, 0x47, 0xA7},
       fixed},
      {"zlib-flate -compress (qpdf), dynamic Huffman block",
       {0x78, 0x9C, 0xED, 0xCC, 0xC1, 0x01, 0x00, 0x41, 0x04, 0x03, 0xC0, 0x5A, 0x11, 0x96, 0xA0,
        0xFF, 0xEF, 0x75, 0x71, 0x2F, 0x53, 0xC0, 0x88, 0x3A, 0xB1, 0x3D, 0xE2, 0x1D, 0xA6, 0x78,
        0x13, 0xBA, 0x6B, 0x6F, 0xD3, 0xE1, 0x25, 0x09, 0x55, 0x94, 0xF2, 0xC5, 0xA3, 0x31, 0x80,
        0x20, 0xA6, 0xB2, 0x06, 0x93, 0x11, 0x39, 0x2E, 0xCD, 0x96, 0x58, 0x66, 0x52, 0x9E, 0xEE,
        0xAC, 0xA5, 0x36, 0x39, 0x56, 0x10, 0xB9, 0xFA, 0xEA, 0xAB, 0xAF, 0xBE, 0xFA, 0xEA, 0xAB,
        0xFF, 0xA9, 0x3F, 0x40, 0xB7, 0x24, 0xE7},
       skewed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.producer);
    Bytes out(c.expected.size());
    auto cap = static_cast<int32_t>(out.size());
    // The capacity equals the expected length exactly, so the result must match it byte for byte
    // in count.
    ASSERT_EQ(blob_inflate(out.data(), c.stream.data(), static_cast<int32_t>(c.stream.size()), cap),
              cap);
    EXPECT_EQ(out, c.expected);
    // The same stream as a stored blob.
    Bytes blob = stored_blob(static_cast<uint32_t>(cap), static_cast<uint32_t>(c.stream.size()),
                             c.stream);
    // Cleared first, so leftovers from the direct inflate cannot make the blob check pass by
    // themselves.
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(blob_unpack(out.data(), cap, blob.data(), static_cast<int32_t>(blob.size())), cap);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(BlobTest, DeflateLevelsAndCapacities) {
  // 3 << 20 is 3145728 bytes.
  Bytes src = sample(3u << 20);  // 3 MB: capacity 0 stands for 1 GiB
  Bytes out(src.size());
  for (int32_t level : {-1, 0, 1}) {
    SCOPED_TRACE(level);
    int32_t n = blob_deflate(out.data(), src.data(), static_cast<int32_t>(src.size()),
                             level == 0 ? static_cast<int32_t>(out.size()) : 0, level);
    if (level == 0) {
      // Stored blocks do not fit a buffer of the source's size.
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_GT(n, 0);
    Bytes back(src.size());
    EXPECT_EQ(blob_inflate(back.data(), out.data(), n, static_cast<int32_t>(back.size())),
              static_cast<int32_t>(src.size()));
    EXPECT_EQ(back, src);
  }
  uint8_t small[16];
  // 4096 source bytes cannot be deflated into 16 bytes, so the call fails with 0.
  EXPECT_EQ(blob_deflate(small, src.data(), 4096, sizeof small, -1), 0);  // does not fit
  // A negative source length, a level of 10 or -2, and a negative capacity are each refused with
  // 0; -1, 0, 1 and 9 are the levels accepted elsewhere in these tests.
  EXPECT_EQ(blob_deflate(small, src.data(), -1, sizeof small, -1), 0);
  EXPECT_EQ(blob_deflate(small, src.data(), 4, sizeof small, 10), 0);
  EXPECT_EQ(blob_deflate(small, src.data(), 4, sizeof small, -2), 0);
  EXPECT_EQ(blob_deflate(small, src.data(), 4, -5, -1), 0);
}

TEST(BlobTest, StoredSizesAreCheckedAgainstTheBytesRead) {
  Bytes stream = deflated(text_bytes("twelve bytes"));
  auto p = static_cast<uint32_t>(stream.size());
  struct Case {
    const char* what;
    Bytes blob;
    bool ok;
  };
  // blob_stored_sizes accepts extra bytes after the stream but refuses: a packed size larger than
  // the bytes after the 8-byte header, a packed size of 0, an unpacked size of 0 or above 2^31-1,
  // an unpacked size one past 1032 times the packed size, fewer than 8 bytes, and a header with no
  // stream bytes.
  const Case cases[] = {
      {"sound", stored_blob(12, p, stream), true},
      {"stream shorter than the stored bytes", [&] { Bytes b = stored_blob(12, p, stream); b.push_back(0); return b; }(), true},
      {"packed size one past the bytes read", stored_blob(12, p + 1, stream), false},
      {"packed size huge", stored_blob(12, 0xFFFFFFF0u, stream), false},
      {"packed size 0", stored_blob(12, 0, stream), false},
      {"unpacked size 0", stored_blob(0, p, stream), false},
      {"unpacked size above 2^31-1", stored_blob(0x80000000u, p, stream), false},
      {"unpacked size beyond any zlib ratio", stored_blob(p * 1032 + 1, p, stream), false},
      {"seven bytes", Bytes{12, 0, 0, 0, 1, 0, 0}, false},
      {"header only", stored_blob(12, 1, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sentinels that are never valid sizes, so the test can tell whether a refused header still
    // wrote its outputs.
    int32_t unpacked = -7;
    int32_t packed = -7;
    int32_t r = blob_stored_sizes(c.blob.data(), static_cast<int32_t>(c.blob.size()), &unpacked,
                                  &packed);
    EXPECT_EQ(r, c.ok ? 0 : -1);
    if (c.ok) {
      EXPECT_EQ(unpacked, 12);
      EXPECT_EQ(packed, static_cast<int32_t>(p));
    } else {
      EXPECT_EQ(unpacked, -7);
    }
    uint8_t out[64] = {};
    // blob_unpack must agree with the header check case by case: 12 bytes for the accepted blobs,
    // 0 for every refused one, with a 64-byte buffer larger than the claim.
    EXPECT_EQ(blob_unpack(out, sizeof out, c.blob.data(), static_cast<int32_t>(c.blob.size())),
              c.ok ? 12 : 0);
  }
}

TEST(BlobTest, UnpackNeedsTheExactClaimedSize) {
  Bytes stream = deflated(text_bytes("twelve bytes"));
  auto p = static_cast<uint32_t>(stream.size());
  uint8_t out[64];
  Bytes short_claim = stored_blob(11, p, stream);  // the stream gives more
  // The claimed unpacked size must equal what the stream produces exactly; 11 and 13 are both
  // refused for a 12-byte stream.
  EXPECT_EQ(blob_unpack(out, sizeof out, short_claim.data(), static_cast<int32_t>(short_claim.size())), 0);
  Bytes long_claim = stored_blob(13, p, stream);  // the stream gives less
  EXPECT_EQ(blob_unpack(out, sizeof out, long_claim.data(), static_cast<int32_t>(long_claim.size())), 0);
  Bytes exact = stored_blob(12, p, stream);
  // The claim is right, but a capacity of 11 is below the claimed 12, so nothing is unpacked.
  EXPECT_EQ(blob_unpack(out, 11, exact.data(), static_cast<int32_t>(exact.size())), 0);  // no room
}

TEST(BlobTest, PackBuildsAStoredBlobWithinItsBound) {
  std::mt19937 rng(7);
  Bytes noise(200000);
  // Uniform random bytes hardly compress, so the packed blob can come out larger than its input;
  // the size from blob_pack_bound must still hold it at every level.
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  for (int32_t level : {-1, 0, 9}) {
    SCOPED_TRACE(level);
    Bytes blob(static_cast<size_t>(blob_pack_bound(static_cast<int32_t>(noise.size()))));
    int32_t n = blob_pack(blob.data(), static_cast<int32_t>(blob.size()), noise.data(),
                          static_cast<int32_t>(noise.size()), level);
    ASSERT_GT(n, 8);
    // The header is read back least significant byte first: bytes 0-3 hold the source length and
    // bytes 4-7 hold the packed length, which is the returned total minus the 8-byte header.
    EXPECT_EQ(blob[0] | blob[1] << 8 | blob[2] << 16 | blob[3] << 24, 200000);
    EXPECT_EQ(blob[4] | blob[5] << 8 | blob[6] << 16 | blob[7] << 24, n - 8);
    if (level == -1) {
      EXPECT_EQ(blob[8], 0x78);
      EXPECT_EQ(blob[9], 0x9C);
    }
    Bytes back(noise.size());
    // The length passed is exactly n, not the bound-sized buffer, so the packed size in the header
    // has to cover the whole stream.
    EXPECT_EQ(blob_unpack(back.data(), static_cast<int32_t>(back.size()), blob.data(), n), 200000);
    EXPECT_EQ(back, noise);
  }
  uint8_t out[64];
  // A zero-length source would need an unpacked size of 0, which the header check refuses.
  EXPECT_EQ(blob_pack(out, sizeof out, "", 0, -1), 0);  // no blob holds nothing
  EXPECT_EQ(blob_pack_bound(-1), -1);
  // Both a negative length and INT32_MAX give -1; at INT32_MAX the 8-byte header alone would push
  // the bound past int32_t.
  EXPECT_EQ(blob_pack_bound(INT32_MAX), -1);
}

// ---- streamed blobs ----------------------------------------------------------------

namespace {

// Uniform random bytes from a fixed seed: nearly incompressible and the same on every run.
Bytes noise(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Source and sink over byte vectors, to see exactly what the stream calls
// hand over and when.
struct MemSource {
  // Not owned; must outlive the source.
  const Bytes* data;
  // Offset of the next byte to hand out.
  size_t at = 0;
  int32_t fail_at_call = -1;  // this call (0-based) returns short
  int32_t calls = 0;
};

int32_t mem_source(void* context, void* buf, int32_t len) {
  auto* s = static_cast<MemSource*>(context);
  // Post-increment compares the old count, so fail_at_call 0 makes the very first call return one
  // byte short without copying anything. The count includes the failing call.
  if (s->calls++ == s->fail_at_call) return len - 1;
  EXPECT_GE(len, 1);
  EXPECT_LE(len, BLOB_CHUNK_SIZE);
  // Ensures the writer never asks for more bytes in total than the length it was given to pack.
  EXPECT_LE(s->at + static_cast<size_t>(len), s->data->size());
  std::memcpy(buf, s->data->data() + s->at, static_cast<size_t>(len));
  s->at += static_cast<size_t>(len);
  return len;
}

struct MemSink {
  Bytes got;
  int32_t refuse_at_call = -1;
  int32_t calls = 0;
};

// Appends each piece to got and returns 0; at call refuse_at_call it returns -1 instead. calls
// counts the refused call as well.
int32_t mem_sink(void* context, const void* data, int32_t len) {
  auto* s = static_cast<MemSink*>(context);
  if (s->calls++ == s->refuse_at_call) return -1;
  // Every piece is at least 1 and at most BLOB_CHUNK_SIZE bytes, so the reader never hands over an
  // empty or oversized piece.
  EXPECT_GE(len, 1);
  EXPECT_LE(len, BLOB_CHUNK_SIZE);
  const auto* p = static_cast<const uint8_t*>(data);
  s->got.insert(s->got.end(), p, p + len);
  return 0;
}

class BlobStreamTest : public KitFixture {
 protected:
  // Packs src into the real file path with the streaming writer.
  int32_t pack_to(const std::string& path, const Bytes& src, int32_t level) {
    FileHandle out = sys_create(path.c_str(), 0);
    EXPECT_NE(out, -1);
    MemSource source{&src};
    // Returns the writer's result as it is, after the handle is closed, so callers see both the
    // byte count and any -1.
    int32_t n = blob_pack_stream(out, static_cast<int32_t>(src.size()), mem_source, &source, level);
    EXPECT_EQ(sys_close(out), 0);
    return n;
  }

  // Unpacks the real file path with the streaming reader into a sink.
  int32_t unpack_from(const std::string& path, MemSink* sink) {
    FileHandle in = sys_open(path.c_str(), SYS_READ);
    EXPECT_NE(in, -1);
    // The whole file's length is passed as the stored length, so the file is the blob and nothing
    // else.
    int32_t n = blob_unpack_stream(in, sys_size(in), mem_sink, sink);
    EXPECT_EQ(sys_close(in), 0);
    return n;
  }
};

}  // namespace

TEST_F(BlobStreamTest, RoundTripsAcrossPiecesAndAgreesWithTheWholeForms) {
  const int32_t piece = BLOB_CHUNK_SIZE;
  struct Case {
    const char* what;
    Bytes src;
    int32_t level;
  };
  // Sizes sit on and around BLOB_CHUNK_SIZE boundaries (1 byte, one short of a piece, exactly two
  // pieces, three pieces and 17, nine pieces and 1) so that partial and exact final pieces are
  // both exercised, along with levels -1, 9, 0 and 1.
  const Case cases[] = {
      {"one byte", Bytes{42}, -1},
      {"compressible, three pieces and a bit", sample(3 * piece + 17), -1},
      {"noise, just under a piece, best", noise(piece - 1, 3), 9},
      {"noise, two pieces exactly, stored blocks", noise(2 * piece, 4), 0},
      {"zeros, many pieces, fastest", Bytes(9 * piece + 1, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto len = static_cast<int32_t>(c.src.size());
    const std::string blob_path = join("s.blb");
    int32_t n = pack_to(blob_path, c.src, c.level);
    Bytes blob = read_file(blob_path);
    // The streaming writer returns the total bytes it wrote, header included, which must equal the
    // file's size.
    ASSERT_EQ(n, static_cast<int32_t>(blob.size()));
    int32_t unpacked = 0;
    int32_t packed = 0;
    ASSERT_EQ(blob_stored_sizes(blob.data(), n, &unpacked, &packed), 0);
    EXPECT_EQ(unpacked, len);
    // The packed size in the header covers everything after the header and nothing more.
    EXPECT_EQ(packed, n - BLOB_HEADER_SIZE);
    // The whole-buffer reader agrees with the streaming writer...
    Bytes back(c.src.size());
    EXPECT_EQ(blob_unpack(back.data(), len, blob.data(), n), len);
    EXPECT_EQ(back, c.src);
    // ...and the streaming reader with both writers.
    MemSink sink;
    EXPECT_EQ(unpack_from(blob_path, &sink), len);
    EXPECT_EQ(sink.got, c.src);
    Bytes whole(static_cast<size_t>(blob_pack_bound(len)));
    // Builds the same source with the whole-buffer writer, trimmed to the size blob_pack returns,
    // so the streaming reader is checked against both writers' output.
    whole.resize(static_cast<size_t>(
        blob_pack(whole.data(), static_cast<int32_t>(whole.size()), c.src.data(), len, c.level)));
    write_file(join("w.blb"), whole);
    MemSink sink2;
    EXPECT_EQ(unpack_from(join("w.blb"), &sink2), len);
    EXPECT_EQ(sink2.got, c.src);
  }
}

TEST_F(BlobStreamTest, WritesAtTheHandlesPositionAndFileToFile) {
  // A blob behind other bytes: the header's packed size is patched in place
  // and the handle is left at the blob's end.
  Bytes src = noise(BLOB_CHUNK_SIZE + 5, 8);
  FileHandle out = sys_create(join("at.bin").c_str(), 0);
  ASSERT_NE(out, -1);
  ASSERT_EQ(sys_write(out, "lead", 4), 4);
  MemSource source{&src};
  int32_t n = blob_pack_stream(out, static_cast<int32_t>(src.size()), mem_source, &source, -1);
  ASSERT_GT(n, 0);
  // A zero move from the current position is expected to report where the handle stands: the 4
  // lead bytes plus the n blob bytes.
  EXPECT_EQ(sys_seek(out, 0, 1), 4 + n);
  EXPECT_EQ(sys_write(out, "tail", 4), 4);
  ASSERT_EQ(sys_close(out), 0);
  Bytes file = read_file(join("at.bin"));
  // 4 lead bytes, the blob, then 4 trailing bytes, so the writer put nothing outside its own n
  // bytes.
  ASSERT_EQ(file.size(), static_cast<size_t>(n) + 8);
  Bytes blob(file.begin() + 4, file.end() - 4);

  // blob_unpack_file from the handle's position to another file.
  FileHandle in = sys_open(join("at.bin").c_str(), SYS_READ);
  FileHandle to = sys_create(join("to.bin").c_str(), 0);
  ASSERT_NE(in, -1);
  ASSERT_NE(to, -1);
  // Moves to offset 4, where the blob begins; blob_unpack_file reads its n bytes from the current
  // position.
  EXPECT_EQ(sys_seek(in, 4, 0), 4);
  EXPECT_EQ(blob_unpack_file(to, in, n), static_cast<int32_t>(src.size()));
  EXPECT_EQ(sys_close(in), 0);
  EXPECT_EQ(sys_close(to), 0);
  EXPECT_EQ(read_file(join("to.bin")), src);
}

TEST_F(BlobStreamTest, UnpackRefusesWhatTheWholeFormRefusesAndNeverPassesTheClaim) {
  // Several pieces of output, so a stream that runs long does so mid-way.
  Bytes src = noise(3 * BLOB_CHUNK_SIZE + 100, 5);
  Bytes good(static_cast<size_t>(blob_pack_bound(static_cast<int32_t>(src.size()))));
  // The good blob, from which each bad case below changes one field or one bit.
  good.resize(static_cast<size_t>(blob_pack(good.data(), static_cast<int32_t>(good.size()),
                                            src.data(), static_cast<int32_t>(src.size()), -1)));
  const auto real = static_cast<uint32_t>(src.size());
  const auto stream_len = static_cast<uint32_t>(good.size() - 8);
  // Returns a copy of the good blob with a 32-bit value written at the given offset: offset 0 is
  // the unpacked size, offset 4 the packed size.
  auto with = [&](size_t at, uint32_t v) {
    Bytes b = good;
    put_at_u32(b, at, v);
    return b;
  };
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Packed size lowered by one and the last byte dropped, so the header fits the file exactly but
  // the stream lacks its final byte.
  Bytes cut = with(4, stream_len - 1);
  cut.pop_back();
  struct Case {
    const char* what;
    Bytes blob;
  };
  const Case cases[] = {
      {"claims one byte less than the stream gives", with(0, real - 1)},
      {"claims a piece less", with(0, real - BLOB_CHUNK_SIZE)},
      {"claims one byte more", with(0, real + 1)},
      {"stream cut short by a byte", cut},
      {"packed size stops before the stream ends, bytes still there", with(4, stream_len - 1)},
      {"packed size past the stored bytes", with(4, stream_len + 1)},
      {"Adler-32 wrong", flipped(good.size() - 1)},
      {"damaged in the second piece", flipped(8 + BLOB_CHUNK_SIZE + 3)},
      {"zero sizes", with(0, 0)},
      {"header only", Bytes(good.begin(), good.begin() + 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(join("bad.blb"), c.blob);
    MemSink sink;
    EXPECT_EQ(unpack_from(join("bad.blb"), &sink), -1);
    // Byte 3 is cast before shifting because a byte above 127 shifted left by 24 would overflow
    // the int it is promoted to.
    uint32_t claim = c.blob[0] | c.blob[1] << 8 | c.blob[2] << 16 | static_cast<uint32_t>(c.blob[3]) << 24;
    // Even a stream that gives more than the claim must stop handing bytes to the sink at the
    // claimed size.
    EXPECT_LE(sink.got.size(), claim) << "the sink saw bytes past the unpacked size";
    // One byte more than the source, so the "one byte more" claim is not refused merely for lack
    // of room.
    Bytes out(src.size() + 1);
    EXPECT_EQ(blob_unpack(out.data(), static_cast<int32_t>(out.size()), c.blob.data(),
                          static_cast<int32_t>(c.blob.size())),
              0);
  }
  // A sink that stops, at the first piece or a later one.
  write_file(join("good.blb"), good);
  for (int32_t at : {0, 2}) {
    MemSink sink;
    sink.refuse_at_call = at;
    EXPECT_EQ(unpack_from(join("good.blb"), &sink), -1);
    // Once the sink returns -1 the reader stops at once: no call follows the refused one.
    EXPECT_EQ(sink.calls, at + 1);
  }
  // A stored length shorter than the header says: the header is refused.
  FileHandle in = sys_open(join("good.blb").c_str(), SYS_READ);
  MemSink sink;
  // With a stored length one below the file, the header's packed size runs past the bytes allowed,
  // so it is refused before the sink is ever called.
  EXPECT_EQ(blob_unpack_stream(in, static_cast<int32_t>(good.size()) - 1, mem_sink, &sink), -1);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_EQ(blob_unpack_stream(in, 7, mem_sink, &sink), -1);
  // A null sink is refused as well.
  EXPECT_EQ(blob_unpack_stream(in, static_cast<int32_t>(good.size()), nullptr, nullptr), -1);
  EXPECT_EQ(sys_close(in), 0);
}

// The header check made before anything is unpacked: the whole file is the
// blob, and a sound header leaves the handle where the unpack begins.
TEST_F(BlobStreamTest, ReadHeaderChecksTheFileAndRewinds) {
  Bytes src = noise(BLOB_CHUNK_SIZE + 9, 6);
  const std::string good_path = join("good.blb");
  const int32_t n = pack_to(good_path, src, -1);
  ASSERT_GT(n, 0);
  const Bytes good = read_file(good_path);
  const auto stream_len = static_cast<uint32_t>(good.size() - 8);
  Bytes past = good;
  put_at_u32(past, 4, stream_len + 1);
  Bytes ratio = good;
  // One past the largest unpacked size the ratio allows for this packed size.
  put_at_u32(ratio, 0, stream_len * BLOB_MAX_RATIO + 1);
  struct Case {
    const char* what;
    Bytes bytes;
    bool sound;
  };
  const Case cases[] = {
      {"a whole blob", good, true},
      {"bytes behind the stream", [&] { Bytes b = good; b.push_back(0); return b; }(), true},
      {"empty file", {}, false},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), false},
      {"stream past the file", past, false},
      {"zero unpacked size", stored_blob(0, stream_len, Bytes(good.begin() + 8, good.end())), false},
      {"unpacked size past the ratio", ratio, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(join("h.blb"), c.bytes);
    FileHandle in = vf_open(join("h.blb").c_str(), SYS_READ);
    ASSERT_NE(in, -1);
    // Sentinels that show whether a refused header wrote either output.
    int32_t stored_len = -5;
    int32_t unpacked = -5;
    if (c.sound) {
      ASSERT_EQ(blob_read_header(in, &stored_len, &unpacked), 0);
      // stored_len is the whole file's length, trailing byte included, not the header's packed
      // size plus 8.
      EXPECT_EQ(stored_len, static_cast<int32_t>(c.bytes.size()));
      EXPECT_EQ(unpacked, static_cast<int32_t>(src.size()));
      MemSink sink;
      // Unpacking straight after the header check, on the same handle, must yield the whole
      // source.
      EXPECT_EQ(blob_unpack_stream(in, stored_len, mem_sink, &sink), unpacked);
      EXPECT_EQ(sink.got, src);
    } else {
      EXPECT_EQ(blob_read_header(in, &stored_len, &unpacked), -1);
      EXPECT_EQ(stored_len, -5);
      EXPECT_EQ(unpacked, -5);
    }
    EXPECT_EQ(vf_close(in), 0);
  }
}

TEST_F(BlobStreamTest, PackRefusesBadArgumentsAndASourceThatStops) {
  Bytes src = noise(2 * BLOB_CHUNK_SIZE + 1, 6);
  const auto len = static_cast<int32_t>(src.size());
  FileHandle out = sys_create(join("p.blb").c_str(), 0);
  ASSERT_NE(out, -1);
  MemSource source{&src};
  // Zero and negative lengths, levels 10 and -2, and a null source are all refused before the
  // source is ever asked for bytes, as the call count of 0 shows.
  EXPECT_EQ(blob_pack_stream(out, 0, mem_source, &source, -1), -1);
  EXPECT_EQ(blob_pack_stream(out, -1, mem_source, &source, -1), -1);
  EXPECT_EQ(blob_pack_stream(out, len, mem_source, &source, 10), -1);
  EXPECT_EQ(blob_pack_stream(out, len, mem_source, &source, -2), -1);
  EXPECT_EQ(blob_pack_stream(out, len, nullptr, nullptr, -1), -1);
  EXPECT_EQ(source.calls, 0);
  for (int32_t at : {0, 2}) {
    SCOPED_TRACE(at);
    MemSource stopping{&src};
    stopping.fail_at_call = at;
    // A source that comes back short, at its first call or its third, ends the pack with -1, and
    // no call is made after the short one.
    EXPECT_EQ(blob_pack_stream(out, len, mem_source, &stopping, -1), -1);
    EXPECT_EQ(stopping.calls, at + 1);
  }
  EXPECT_EQ(sys_close(out), 0);
}
