// LZW codec: fixed byte vectors, failure results, crafted streams, limits,
// and large round trips compared against slow reference coders that follow
// the chain, prefix and bit-by-bit descriptions of the format literally.

#include "lzw/lzw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Codes 0 to 8191: 0-255 stand for bytes, 256 is the escape, and 257 up are dictionary entries; 13
// bits is the widest a data code gets.
constexpr int CODES = 8192;

// 32-bit draws (the engine's result type is wider on some hosts).
class Rng {
 public:
  explicit Rng(uint32_t seed) : engine_(seed) {}
  // mt19937 yields 32-bit values, so the cast keeps each draw's value and reruns on every host
  // give the same sequence.
  uint32_t operator()() { return static_cast<uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

// ---- reference coders --------------------------------------------------------

// Output under a limit: once a byte is refused, every later one is too.
struct RefOut {
  Bytes bytes;
  uint32_t limit = 0;
  int32_t result = 0;
  // Setting result to 0 on a refusal makes a run that overflows report 0, while bytes keeps the
  // first limit bytes. Because the size stays at the limit, every later put is refused too.
  void put(uint8_t v) {
    if (bytes.size() >= limit) {
      result = 0;
      return;
    }
    bytes.push_back(v);
    ++result;
  }
};

// 0 means no limit; any other value is capped at the largest int32_t.
uint32_t ref_limit(uint32_t limit) {
  if (limit == 0) return LZW_NO_LIMIT;
  return std::min<uint32_t>(limit, 0x7FFFFFFFu);
}

// Chain-walking compressor: each entry's extensions form a chain through
// child and sibling, in the order they were added.
class RefCompressor {
 public:
  int32_t run(const Bytes& src, uint32_t limit, Bytes& dst) {
    out_.limit = ref_limit(limit);
    // Inputs under 10 bytes are stored uncoded, and this check uses the raw limit. A limit of 20
    // on nine bytes copies all nine; a limit of 4 copies four and returns 0; empty input returns
    // 0.
    if (src.size() < 10) {
      if (limit != 0 && limit < src.size()) {
        dst.assign(src.begin(), src.begin() + limit);
        return 0;
      }
      dst = src;
      return static_cast<int32_t>(src.size());
    }
    for (int c = 0; c < CODES; ++c) {
      child_[c] = -1;
      sibling_[c] = -1;
      byte_[c] = c < 256 ? c : 0;
    }
    // free_[257..8191] lists the entry codes in the order they are handed out; next_pos_ indexes
    // it, and a value above 8191 means no code is left.
    for (int p = 257; p <= CODES; ++p) free_[p] = p;
    next_pos_ = 257;
    full_ = false;
    width_ = 9;
    max_code_ = 511;
    acc_ = 0;
    bit_pos_ = 0;
    // current_ is the code of the longest string matched so far; the first byte always starts it.
    current_ = src[0];
    for (size_t i = 1; i < src.size(); ++i) encode(src[i]);
    put_code(current_);
    // Flushes the partial last byte; its unused high bits stay zero.
    if (bit_pos_ > 0) out_.put(static_cast<uint8_t>(acc_));
    dst = out_.bytes;
    return out_.result;
  }

 private:
  void put_code(int code) {
    // Codes are packed least significant bit first at the current width.
    for (int i = 0; i < width_; ++i) {
      if (code & 1) acc_ |= 1u << bit_pos_;
      code >>= 1;
      if (++bit_pos_ == 8) {
        out_.put(static_cast<uint8_t>(acc_));
        acc_ = 0;
        bit_pos_ = 0;
      }
    }
  }

  void add(int c, int b) {
    // When no code is left nothing is added; the caller's output is unchanged.
    if (next_pos_ > 8191) return;
    int n = free_[next_pos_++];
    child_[n] = -1;
    sibling_[n] = -1;
    byte_[n] = b;
    // New extensions go to the end of the parent's chain, so the chain keeps the order in which
    // they were added.
    if (child_[c] == -1) {
      child_[c] = n;
    } else {
      int e = child_[c];
      while (sibling_[e] != -1) e = sibling_[e];
      sibling_[e] = n;
    }
    // full_ turns on as the last free code is used, so the next encode takes the prune path.
    if (next_pos_ > 8191) full_ = true;
  }

  // Depth first over the tree with an explicit stack of (entry, last kept
  // chain member, chain member under examination).
  void prune_below(int root) {
    struct Frame { int p, kept, e; };
    // Only entries that are leaves when examined are removed. A parent whose children are all
    // removed here is already marked kept, so one prune frees exactly the entries that had no
    // extensions before it. Byte codes are never freed.
    std::vector<Frame> stack{{root, -1, child_[root]}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.e == -1) {
        stack.pop_back();
        continue;
      }
      int e = f.e;
      int next = sibling_[e];
      f.e = next;
      if (child_[e] == -1) {
        // Unlinks the leaf by pointing the previous kept member, or the parent when none is kept
        // yet, past it.
        if (f.kept == -1) child_[f.p] = next; else sibling_[f.kept] = next;
        sibling_[e] = -1;
        freed_[e] = true;
      } else {
        f.kept = e;
        stack.push_back({e, -1, child_[e]});
      }
    }
  }

  void prune() {
    std::fill(std::begin(freed_), std::end(freed_), false);
    for (int c = 0; c < 256; ++c) prune_below(c);
    int pos = 8192;
    // Collecting from 8191 down into the top of free_ leaves the freed codes in ascending order,
    // so the lowest freed code goes out first.
    for (int c = 8191; c >= 257; --c) {
      if (freed_[c]) free_[--pos] = c;
    }
    next_pos_ = pos;
    if (pos < 8192) full_ = false;
  }

  void encode(int b) {
    // full_ is set only inside add, always right before current_ becomes the new byte, so this
    // branch always emits a byte code before the prune escape. The chain is not searched here, so
    // an extension that already exists can be added a second time.
    if (full_) {
      put_code(current_);
      put_code(256);
      put_code(2);
      prune();
      add(current_, b);
      current_ = b;
      return;
    }
    for (int e = child_[current_]; e != -1; e = sibling_[e]) {
      if (byte_[e] == b) {
        current_ = e;
        return;
      }
    }
    put_code(current_);
    add(current_, b);
    current_ = b;
    // The code the next add would use; 8192 when none is left.
    int next = next_pos_ <= 8191 ? free_[next_pos_] : 8192;
    // The width grows once the next code would not fit. 255 adds fill codes 257 to 511, the next
    // is 512, so it widens to 10 bits after 255 data codes; later widenings come after 767, 1791
    // and 3839 data codes, and 13 bits is the last.
    if (next > max_code_ && width_ < 13) {
      put_code(256);
      put_code(1);
      ++width_;
      max_code_ = (1 << width_) - 1;
    }
  }

  int child_[CODES], sibling_[CODES], byte_[CODES];
  int free_[CODES + 1];
  bool freed_[CODES];
  int next_pos_ = 257, width_ = 9, max_code_ = 511, current_ = 0, bit_pos_ = 0;
  uint32_t acc_ = 0;
  bool full_ = false;
  RefOut out_;
};

// Prefix-walking expander that reads bit by bit. Beyond the literal walk it
// fails where a walk or an add would meet a code that is not handed out.
class RefExpander {
 public:
  int32_t run(const Bytes& src, int32_t len, uint32_t limit, Bytes& dst) {
    dst.clear();
    if (len < 0) return 0;
    // A limit of 1 to 9 means the data was stored uncoded, so at most that many stored bytes are
    // copied; limit 0 goes to the coded path as no limit.
    if (limit >= 1 && limit <= 9) {
      size_t n = std::min<size_t>(static_cast<size_t>(len), limit);
      dst.assign(src.begin(), src.begin() + static_cast<ptrdiff_t>(n));
      return static_cast<int32_t>(n);
    }
    out_.limit = ref_limit(limit);
    for (int c = 0; c < CODES; ++c) {
      prefix_[c] = -1;
      // uses_ counts the entries that use a code as their prefix; release frees the codes with
      // none.
      uses_[c] = 0;
      byte_[c] = c < 256 ? c : 0;
    }
    for (int p = 257; p <= CODES; ++p) free_[p] = p;
    next_pos_ = 257;
    width_ = 9;
    src_ = &src;
    in_ = 0;
    in_left_ = len;
    started_ = true;
    int32_t r = expand();
    dst = out_.bytes;
    return r;
  }

