// kit/sig.h natively, through OpenSSL's libcrypto: SHA-256, RSA-3072
// PKCS#1 v1.5 signatures, key pairs in PEM. Key files are written with POSIX
// calls so their mode is set before any byte lands in them.
#include "kit/sig.h"
#include "kit/sig_internal.h"

#include "kit/scope.h"
#include "kit/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Paths reach the kit in Windows form; the system wants '/'.
bool host_path(const char* path, char* dst) {
  // Refuses an empty path and any path of SYS_MAX_PATH bytes or more, so dst gets at most 259
  // characters plus the NUL. The loop runs through i == n to copy the NUL too; "keys\a.pem"
  // becomes "keys/a.pem".
  const size_t n = std::strlen(path);
  if (n == 0 || n >= static_cast<size_t>(SYS_MAX_PATH)) return false;
  for (size_t i = 0; i <= n; ++i) dst[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

// Only an RSA key of exactly SIG_KEY_BITS passes. Verify turns any other key into 0 and sign turns
// it into -1.
bool rsa_of_our_size(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) == SIG_KEY_BITS;
}

// Hands the passphrase to the PEM reader and writer; never prompts.
int give_passphrase(char* buf, int size, int, void* user) {
  // Returns -1 for a null or empty passphrase, so an encrypted key fails to load instead of the
  // library prompting. Returns -1 too for one longer than size, rather than cutting it short. No
  // NUL is copied: the reader uses the returned length.
  const char* pass = static_cast<const char*>(user);
  if (!pass || !pass[0]) return -1;
  const size_t n = std::strlen(pass);
  if (n > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass, n);
  return static_cast<int>(n);
}

bool write_all(int fd, const char* data, size_t len) {
  // write may store fewer bytes than asked, so the loop advances by what it stored. EINTR retries;
  // 0 or any other error fails.
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The bytes of bio into a new file beside final_path that becomes final_path
// only when whole and durable; link() refuses an existing name, so a key is
// never overwritten, not even by a race. 0 or -1 with nothing left.
int32_t publish_bio(BIO* bio, const char* final_path, mode_t mode) {
  char* data = nullptr;
  // The pointer is into the BIO's own buffer, valid while the BIO lives. An empty BIO publishes
  // nothing.
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || !data) return -1;
  char temp[SYS_MAX_PATH + 16];
  // final_path is under SYS_MAX_PATH, so the seven extra bytes fit. A truncated name is still
  // refused, since mkstemp needs the trailing X's.
  const int n = std::snprintf(temp, sizeof temp, "%s.XXXXXX", final_path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof temp) return -1;
  const int fd = mkstemp(temp);  // mode 0600 from the start
  if (fd < 0) return -1;
  // Unlinking the temporary name on every return is right both ways: after link the bytes live on
  // under final_path, and after a failure nothing is left.
  auto drop = on_scope_exit([&] { (void)unlink(temp); });
  // The mode is set before any byte is written, and fsync runs before link, so final_path never
  // names partial bytes. A failed step skips the rest, but the descriptor is still closed.
  const bool ok = fchmod(fd, mode) == 0 && write_all(fd, data, static_cast<size_t>(len)) &&
                  fsync(fd) == 0;
  if (close(fd) != 0 || !ok) return -1;
  // link fails when final_path exists, so an existing key is never replaced.
  if (link(temp, final_path) != 0) return -1;
  return 0;
}

// The folder is taken from the last '/': "keys/a.pem" gives "keys", "/a.pem" gives "/", "a.pem"
// gives ".". path comes from host_path, so it fits dir.
void sync_folder_of(const char* path) {
  char dir[SYS_MAX_PATH];
  std::memcpy(dir, path, std::strlen(path) + 1);
  char* slash = std::strrchr(dir, '/');
  if (!slash) {
    std::strcpy(dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);  // best effort: the key files themselves are already durable
  (void)close(fd);
}

// The whole key file (at most SIG_KEY_FILE_MAX bytes) into buf; its length,
// or -1.
int32_t read_key_file(const char* path, char* buf) {
  const FileHandle h = sys_open(path, SYS_READ);
  if (h < 0) return -1;
  auto close_h = on_scope_exit([&] { (void)sys_close(h); });
  // Checking the size before reading keeps the read within a buffer of SIG_KEY_FILE_MAX bytes. An
  // empty file or a short read gives -1.
  const int32_t size = sys_size(h);
  if (size <= 0 || size > SIG_KEY_FILE_MAX) return -1;
  if (sys_read(h, buf, size) != size) return -1;
  return size;
}

}  // namespace

// ---- hashing ---------------------------------------------------------------

struct SigDigest {
  // Holds the running hash between sig_digest_add calls until sig_digest_end.
  EVP_MD_CTX* ctx;
};

SigDigest* sig_digest_begin() {
  auto* d = static_cast<SigDigest*>(sys_alloc(sizeof(SigDigest)));
  if (!d) return nullptr;
  // ctx is set before any failure path, so sig_digest_free never reads an unset field.
  d->ctx = EVP_MD_CTX_new();
  if (!d->ctx || EVP_DigestInit_ex(d->ctx, EVP_sha256(), nullptr) != 1) {
    sig_digest_free(d);
    return nullptr;
  }
  return d;
}

bool sig_digest_add(SigDigest* d, const void* data, int32_t len) {
  return len >= 0 && EVP_DigestUpdate(d->ctx, data, static_cast<size_t>(len)) == 1;
}

bool sig_digest_end(SigDigest* d, uint8_t digest[SIG_SHA256_SIZE]) {
  unsigned int out = 0;
  // A digest whose length is not SIG_SHA256_SIZE counts as a failure.
  return EVP_DigestFinal_ex(d->ctx, digest, &out) == 1 && out == SIG_SHA256_SIZE;
}

void sig_digest_free(SigDigest* d) {
  if (!d) return;
  EVP_MD_CTX_free(d->ctx);
  sys_free(d);
}

// ---- verifying -----------------------------------------------------------------

int32_t sig_backend_verify(const void* data, int32_t len, const uint8_t* signature,
                           const char* public_pem, int32_t public_pem_len) {
  // Runs on every return, so no OpenSSL error stays queued for this thread's later calls.
  auto clear_errors = on_scope_exit([] { ERR_clear_error(); });
  BIO* bio = BIO_new_mem_buf(public_pem, public_pem_len);
  if (!bio) return -1;
  auto free_bio = on_scope_exit([&] { BIO_free(bio); });
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  // A key that cannot be read or has the wrong type refuses the signature (0). A failure to
  // allocate or set up gives -1.
  if (!key) return 0;
  auto free_key = on_scope_exit([&] { EVP_PKEY_free(key); });
  if (!rsa_of_our_size(key)) return 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return -1;
  auto free_ctx = on_scope_exit([&] { EVP_MD_CTX_free(ctx); });
  if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1) return -1;
  // With len 0, data may be null. A pointer to this byte is passed instead; the length of 0 keeps
  // it unread.
  static const uint8_t NOTHING = 0;
  const int r = EVP_DigestVerify(ctx, signature, static_cast<size_t>(SIG_SIGNATURE_SIZE),
                                 len > 0 ? static_cast<const uint8_t*>(data) : &NOTHING,
                                 static_cast<size_t>(len));
  // Both a bad signature (0) and a library error (negative) give 0.
  return r == 1 ? 1 : 0;
}

