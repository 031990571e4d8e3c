// kit/sig.h: hashes and RSA-3072 signatures through the platform's crypto.
// The same file runs natively (OpenSSL) and under Wine (CryptoAPI); keys and
// signatures made by the openssl tool at build time are the common ground.
#include "kit/sig.h"

#include "kit/sys.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

std::string fixture(const char* name) {
  return built_program(SIG_FIXTURE_DIR) +
#ifdef _WIN32
         "\\" +
#else
         "/" +
#endif
         name;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string hex_of(const uint8_t digest[SIG_SHA256_SIZE]) {
  char hex[2 * SIG_SHA256_SIZE + 1];
  sig_hex(digest, hex);
  return hex;
}

int32_t verify(const Bytes& data, const Bytes& signature, const std::string& pem) {
  return sig_verify(data.data(), static_cast<int32_t>(data.size()), signature.data(),
                    static_cast<int32_t>(signature.size()), pem.data(), static_cast<int32_t>(pem.size()));
}

using SigTest = KitFixture;

TEST_F(SigTest, Sha256MatchesKnownDigests) {
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    uint8_t digest[SIG_SHA256_SIZE];
    ASSERT_EQ(sig_sha256(c.data.data(), static_cast<int32_t>(c.data.size()), digest), 0);
    EXPECT_EQ(hex_of(digest), c.hex);
    // The file is read in pieces: the same digest, with progress up to the end.
    write_file(join("f.bin"), c.data);
    struct Seen {
      int64_t done = -1, total = -2;
      int calls = 0;
    } seen;
    auto note = [](void* ctx, int64_t done, int64_t total) -> int32_t {
      auto* s = static_cast<Seen*>(ctx);
      s->done = done;
      s->total = total;
      ++s->calls;
      return 0;
    };
    uint8_t file_digest[SIG_SHA256_SIZE];
    ASSERT_EQ(sig_sha256_file(join("f.bin").c_str(), file_digest, note, &seen), 0);
    EXPECT_EQ(hex_of(file_digest), c.hex);
    if (!c.data.empty()) {
      EXPECT_EQ(seen.done, static_cast<int64_t>(c.data.size()));
      EXPECT_EQ(seen.total, static_cast<int64_t>(c.data.size()));
    }
  }
}

TEST_F(SigTest, FileHashStopsOnRequestAndFailsOnMissingFile) {
  write_file(join("f.bin"), std::string(300000, 'x'));
  uint8_t digest[SIG_SHA256_SIZE];
  auto stop = [](void*, int64_t, int64_t) -> int32_t { return 1; };
  EXPECT_EQ(sig_sha256_file(join("f.bin").c_str(), digest, stop, nullptr), -2);
  EXPECT_EQ(sig_sha256_file(join("none.bin").c_str(), digest, nullptr, nullptr), -1);
}

TEST(SigHexTest, HexRoundTripsAndRefusesWhatIsNotADigest) {
  uint8_t digest[SIG_SHA256_SIZE];
  for (int32_t i = 0; i < SIG_SHA256_SIZE; ++i) digest[i] = static_cast<uint8_t>(i * 9 + 250);
  const std::string hex = hex_of(digest);
  ASSERT_EQ(hex.size(), 64u);
  uint8_t back[SIG_SHA256_SIZE];
  ASSERT_EQ(sig_unhex(hex.c_str(), back), 0);
  EXPECT_EQ(std::memcmp(back, digest, SIG_SHA256_SIZE), 0);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(sig_unhex(upper.c_str(), back), 0);
  EXPECT_EQ(std::memcmp(back, digest, SIG_SHA256_SIZE), 0);

  const std::string bad[] = {"", hex.substr(0, 63), hex + "0", hex.substr(0, 63) + "g",
                             " " + hex.substr(1), hex.substr(0, 32) + std::string(1, '\0') + hex.substr(33)};
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    uint8_t untouched[SIG_SHA256_SIZE];
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(sig_unhex(b.c_str(), untouched), -1);
    EXPECT_EQ(untouched[0], 0x5A);
  }
}

TEST(SigVerifyTest, AcceptsTheToolsSignatureAndNothingElse) {
  const Bytes message = read_file(fixture("message.bin"));
  const Bytes signature = read_file(fixture("message.sig"));
  const std::string pub = text_of(read_file(fixture("rsa3072.pub")));
  ASSERT_FALSE(message.empty());
  ASSERT_EQ(signature.size(), static_cast<size_t>(SIG_SIGNATURE_SIZE));
  EXPECT_EQ(verify(message, signature, pub), 1);

  Bytes flipped_data = message;
  flipped_data[5] ^= 1;
  Bytes flipped_first = signature;
  flipped_first[0] ^= 0x80;
  Bytes flipped_last = signature;
  flipped_last[SIG_SIGNATURE_SIZE - 1] ^= 1;
  Bytes reversed(signature.rbegin(), signature.rend());
  Bytes longer = signature;
  longer.push_back(0);
  Bytes shorter(signature.begin() + 1, signature.end());
  const Bytes other_sig = read_file(fixture("rsa2048.sig"));
  struct Case {
    const char* what;
    const Bytes& data;
    const Bytes& sig;
    std::string pem;
  } cases[] = {
      {"changed data", flipped_data, signature, pub},
      {"changed first byte", message, flipped_first, pub},
      {"changed last byte", message, flipped_last, pub},
      {"bytes in the other order", message, reversed, pub},
      {"one byte longer", message, longer, pub},
      {"one byte shorter", message, shorter, pub},
      {"RSA-2048 key and its own signature", message, other_sig, text_of(read_file(fixture("rsa2048.pub")))},
      {"P-256 key", message, signature, text_of(read_file(fixture("p256.pub")))},
      {"private key as the public one", message, signature, text_of(read_file(fixture("rsa3072.key")))},
      {"garbage", message, signature, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"cut key", message, signature, pub.substr(0, pub.size() / 2)},
      {"empty key", message, signature, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify(c.data, c.sig, c.pem), 0);
  }
}