 private:
  int get_byte() {
    if (in_left_ <= 0) return -1;
    --in_left_;
    return (*src_)[in_++];
  }

  int64_t get_code() {
    // The first call loads the first byte; if there is none the stream yields no code at all.
    if (started_) {
      int b = get_byte();
      if (b < 0) return -1;
      in_byte_ = b;
      acc_ = static_cast<uint32_t>(b);
      bits_left_ = 8;
      started_ = false;
    }
    int need = width_;
    uint32_t code = 0;
    while (need > 0 && in_byte_ != -1) {
      int k = std::min(need, bits_left_);
      code |= (acc_ & ((1u << k) - 1)) << (width_ - need);
      acc_ >>= k;
      need -= k;
      bits_left_ -= k;
      if (bits_left_ == 0) {
        in_byte_ = get_byte();
        if (in_byte_ != -1) {
          acc_ = static_cast<uint32_t>(in_byte_);
          bits_left_ = 8;
        }
      }
    }
    // -1 when the input ends before a whole code is read, so trailing padding bits are ignored.
    return need == 0 ? static_cast<int64_t>(code) : -1;
  }

  void release() {
    std::vector<int> list;
    // Unassigned codes have no uses either, so a release also frees codes never handed out. Every
    // decision is made before any use count drops, so a parent that loses its last extension here
    // stays.
    for (int c = 257; c <= 8191; ++c) {
      if (uses_[c] == 0) list.push_back(c);
    }
    int pos = 8192;
    next_pos_ = 8192 - static_cast<int>(list.size());
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      int c = *it;
      if (prefix_[c] != -1) --uses_[prefix_[c]];
      prefix_[c] = -1;
      byte_[c] = 0;
      uses_[c] = 0;
      free_[--pos] = c;
    }
  }

