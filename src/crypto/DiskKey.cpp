/*
 * Makes, wraps and derives from a disk's 32-byte master key. Wrap derives a wrapping key from the
 * passphrase and a new salt, seals the master key with it and writes parameters, salt, nonce and
 * sealed bytes as one line; Unwrap reads that line, checks its costs, repeats the derivation and
 * opens the seal. Header builds the authenticated text for both, so its format must stay the same
 * for stored keys to open. FileKey yields the keys of single files, and Text and FromText carry
 * the raw key as hexadecimal.
 */
#include "crypto/DiskKey.h"

#include <sodium.h>

#include <sstream>
#include <vector>

namespace {

constexpr const char* kTag = "velquor-key";
constexpr int kVersion = 1;
constexpr const char* kFileContext = "vlqfile_";  // crypto_kdf_CONTEXTBYTES characters

std::string Hex(const unsigned char* bytes, size_t size) {
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

// Exactly `size` bytes from `text`, or false.
bool FromHex(const std::string& text, unsigned char* bytes, size_t size) {
  size_t length = 0;
  // The length is checked first, so 32 bytes take exactly 64 characters; separators are not
  // skipped.
  return text.size() == size * 2 &&
         sodium_hex2bin(bytes, size, text.data(), text.size(), nullptr, &length, nullptr) == 0 &&
         length == size;
}

// The sealed key is bound to the line's other fields: none can be changed unnoticed.
std::string Header(unsigned long long ops, size_t memory, const std::string& salt) {
  // With the default cost this reads "velquor-key 1 argon2id 3 268435456 " and then the salt in
  // hexadecimal.
  return std::string(kTag) + " " + std::to_string(kVersion) + " argon2id " + std::to_string(ops) +
         " " + std::to_string(memory) + " " + salt;
}

bool Derive(const std::string& passphrase, const unsigned char* salt, unsigned long long ops,
            size_t memory, unsigned char* key) {
  return crypto_pwhash(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, passphrase.data(),
                       passphrase.size(), salt, ops, memory, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

}  // namespace

// An ordinary memset just before the object ends could be optimized away; sodium_memzero is not.
DiskKey::~DiskKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool DiskKey::Generate(DiskKey& key) {
  if (sodium_init() < 0) return false;
  randombytes_buf(key.bytes_.data(), key.bytes_.size());
  return true;
}

bool DiskKey::Wrap(const std::string& passphrase, const Cost& cost, std::string& text) const {
  if (sodium_init() < 0) return false;
  unsigned char salt[crypto_pwhash_SALTBYTES];
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  randombytes_buf(salt, sizeof salt);
  randombytes_buf(nonce, sizeof nonce);
  unsigned char wrapping[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  // The cost has to lie within the limits Unwrap enforces, or the line cannot be opened again.
  if (!Derive(passphrase, salt, cost.ops, cost.memory, wrapping)) return false;
  const std::string header = Header(cost.ops, cost.memory, Hex(salt, sizeof salt));
  std::vector<unsigned char> sealed(kBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &length, bytes_.data(), bytes_.size(),
                                             reinterpret_cast<const unsigned char*>(header.data()),
                                             header.size(), nullptr, nonce, wrapping);
  sodium_memzero(wrapping, sizeof wrapping);
  text = header + " " + Hex(nonce, sizeof nonce) + " " + Hex(sealed.data(), length);
  return true;
}

bool DiskKey::Unwrap(const std::string& passphrase, const std::string& text, DiskKey& key,
                     std::string& error) {
  // Set up front for the early returns; the cases with a cause of their own replace it.
  error = "the disk's key is altered or not ours";
  if (sodium_init() < 0) return false;
  std::istringstream fields(text);
  std::string tag, algorithm, salt_hex, nonce_hex, sealed_hex, rest;
  int version = 0;
  unsigned long long ops = 0;
  size_t memory = 0;
  // Exactly eight fields are taken: a ninth that can be read is refused as well.
  if (!(fields >> tag >> version >> algorithm >> ops >> memory >> salt_hex >> nonce_hex >>
        sealed_hex) ||
      (fields >> rest) || tag != kTag || version != kVersion || algorithm != "argon2id")
    return false;
  // Checked before deriving, since the derivation is what spends the time and memory the text asks
  // for.
  if (ops < crypto_pwhash_OPSLIMIT_MIN || ops > kMaxOps || memory < crypto_pwhash_MEMLIMIT_MIN ||
      memory > kMaxMemory) {
    error = "the disk's key asks for more work than allowed: altered or not ours";
    return false;
  }
  unsigned char salt[crypto_pwhash_SALTBYTES];
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  unsigned char sealed[kBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES];
  if (!FromHex(salt_hex, salt, sizeof salt) || !FromHex(nonce_hex, nonce, sizeof nonce) ||
      !FromHex(sealed_hex, sealed, sizeof sealed))
    return false;
  unsigned char wrapping[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  if (!Derive(passphrase, salt, ops, memory, wrapping)) {
    error = "the passphrase's key cannot be derived (out of memory)";
    return false;
  }
  // The header as written, from the fields read (a canonical form: no other spelling passes).
  const std::string header = Header(ops, memory, salt_hex);
  unsigned long long length = 0;
  const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      key.bytes_.data(), &length, nullptr, sealed, sizeof sealed,
      reinterpret_cast<const unsigned char*>(header.data()), header.size(), nonce, wrapping);
  sodium_memzero(wrapping, sizeof wrapping);
  // A wrong passphrase gives another wrapping key, so the tag does not match, just as for altered
  // bytes. The decryption writes straight into `key`, which is therefore wiped on failure.
  if (opened != 0 || length != kBytes) {
    sodium_memzero(key.bytes_.data(), key.bytes_.size());
    error = "wrong passphrase, or the disk's key is altered or not ours";
    return false;
  }
  error.clear();
  return true;
}

DiskKey::Bytes DiskKey::FileKey(int32_t file_id) const {
  Bytes key{};
  // The id goes through 32 bits so that a negative one is not sign-extended: -1 becomes subkey
  // 4294967295.
  crypto_kdf_derive_from_key(key.data(), key.size(), static_cast<uint32_t>(file_id), kFileContext,
                             bytes_.data());
  return key;
}

std::string DiskKey::Text() const { return Hex(bytes_.data(), bytes_.size()); }

bool DiskKey::FromText(const std::string& text, DiskKey& key) {
  // Decoding writes straight into `key`, so its content counts only when this returns true.
  return sodium_init() >= 0 && FromHex(text, key.bytes_.data(), key.bytes_.size());
}

bool DiskKey::SameAs(const DiskKey& other) const {
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), kBytes) == 0;
}