#ifdef _WIN32
TEST_F(SigTest, WindowsBuildOnlyVerifies) {
  EXPECT_EQ(sig_can_sign(), 0);
  uint8_t signature[SIG_SIGNATURE_SIZE];
  EXPECT_EQ(sig_keygen(join("k.key").c_str(), join("k.pub").c_str(), nullptr), -1);
  EXPECT_EQ(sig_sign(fixture("rsa3072.key").c_str(), nullptr, "x", 1, signature), -1);
  EXPECT_FALSE(file_exists(join("k.key")));
}
#else
std::string host(std::string path) {
  for (char& c : path) c = c == '\\' ? '/' : c;
  return path;
}

struct KeyPair {
  std::string key, pub;
};

class SigSignTest : public KitFixture {
 protected:
  KeyPair make(const char* name, const char* passphrase) {
    KeyPair k{join(std::string(name) + ".key"), join(std::string(name) + ".pub")};
    EXPECT_EQ(sig_keygen(k.key.c_str(), k.pub.c_str(), passphrase), 0);
    return k;
  }
};

TEST_F(SigSignTest, KeygenSignVerifyRoundTripAndTheToolAgrees) {
  ASSERT_EQ(sig_can_sign(), 1);
  const KeyPair k = make("maker", nullptr);
  const std::string data = "feed bytes\n";
  uint8_t signature[SIG_SIGNATURE_SIZE];
  ASSERT_EQ(sig_sign(k.key.c_str(), nullptr, data.data(), static_cast<int32_t>(data.size()), signature), 0);
  const std::string pub = text_of(read_file(k.pub));
  EXPECT_NE(pub.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  const Bytes sig(signature, signature + SIG_SIGNATURE_SIZE);
  EXPECT_EQ(verify(Bytes(data.begin(), data.end()), sig, pub), 1);
  EXPECT_EQ(text_of(read_file(k.key)).find("-----BEGIN PRIVATE KEY-----"), 0u);

  // The openssl tool verifies the same signature with the same key file.
  write_file(join("data.bin"), data);
  write_file(join("data.sig"), sig);
  const RunResult r = run_program({"openssl", "dgst", "-sha256", "-verify", host(k.pub),
                                   "-signature", host(join("data.sig")), host(join("data.bin"))},
                                  join("err.txt"));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(SigSignTest, KeyFileIsPrivateAndNeverOverwritten) {
  const KeyPair k = make("maker", nullptr);
  struct stat st;
  const std::string key_file = host(k.key);
  ASSERT_EQ(stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sig_key_private(k.key.c_str()), 0);

  const Bytes before = read_file(k.key);
  EXPECT_EQ(sig_keygen(k.key.c_str(), join("other.pub").c_str(), nullptr), -1);
  EXPECT_EQ(sig_keygen(join("other.key").c_str(), k.pub.c_str(), nullptr), -1);
  EXPECT_EQ(read_file(k.key), before);
  EXPECT_FALSE(file_exists(join("other.key")));
  EXPECT_FALSE(file_exists(join("other.pub")));

  for (mode_t mode : {0640, 0604, 0644}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key_file.c_str(), mode), 0);
    EXPECT_EQ(sig_key_private(k.key.c_str()), -1);
  }
  EXPECT_EQ(sig_key_private(join("missing.key").c_str()), -1);
}

TEST_F(SigSignTest, EncryptedKeyNeedsItsPassphrase) {
  const KeyPair k = make("maker", "correct horse");
  EXPECT_NE(text_of(read_file(k.key)).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  uint8_t signature[SIG_SIGNATURE_SIZE];
  EXPECT_EQ(sig_sign(k.key.c_str(), nullptr, "x", 1, signature), -1);
  EXPECT_EQ(sig_sign(k.key.c_str(), "", "x", 1, signature), -1);
  EXPECT_EQ(sig_sign(k.key.c_str(), "wrong horse", "x", 1, signature), -1);
  ASSERT_EQ(sig_sign(k.key.c_str(), "correct horse", "x", 1, signature), 0);
  EXPECT_EQ(verify(Bytes{'x'}, Bytes(signature, signature + SIG_SIGNATURE_SIZE),
                   text_of(read_file(k.pub))),
            1);
}

TEST_F(SigSignTest, SignRefusesKeysOfOtherKinds) {
  uint8_t signature[SIG_SIGNATURE_SIZE];
  // The tool's RSA-3072 key signs as the tool does.
  ASSERT_EQ(sig_sign(fixture("rsa3072.key").c_str(), nullptr, "x", 1, signature), 0);
  write_file(join("garbage.key"), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  write_file(join("big.key"), std::string(SIG_KEY_FILE_MAX + 1, 'A'));
  for (const std::string& path : {fixture("rsa2048.key"), fixture("p256.key"), fixture("rsa3072.pub"),
                                  join("garbage.key"), join("big.key"), join("none.key")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sig_sign(path.c_str(), nullptr, "x", 1, signature), -1);
  }
}
#endif

}  // namespace