  int32_t expand() {
    int64_t code = get_code();
    // The first code must be a byte; an escape or an entry there fails the whole stream.
    if (code < 0 || code > 255) return 0;
    out_.put(static_cast<uint8_t>(code));
    int prev = static_cast<int>(code);
    int lead = prev;
    for (;;) {
      code = get_code();
      // Running out of input after a complete code ends the stream normally, with what was written
      // so far.
      if (code < 0) return out_.result;
      if (code == 256) {
        int64_t sub = get_code();
        if (sub == 1) {
          if (++width_ > 31) return 0;
        } else if (sub == 2) {
          release();
        } else {
          // Any other sub-code fails, including the end of input right after an escape.
          return 0;
        }
        continue;
      }
      if (code > 8191) return 0;
      std::vector<int> stack;
      int c = static_cast<int>(code);
      // An undefined entry is accepted only when it is exactly the next code to be defined; its
      // string is the previous string plus that string's first byte. For example, {65, 257} writes
      // "A" then "AA", three bytes.
      if (c >= 257 && prefix_[c] == -1) {
        if (next_pos_ > 8191 || c != free_[next_pos_]) return 0;
        stack.push_back(lead);
        c = prev;
      }
      while (c >= 257) {
        if (prefix_[c] == -1) return 0;
        // A bound on the walk, so a broken chain cannot run without end.
        if (stack.size() == 8192) return 0;
        stack.push_back(byte_[c]);
        c = prefix_[c];
      }
      lead = byte_[c];
      out_.put(static_cast<uint8_t>(lead));
      while (!stack.empty()) {
        out_.put(static_cast<uint8_t>(stack.back()));
        stack.pop_back();
      }
      if (next_pos_ <= 8191) {
        // Fails when the previous code was freed by a release: it would become the prefix of the
        // entry being defined, possibly itself.
        if (prev >= 257 && prefix_[prev] == -1) return 0;
        int n = free_[next_pos_++];
        prefix_[n] = prev;
        byte_[n] = lead;
        ++uses_[prev];
      }
      prev = static_cast<int>(code);
    }
  }

  int prefix_[CODES], byte_[CODES], uses_[CODES];
  int free_[CODES + 1];
  int next_pos_ = 257, width_ = 9;
  const Bytes* src_ = nullptr;
  size_t in_ = 0;
  int32_t in_left_ = 0;
  bool started_ = true;
  int in_byte_ = -1, bits_left_ = 0;
  uint32_t acc_ = 0;
  RefOut out_;
};

// ---- helpers -----------------------------------------------------------------