// ---- signing ---------------------------------------------------------------------

int32_t sig_can_sign() { return 1; }

int32_t sig_keygen(const char* key_path, const char* pub_path, const char* passphrase) {
  char key_file[SYS_MAX_PATH];
  char pub_file[SYS_MAX_PATH];
  if (!key_path || !pub_path || !host_path(key_path, key_file) || !host_path(pub_path, pub_file)) {
    return -1;
  }
  auto clear_errors = on_scope_exit([] { ERR_clear_error(); });
  struct stat st;
  // Refuses any existing entry, a dangling link included. The link in publish_bio still refuses a
  // name that appears later.
  if (lstat(key_file, &st) == 0 || lstat(pub_file, &st) == 0) return -1;

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(SIG_KEY_BITS));
  if (!key) return -1;
  auto free_key = on_scope_exit([&] { EVP_PKEY_free(key); });

  // The private key's text lives in memory that is wiped when freed.
  BIO* secret = BIO_new(BIO_s_secmem());
  if (!secret) return -1;
  auto free_secret = on_scope_exit([&] { BIO_free(secret); });
  // An empty or null passphrase writes the key unencrypted. The const_cast only fits the
  // callback's void*; give_passphrase only reads it.
  const bool encrypt = passphrase && passphrase[0];
  const EVP_CIPHER* cipher = encrypt ? EVP_aes_256_cbc() : nullptr;
  if (PEM_write_bio_PKCS8PrivateKey(secret, key, cipher, nullptr, 0,
                                    encrypt ? give_passphrase : nullptr,
                                    const_cast<char*>(encrypt ? passphrase : nullptr)) != 1) {
    return -1;
  }
  BIO* pub = BIO_new(BIO_s_mem());
  if (!pub) return -1;
  auto free_pub = on_scope_exit([&] { BIO_free(pub); });
  if (PEM_write_bio_PUBKEY(pub, key) != 1) return -1;

  // The private key goes first, with mode 0600. If the public key then fails, the private one is
  // unlinked so that neither file remains.
  if (publish_bio(secret, key_file, 0600) != 0) return -1;
  if (publish_bio(pub, pub_file, 0644) != 0) {
    (void)unlink(key_file);
    return -1;
  }
  // Syncs the folders so the new names survive a power cut, not just the file bytes.
  sync_folder_of(key_file);
  sync_folder_of(pub_file);
  return 0;
}

