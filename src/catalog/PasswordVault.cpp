/*
 * Turns a password into marked text and back with OpenSSL, using one key read from a file on each
 * call. Protect makes that file when it is missing; Unprotect does not, because a fresh key could
 * not open an older value. Both rely on the same byte layout, in which the ciphertext is as long
 * as the password. The output string is assigned at the very end, so a failed call leaves it as it
 * was.
 */
#include "catalog/PasswordVault.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/Logger.h"
#include "app/Paths.h"

namespace {

// 12 bytes is the default nonce length of GCM in OpenSSL, so no call sets it. Another size would
// need one on both sides.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Owns the descriptor and closes it on each way out. Copying is barred because two owners would
// close the same number twice; a negative value from a failed open is left alone.
struct Fd {
  int fd;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string Base64(const std::vector<unsigned char>& bytes) {
  // Each started group of 3 bytes takes 4 characters, so 38 bytes need 52. EVP_EncodeBlock also
  // writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Unbase64(const std::string& text, std::vector<unsigned char>& bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  bytes.assign(text.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as decoded bytes, so it is taken off here: "QQ==" gives 3,
  // less 2 for the padding, which leaves 1 byte.
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<size_t>(n) - padding);
  return true;
}

// write() may take just some of the bytes, so the loop goes on from where it stopped. An
// interrupted call is repeated; another error or a result of 0 gives up.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PasswordVault::PasswordVault(std::string key_path) : key_path_(std::move(key_path)) {}

std::string PasswordVault::DefaultKeyPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // An empty variable counts as unset; otherwise the path would start at the root directory.
  if (config != nullptr && config[0] != '\0') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/velquor/key";
}

bool PasswordVault::IsProtected(const std::string& stored) { return stored.rfind(kMarker, 0) == 0; }

// The key appears atomically: written to a private temporary file, then linked into place, so
// a second process never reads a half-written key and never replaces the first one's.
bool PasswordVault::CreateKey() const {
  std::string dir = key_path_.substr(0, key_path_.rfind('/'));
  CreatePrivateDirectoryTree(dir);
  // The temporary file lies beside the key because a hard link cannot cross file systems.
  std::string temp = key_path_ + ".XXXXXX";
  Fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.fd < 0) return false;
  Key key;
  // The bytes are flushed to disk before the link gives them their final name.
  bool ok = fchmod(fd.fd, 0600) == 0 && RAND_bytes(key.data(), static_cast<int>(key.size())) == 1 &&
            WriteAll(fd.fd, key.data(), key.size()) && fsync(fd.fd) == 0;
  // EEXIST counts as success: another process made the key first. LoadKey then reads the file, so
  // both use the same key.
  ok = ok && (link(temp.c_str(), key_path_.c_str()) == 0 || errno == EEXIST);
  unlink(temp.c_str());
  return ok;
}

bool PasswordVault::LoadKey(bool create, Key& key) const {
  if (create && !PathExists(key_path_) && !CreateKey()) {
    VLOG(LOG_ERROR, "PasswordVault cannot create the key file %s", key_path_.c_str());
    return false;
  }
  Fd fd(open(key_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  ssize_t n = read(fd.fd, key.data(), key.size());
  // A file shorter than the 32-byte key is refused rather than used with the rest of the key
  // unset.
  return n == static_cast<ssize_t>(key.size());
}

bool PasswordVault::Protect(const std::string& clear, std::string& stored) {
  Key key;
  if (!LoadKey(true, key)) return false;
  // A password of 10 bytes takes 12 + 10 + 16 = 38 bytes, which is 52 characters in base64 and 57
  // with the marker.
  std::vector<unsigned char> out(kNonceSize + clear.size() + kTagSize);
  // The nonce must be new for each encryption, since GCM loses its protection when one repeats
  // under the same key. The same password therefore gives different text each time.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) return false;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                               reinterpret_cast<const unsigned char*>(clear.data()),
                               static_cast<int>(clear.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1;
  // The tag exists just after the final step, so this call cannot move up.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 out.data() + kNonceSize + clear.size()) == 1;
  if (!ok) return false;
  stored = kMarker + Base64(out);
  return true;
}

bool PasswordVault::Unprotect(const std::string& stored, std::string& clear) {
  if (!IsProtected(stored)) {
    clear = stored;
    return true;
  }
  std::vector<unsigned char> bytes;
  Key key;
  // The 5 is the length of kMarker and must change with it. 28 bytes is the smallest valid value,
  // that of an empty password.
  if (!Unbase64(stored.substr(5), bytes) || bytes.size() < kNonceSize + kTagSize ||
      !LoadKey(false, key))
    return false;
  size_t cipher_size = bytes.size() - kNonceSize - kTagSize;
  std::string out(cipher_size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                      bytes.data()) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                               bytes.data() + kNonceSize, static_cast<int>(cipher_size)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                 bytes.data() + kNonceSize + cipher_size) == 1;
  // The final step compares the tag, so a wrong key or a changed byte shows up here. Until it
  // succeeds the text in `out` is unproven and must not reach `clear`.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len,
                                 &len) == 1;
  if (!ok) return false;
  clear = out;
  return true;
}