// Packs codes least significant bit first, tracking the width through the
// widening escape.
class CodeWriter {
 public:
  CodeWriter& code(uint32_t c) {
    // The code is masked to the current width; the 64-bit accumulator holds any width up to 31
    // bits plus up to 7 pending bits.
    acc_ |= static_cast<uint64_t>(c & ((1ull << width_) - 1)) << bits_;
    bits_ += width_;
    while (bits_ >= 8) {
      bytes_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
    return *this;
  }
  CodeWriter& codes(std::initializer_list<uint32_t> cs) {
    for (uint32_t c : cs) code(c);
    return *this;
  }
  CodeWriter& widen() {
    // The escape pair is written at the old width; only the codes after it are one bit wider.
    code(256).code(1);
    ++width_;
    return *this;
  }
  // A prune escape leaves the width unchanged.
  CodeWriter& prune() { return code(256).code(2); }
  Bytes bytes() const {
    Bytes b = bytes_;
    if (bits_ > 0) b.push_back(static_cast<uint8_t>(acc_));
    return b;
  }

 private:
  Bytes bytes_;
  uint64_t acc_ = 0;
  int bits_ = 0;
  int width_ = 9;
};

// What a well-formed stream says, read back code by code.
struct StreamShape {
  // Each value counts data codes, not escapes, so the expected list is 255, 767, 1791 and 3839.
  std::vector<size_t> widen_after;  // data codes written before each widening
  size_t prunes = 0;
  size_t prunes_after_entry_code = 0;  // prune escapes that follow a code of 257 or more
  int final_width = 9;
  size_t data_codes = 0;
  bool well_formed = true;
};

StreamShape shape_of(const Bytes& s) {
  StreamShape r;
  uint64_t acc = 0;
  int bits = 0;
  size_t i = 0;
  int width = 9;
  auto next = [&](uint32_t& code) {
    // Reads at the width in force, which the widening sub-code raises for every later code.
    while (bits < width) {
      if (i == s.size()) return false;
      acc |= static_cast<uint64_t>(s[i++]) << bits;
      bits += 8;
    }
    code = static_cast<uint32_t>(acc & ((1u << width) - 1));
    acc >>= width;
    bits -= width;
    return true;
  };
  uint32_t code = 0;
  uint32_t last_data = 0;
  while (next(code)) {
    if (code != 256) {
      last_data = code;
      ++r.data_codes;
      continue;
    }
    uint32_t sub = 0;
    if (!next(sub)) {
      r.well_formed = false;
      break;
    }
    if (sub == 1) {
      r.widen_after.push_back(r.data_codes);
      ++width;
    } else if (sub == 2) {
      ++r.prunes;
      // last_data is the last non-escape code, so this counts prune escapes whose previous data
      // code was an entry.
      if (last_data >= 256) ++r.prunes_after_entry_code;
    } else {
      r.well_formed = false;
    }
  }
  r.final_width = width;
  return r;
}

Bytes hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Calls the codec with buffers of exactly the sizes it is allowed to touch,
// so the sanitizer catches any step outside them.
int32_t compress_into(const Bytes& src, uint32_t limit, size_t room, Bytes& dst) {
  // The fill makes bytes the call did not write recognizable, and dst is exactly room bytes long.
  dst.assign(room, 0xEE);
  return lzw_compress(dst.data(), src.data(), static_cast<int32_t>(src.size()), limit);
}

Bytes compress(const Bytes& src) {
  Bytes dst;
  // Room of twice the input plus 64 KiB, so an unlimited compression never runs short.
  int32_t n = compress_into(src, 0, src.size() * 2 + 65536, dst);
  EXPECT_GT(n, 0);
  dst.resize(static_cast<size_t>(std::max(n, 0)));
  return dst;
}

int32_t expand_into(const Bytes& src, uint32_t limit, Bytes& dst) {
  // dst has exactly limit bytes, so any write past the limit goes outside the buffer.
  dst.assign(limit, 0xEE);
  // A private copy of exactly the stored length: reads past it are caught.
  Bytes in(src);
  return lzw_expand(dst.data(), in.data(), static_cast<int32_t>(in.size()), limit);
}

// 64-byte directory records: size, offset, reserved word, 12 reserved bytes,
// then a 40-byte name padded with NULs.
Bytes directory_records(size_t count, uint32_t seed) {
  static const char* const folders[] = {"data\\maps\\", "data\\sprites\\npc\\", "sound\\sfx\\",
                                        "data\\scripts\\", "ui\\fonts\\", ""};
  static const char* const stems[] = {"town", "cave", "forest", "hero", "guard", "swing",
                                      "door", "menu", "quest", "boss"};
  static const char* const exts[] = {".map", ".spr", ".wav", ".txt", ".fnt", ".pal"};
  Rng rng(seed);
  Bytes out;
  // Offsets start at 24 and each record's size is added, so the offsets are cumulative; sizes
  // range from 100 to 200099.
  uint32_t offset = 24;
  for (size_t i = 0; i < count; ++i) {
    uint32_t size = 100 + rng() % 200000;
    Bytes rec(64, 0);
    for (int k = 0; k < 4; ++k) {
      rec[static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (8 * k));
      rec[static_cast<size_t>(4 + k)] = static_cast<uint8_t>(offset >> (8 * k));
    }
    offset += size;
    std::string name = "#:\\";
    name += folders[rng() % 6];
    name += stems[rng() % 10];
    unsigned num = rng() % 100;
    name += static_cast<char>('0' + num / 10);
    name += static_cast<char>('0' + num % 10);
    name += exts[rng() % 6];
    // At most 39 name bytes are copied, so the last byte of every 64-byte record stays NUL.
    std::memcpy(rec.data() + 24, name.data(), std::min<size_t>(name.size(), 39));
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

Bytes random_bytes(size_t n, uint32_t seed, int alphabet) {
  Rng rng(seed);
  Bytes b(n);
  // Values fall in 0 to alphabet - 1; a small alphabet gives highly repetitive data.
  for (auto& x : b) x = static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet));
  return b;
}

// Words from a small vocabulary: text-like data with long repeats.
Bytes wordy_text(size_t n, uint32_t seed) {
  static const char* const words[] = {"the ", "archive ", "directory ", "record ", "name ",
                                      "offset ", "of ", "a ", "packed ", "file\n", "size ", "zero "};
  Rng rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 12];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  // The last word is cut so the result is exactly n bytes.
  b.resize(n);
  return b;
}