int32_t sig_key_private(const char* key_path) {
  char file[SYS_MAX_PATH];
  if (!key_path || !host_path(key_path, file)) return -1;
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Mode 0600 gives 0 and 0640 gives -1. stat follows a link to the file it names.
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0 ? -1 : 0;
}

int32_t sig_sign(const char* key_path, const char* passphrase, const void* data, int32_t len,
                 uint8_t signature[SIG_SIGNATURE_SIZE]) {
  if (!key_path || len < 0 || (!data && len > 0) || !signature) return -1;
  auto clear_errors = on_scope_exit([] { ERR_clear_error(); });
  // The key text sits in OpenSSL's secure heap and is wiped when freed, on every return.
  char* text = static_cast<char*>(OPENSSL_secure_malloc(SIG_KEY_FILE_MAX));
  if (!text) return -1;
  auto free_text = on_scope_exit([&] { OPENSSL_secure_clear_free(text, SIG_KEY_FILE_MAX); });
  const int32_t size = read_key_file(key_path, text);
  if (size < 0) return -1;

  // The reader decrypts through a copy of the passphrase of its own, wiped
  // here as well as by the reader.
  char* pass = nullptr;
  size_t pass_len = 0;
  if (passphrase && passphrase[0]) {
    // pass_len includes the NUL, so the copy stays a C string for give_passphrase.
    pass_len = std::strlen(passphrase) + 1;
    pass = static_cast<char*>(OPENSSL_secure_malloc(pass_len));
    if (!pass) return -1;
    std::memcpy(pass, passphrase, pass_len);
  }
  auto free_pass = on_scope_exit([&] {
    if (pass) OPENSSL_secure_clear_free(pass, pass_len);
  });

  BIO* bio = BIO_new_mem_buf(text, size);
  if (!bio) return -1;
  auto free_bio = on_scope_exit([&] { BIO_free(bio); });
  // With pass null, give_passphrase returns -1, so an encrypted key without a passphrase fails.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, give_passphrase, pass);
  if (!key) return -1;
  auto free_key = on_scope_exit([&] { EVP_PKEY_free(key); });
  if (!rsa_of_our_size(key)) return -1;

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return -1;
  auto free_ctx = on_scope_exit([&] { EVP_MD_CTX_free(ctx); });
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1) return -1;
  // out carries the buffer's size in and the signature's length out. Any length other than
  // SIG_SIGNATURE_SIZE is a failure.
  size_t out = SIG_SIGNATURE_SIZE;
  static const uint8_t NOTHING = 0;
  if (EVP_DigestSign(ctx, signature, &out,
                     len > 0 ? static_cast<const uint8_t*>(data) : &NOTHING,
                     static_cast<size_t>(len)) != 1 ||
      out != SIG_SIGNATURE_SIZE) {
    return -1;
  }
  return 0;
}