// ---- fixed vectors -------------------------------------------------------------

Bytes zeros_4096_stream() {
  CodeWriter w;
  w.code(0);
  // Every code 257 to 345 is the one being defined, so each string is one byte longer: 1 + (2 + …
  // + 90) + 1 = 4096 zeros. Ninety-one 9-bit codes take 819 bits, 102 full bytes and 3 bits, hence
  // 103 bytes.
  for (uint32_t c = 257; c <= 345; ++c) w.code(c);
  w.code(0);
  return w.bytes();
}

TEST(LzwTest, FixedVectors) {
  const Bytes abab = hex({0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0x42});
  const Bytes abab_z = hex({0x41, 0x84, 0x04, 0x1c, 0x28, 0x50, 0x08});
  const Bytes ten_a(10, 0x41);
  const Bytes ten_a_z = hex({0x41, 0x02, 0x0a, 0x1c, 0x08});
  const Bytes nine = hex({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const Bytes zeros(4096, 0);
  const Bytes zeros_z = zeros_4096_stream();
  const Bytes first3(abab_z.begin(), abab_z.begin() + 3);
  const Bytes first5(abab_z.begin(), abab_z.begin() + 5);

  struct Case {
    const char* what;
    bool expand;
    Bytes in;
    uint32_t limit;
    // Bytes past the expected output up to room must still hold 0xEE after the call.
    size_t room;  // dst bytes the call may touch
    int32_t result;
    Bytes written;  // dst after the call, up to room
  };
  const Case cases[] = {
      {"abab compresses to 7 bytes", false, abab, 0, 32, 7, abab_z},
      {"abab with limit 7", false, abab, 7, 7, 7, abab_z},
      {"abab with limit 6 is cut", false, abab, 6, 6, 0, Bytes(abab_z.begin(), abab_z.begin() + 6)},
      {"ten A use codes being defined", false, ten_a, 0, 32, 5, ten_a_z},
      {"4096 zeros give 103 bytes", false, zeros, 4096, 4096, 103, zeros_z},
      {"nine bytes are stored uncoded", false, nine, 0, 9, 9, nine},
      {"nine bytes ignore a larger limit", false, nine, 20, 9, 9, nine},
      {"nine bytes under limit 4 are cut", false, nine, 4, 4, 0, Bytes(nine.begin(), nine.begin() + 4)},
      {"empty input writes nothing", false, {}, 0, 0, 0, {}},
      {"abab expands", true, abab_z, 10, 10, 10, abab},
      {"abab limit 9 copies 7 stored bytes", true, abab_z, 9, 9, 7, abab_z},
      {"abab limit 5 copies 5 stored bytes", true, abab_z, 5, 5, 5, first5},
      {"ten A expand", true, ten_a_z, 10, 10, 10, ten_a},
      {"ten A with room to spare", true, ten_a_z, 64, 10, 10, ten_a},
      {"ten A limit 9 copies the 5 stored bytes", true, ten_a_z, 9, 9, 5, ten_a_z},
      {"incomplete third code ends the stream", true, first3, 10, 10, 2, hex({0x41, 0x42})},
      {"4096 zeros expand", true, zeros_z, 4096, 4096, 4096, zeros},
      {"4096 zeros limit 4095 is cut", true, zeros_z, 4095, 4095, 0, Bytes(4095, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes dst(c.room, 0xEE);
    Bytes in = c.in;
    int32_t r = c.expand ? lzw_expand(dst.data(), in.data(), static_cast<int32_t>(in.size()), c.limit)
                         : lzw_compress(dst.data(), in.data(), static_cast<int32_t>(in.size()), c.limit);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<ptrdiff_t>(c.written.size())), c.written);
    // The codec may touch only what it writes; every other byte of room keeps its fill.
    for (size_t i = c.written.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "byte " << i;
  }
  EXPECT_EQ(zeros_z.size(), 103u);
  EXPECT_EQ(zeros_z.back() >> 3, 0) << "the last byte holds 3 bits";
}

TEST(LzwTest, LimitZeroStandsForTwoBillion) {
  const Bytes abab_z = hex({0x41, 0x84, 0x04, 0x1c, 0x28, 0x50, 0x08});
  Bytes dst(10, 0);
  Bytes in = abab_z;
  // With limit 0 the ten bytes come out in full: 0 stands for no limit, not for an empty output.
  EXPECT_EQ(lzw_expand(dst.data(), in.data(), 7, 0), 10);
  EXPECT_EQ(dst, hex({0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0x42}));
}

TEST(LzwTest, NegativeLengthGivesZero) {
  uint8_t src[16] = {0x41, 0x84, 0x04, 0x1c, 0x28, 0x50, 0x08};
  uint8_t dst[16] = {};
  EXPECT_EQ(lzw_compress(dst, src, -1, 0), 0);
  EXPECT_EQ(lzw_compress(dst, src, INT32_MIN, 16), 0);
  EXPECT_EQ(lzw_expand(dst, src, -1, 0), 0);
  EXPECT_EQ(lzw_expand(dst, src, -7, 5), 0);
  // None of the negative lengths may write a byte.
  for (uint8_t b : dst) EXPECT_EQ(b, 0);
}

// ---- failures and crafted streams --------------------------------------------

TEST(LzwTest, MalformedStreamsExpandToZero) {
  // Starts with byte 65 and then widens the given number of times; 22 widenings reach 31 bits and
  // 23 reach 32.
  auto widened = [](int times) {
    CodeWriter w;
    w.code(65);
    for (int i = 0; i < times; ++i) w.widen();
    return w;
  };
  struct Case {
    const char* what;
    Bytes stream;
    int32_t result;
  };
  const Case cases[] = {
      {"no input", {}, 0},
      {"fewer than 9 bits", hex({0x41}), 0},
      {"escape then 3 as first code", CodeWriter().codes({256, 3}).bytes(), 0},
      {"escape then 3", CodeWriter().codes({65, 256, 3}).bytes(), 0},
      {"stream ends after an escape", CodeWriter().codes({65, 66, 256}).bytes(), 0},
      {"escape as first code", CodeWriter().codes({256, 1, 65}).bytes(), 0},
      {"first code is an entry", CodeWriter().codes({300, 65}).bytes(), 0},
      {"code not handed out", CodeWriter().codes({65, 258}).bytes(), 0},
      {"code being defined", CodeWriter().codes({65, 257}).bytes(), 3},
      {"code above 8191", widened(5).code(8192).bytes(), 0},
      {"widest code still read", widened(22).code(66).bytes(), 2},
      {"widening past 31 bits", widened(23).code(66).bytes(), 0},
      {"prune frees the previous entry, stream ends", CodeWriter().codes({65, 66, 257}).prune().bytes(), 4},
      // 257 is freed with the prune and would become its own prefix.
      {"prune frees the previous entry, stream goes on",
       CodeWriter().codes({65, 66, 257}).prune().code(65).bytes(), 0},
      {"freed previous entry as the code being defined",
       CodeWriter().codes({65, 66, 257}).prune().code(257).bytes(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    // Each stream is checked against both the codec and the reference expander under a limit of
    // 100.
    EXPECT_EQ(expand_into(c.stream, 100, out), c.result);
    Bytes ref_out;
    EXPECT_EQ(RefExpander().run(c.stream, static_cast<int32_t>(c.stream.size()), 100, ref_out), c.result);
  }
}

// A prune when the dictionary is not full (only damaged streams do that)
// frees the unused codes too; the freed codes go out again lowest first.
TEST(LzwTest, PruneOfPartlyFilledDictionaryHandsOutLowestFirst) {
  // 257 "AB", 258 "BA", 259 "ABC". The prune frees 258 and 259 (nothing
  // extends them) and keeps 257, whose only extension goes with it. Then 257
  // adds 258 = "CA", which the last code uses.
  Bytes s = CodeWriter().codes({65, 66, 257, 67}).prune().codes({257, 258}).bytes();
  // Nine bytes: A, B, AB, C, then "ABC" and "CA" after the prune.
  Bytes out;
  ASSERT_EQ(expand_into(s, 100, out), 9);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 9), "ABABCABCA");
}

// ---- round trips of large inputs ----------------------------------------------

struct Large {
  const char* what;
  Bytes data;
};

std::vector<Large> large_inputs() {
  std::vector<Large> v;
  // 24576 records of 64 bytes each.
  v.push_back({"directory records", directory_records(24576, 7)});  // 1.5 MiB
  v.push_back({"wordy text", wordy_text(1 << 20, 11)});
  v.push_back({"uniform random bytes", random_bytes(1 << 20, 3, 256)});
  v.push_back({"sixteen symbols", random_bytes(1 << 20, 5, 16)});
  return v;
}

void check_round_trip(const Bytes& data, size_t min_prunes) {
  Bytes stream = compress(data);
  ASSERT_FALSE(stream.empty());

  Bytes ref_stream;
  int32_t ref_n = RefCompressor().run(data, 0, ref_stream);
  // The reference returns the whole stream length, since the unlimited run never hits a limit.
  ASSERT_EQ(ref_n, static_cast<int32_t>(ref_stream.size()));
  ASSERT_TRUE(stream == ref_stream) << "stream differs from the reference coder";

  StreamShape shape = shape_of(stream);
  EXPECT_TRUE(shape.well_formed);
  EXPECT_EQ(shape.widen_after, (std::vector<size_t>{255, 767, 1791, 3839}));
  EXPECT_EQ(shape.final_width, 13);
  // The prune counts are lower bounds; 10 for these inputs and 20 for the zero run.
  EXPECT_GE(shape.prunes, min_prunes);
  EXPECT_EQ(shape.prunes_after_entry_code, 0u) << "every prune escape follows a byte code";

  Bytes again = compress(data);
  EXPECT_TRUE(again == stream) << "a second call gives another stream";

  Bytes out;
  // The limit equals the data size, so dst has no spare byte.
  ASSERT_EQ(expand_into(stream, static_cast<uint32_t>(data.size()), out), static_cast<int32_t>(data.size()));
  EXPECT_TRUE(out == data);
  Bytes ref_out;
  ASSERT_EQ(RefExpander().run(stream, static_cast<int32_t>(stream.size()), 0, ref_out),
            static_cast<int32_t>(data.size()));
  EXPECT_TRUE(ref_out == data);
}

TEST(LzwTest, LargeInputsRoundTripAndMatchReference) {
  for (const Large& l : large_inputs()) {
    SCOPED_TRACE(l.what);
    check_round_trip(l.data, 10);
  }
}

// Zeros build one chain as deep as the dictionary (strings up to 7936 bytes);
// once it is full every byte prunes a single leaf and re-adds an extension
// that already exists, so the chain holds one byte twice.
TEST(LzwTest, DeepestChainRoundTrips) {
  // 1 + 2 + … + 7935 zeros: with each new entry one byte longer than the last, this is about what
  // it takes to hand out all 7935 entry codes. The 1 every seventh byte past fill + 1000 then
  // forces new strings in the full dictionary.
  const size_t fill = 7935u * 7936u / 2;
  Bytes data(fill + 3000, 0);
  for (size_t i = fill + 1000; i < data.size(); i += 7) data[i] = 1;
  check_round_trip(data, 20);
}

TEST(LzwTest, CompressorMatchesReferenceOnManyInputs) {
  Rng rng(2024);
  for (int round = 0; round < 300; ++round) {
    // Sizes from 10 to 609 bytes for the first 200 rounds and up to 60009 after, so every input
    // takes the coded path.
    size_t n = 10 + rng() % (round < 200 ? 600 : 60000);
    Bytes data;
    switch (round % 4) {
      case 0: data = random_bytes(n, rng(), 256); break;
      case 1: data = random_bytes(n, rng(), 2 + static_cast<int>(rng() % 6)); break;
      case 2: data = wordy_text(n, rng()); break;
      // directory_records makes n / 64 + 1 records, so this input's size differs from n.
      default: data = directory_records(n / 64 + 1, rng()); break;
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " size " << data.size());
    Bytes ref;
    int32_t ref_n = RefCompressor().run(data, 0, ref);
    // Every third round draws a limit from 0 to the stream length + 1, covering cuts, exact fits
    // and, for 0, no limit.
    uint32_t limit = (round % 3 == 0) ? static_cast<uint32_t>(rng() % (ref.size() + 2)) : 0;
    if (limit != 0) ref_n = RefCompressor().run(data, limit, ref);
    Bytes dst;
    // With a limit the room equals the limit; without one it is generous.
    size_t room = limit != 0 ? limit : data.size() * 5 + 64;
    int32_t got = compress_into(data, limit, room, dst);
    ASSERT_EQ(got, ref_n);
    ASSERT_TRUE(Bytes(dst.begin(), dst.begin() + static_cast<ptrdiff_t>(ref.size())) == ref);
  }
}

// ---- limits --------------------------------------------------------------------

TEST(LzwTest, LimitsCutExactlyAtTheLimit) {
  const Bytes data = directory_records(2048, 99);
  const Bytes stream = compress(data);
  const uint32_t slen = static_cast<uint32_t>(stream.size());
  const uint32_t dlen = static_cast<uint32_t>(data.size());

  // A limit equal to the stream length fits exactly; one more changes nothing.
  for (uint32_t limit : {slen, slen + 1}) {
    Bytes dst;
    EXPECT_EQ(compress_into(data, limit, limit, dst), static_cast<int32_t>(slen));
  }
  for (uint32_t limit : {10u, slen / 2, slen - 1}) {
    SCOPED_TRACE(limit);
    Bytes dst;
    EXPECT_EQ(compress_into(data, limit, limit, dst), 0);
    // A cut call returns 0 but has written the first limit bytes of the stream.
    EXPECT_TRUE(dst == Bytes(stream.begin(), stream.begin() + limit));
  }

  Bytes out;
  EXPECT_EQ(expand_into(stream, dlen, out), static_cast<int32_t>(dlen));
  // Cuts inside long strings, inside single bytes, and one byte short.
  Rng rng(1);
  // 10 is the smallest limit that takes the coded path; below it, limits copy stored bytes.
  std::vector<uint32_t> cuts{10, 11, 64, dlen - 1};
  for (int i = 0; i < 40; ++i) cuts.push_back(10 + rng() % (dlen - 10));
  for (uint32_t limit : cuts) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(expand_into(stream, limit, out), 0);
    ASSERT_TRUE(out == Bytes(data.begin(), data.begin() + limit));
  }
}

// ---- state between calls --------------------------------------------------------

TEST(LzwTest, EachCallStartsFromAFreshState) {
  const Bytes data = wordy_text(200000, 4);
  const Bytes stream = compress(data);

  // A failure midway leaves the shared state half used.
  Bytes damaged(stream.begin(), stream.begin() + 5000);
  // Two 0xFF bytes after a cut give codes that fail partway, once earlier codes have already built
  // dictionary entries.
  damaged.push_back(0xFF);
  damaged.push_back(0xFF);
  Bytes out;
  (void)expand_into(damaged, 1000, out);
  // A compression cut at 3000 bytes also stops midway through its work.
  Bytes cut;
  (void)compress_into(random_bytes(50000, 8, 256), 3000, 3000, cut);

  // Both calls must give exactly the results of a run with nothing before it.
  EXPECT_TRUE(compress(data) == stream);
  EXPECT_EQ(expand_into(stream, static_cast<uint32_t>(data.size()), out), static_cast<int32_t>(data.size()));
  EXPECT_TRUE(out == data);
}

// ---- damaged streams against the reference ----------------------------------------

TEST(LzwTest, DamagedStreamsMatchReferenceExpander) {
  std::vector<Bytes> streams;
  streams.push_back(compress(directory_records(300, 1)));
  streams.push_back(compress(wordy_text(60000, 2)));
  streams.push_back(compress(random_bytes(40000, 3, 4)));
  Rng rng(77);
  for (int round = 0; round < 600; ++round) {
    // Each round damages a fresh copy of one of the three streams, in turn.
    Bytes s = streams[static_cast<size_t>(round) % streams.size()];
    switch (round % 4) {
      case 0:  // flipped bits
        for (int k = 0; k < 1 + round % 5; ++k) s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // cut short
        s.resize(rng() % s.size());
        break;
      case 2:  // a run of random bytes spliced in
        for (size_t i = rng() % s.size(), k = 0; k < 8 && i < s.size(); ++i, ++k) s[i] = static_cast<uint8_t>(rng());
        break;
      default:  // random bytes throughout
        s = random_bytes(1 + rng() % 3000, rng(), 256);
        break;
    }
    // Every fifth round takes a limit from 10 to 5009; other rounds use 400000, more than any of
    // these streams expands to.
    uint32_t limit = (round % 5 == 0) ? 10 + rng() % 5000 : 400000;
    SCOPED_TRACE(testing::Message() << "round " << round << " limit " << limit);
    Bytes out;
    int32_t got = expand_into(s, limit, out);
    Bytes ref_out;
    int32_t want = RefExpander().run(s, static_cast<int32_t>(s.size()), limit, ref_out);
    ASSERT_EQ(got, want);
    // Only the bytes each expander reports are compared; on failure both report 0.
    ASSERT_TRUE(Bytes(out.begin(), out.begin() + got) == Bytes(ref_out.begin(), ref_out.begin() + want));
  }
}

}  // namespace
