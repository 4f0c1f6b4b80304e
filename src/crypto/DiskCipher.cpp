/*
 * Seals file names and the folder table under a disk's key and turns file digests into keyed ones.
 * Names and digests use subkeys 1 to 3 of a root, the disk key's file key 0: 1 makes a name's
 * nonce, 2 seals the name and 3 blinds digests. Tables go through PartSeal under that same file
 * key 0. Sealing and opening must build identical associated data, so a changed label, context or
 * subkey number makes what is already stored unreadable.
 */
#include "crypto/DiskCipher.h"

#include <sodium.h>

#include <cstring>

namespace {

constexpr const char* kNameContext = "vlqname_";  // crypto_kdf_CONTEXTBYTES characters
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

using NameKey = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

NameKey DeriveNameKey(const DiskKey& key, uint64_t subkey) {
  NameKey derived{};
  // The disk key's bytes are private to it: its file key 0 (no file has id 0) is the root.
  const DiskKey::Bytes root = key.FileKey(0);
  crypto_kdf_derive_from_key(derived.data(), derived.size(), subkey, kNameContext, root.data());
  return derived;
}

// Authenticated with the name but not stored in it, so a sealed name moved to another file's
// message does not open.
std::string NameData(int32_t file_id) { return "velquor-name 1 " + std::to_string(file_id); }

}  // namespace

std::shared_ptr<const DiskCipher> DiskCipher::FromText(const std::string& text) {
  DiskKey key;
  if (!DiskKey::FromText(text, key)) return nullptr;
  return std::make_shared<const DiskCipher>(key);
}

// The nonce is a keyed digest of the file and its name (a synthetic nonce): the same pair
// always seals the same way, and no two different pairs share a nonce.
std::string DiskCipher::SealName(int32_t file_id, const std::string& name) const {
  if (sodium_init() < 0) return std::string();
  const NameKey nonce_key = DeriveNameKey(key_, 1);
  const NameKey seal_key = DeriveNameKey(key_, 2);
  const std::string data = NameData(file_id);
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nonce_key.data(), nonce_key.size(), sizeof nonce);
  // The extra byte is the string's terminator and parts the id from the name. Without it, file 1
  // with name "23" and file 12 with name "3" would feed in the same bytes and get the same nonce.
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size() + 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(name.data()),
                            name.size());
  crypto_generichash_final(&state, nonce, sizeof nonce);
  // The layout is nonce, ciphertext, tag: a 3-byte name gives 24 + 3 + 16 = 43 bytes, or 58
  // characters of base64.
  std::string sealed(sizeof nonce + name.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::memcpy(out, nonce, sizeof nonce);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + sizeof nonce, &length, reinterpret_cast<const unsigned char*>(name.data()), name.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, nonce,
      seal_key.data());
  std::string text(sodium_base64_encoded_len(sealed.size(), kBase64), '\0');
  sodium_bin2base64(text.data(), text.size(), out, sealed.size(), kBase64);
  // The encoded length includes the terminator, which is cut off here.
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool DiskCipher::OpenName(int32_t file_id, const std::string& text, std::string& name) const {
  name.clear();
  if (sodium_init() < 0) return false;
  std::string sealed(text.size(), '\0');
  size_t length = 0;
  // A stray character fails the decoding, and a result shorter than nonce plus tag is refused
  // before the subtraction below could wrap around.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, kBase64) != 0 ||
      length < PartSeal::kOverhead)
    return false;
  const NameKey seal_key = DeriveNameKey(key_, 2);
  const std::string data = NameData(file_id);
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(length - PartSeal::kOverhead, '\0');
  unsigned long long plain_length = 0;
  const size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_length, nullptr, in + nonce_size,
          length - nonce_size, reinterpret_cast<const unsigned char*>(data.data()), data.size(), in,
          seal_key.data()) != 0)
    return false;
  plain.resize(plain_length);
  // Set after the tag has been verified; on the refusals above `name` stays empty.
  name = plain;
  return true;
}

std::string DiskCipher::BlindDigest(const std::string& md5) const {
  if (sodium_init() < 0) return std::string();
  const NameKey digest_key = DeriveNameKey(key_, 3);
  // 16 bytes become 32 hexadecimal characters, the length of an MD5 written that way.
  unsigned char blinded[16];
  crypto_generichash(blinded, sizeof blinded, reinterpret_cast<const unsigned char*>(md5.data()),
                     md5.size(), digest_key.data(), digest_key.size());
  char text[sizeof blinded * 2 + 1];
  sodium_bin2hex(text, sizeof text, blinded, sizeof blinded);
  return text;
}

// A folder table is sealed like a part of "file 0" whose place is its version: a table of one
// version never opens as another's.
PartBinding DiskCipher::TableBinding(int32_t version, const std::string& md5, size_t size) {
  PartBinding binding;
  binding.file_id = 0;
  binding.part = version;
  binding.total_part = 0;
  binding.total_size = static_cast<int64_t>(size);
  binding.file_md5 = md5;
  return binding;
}

std::string DiskCipher::SealTable(int32_t version, const std::string& md5,
                                  std::string_view text) const {
  return PartSeal::Seal(key_, TableBinding(version, md5, text.size()), text);
}

bool DiskCipher::OpenTable(int32_t version, const std::string& md5, std::string_view sealed,
                           std::string& text) const {
  // The binding needs the plain size, which is the sealed size less the overhead: 1040 bytes give
  // 1000. Anything shorter than the overhead is refused first, as the unsigned subtraction would
  // wrap.
  if (sealed.size() < PartSeal::kOverhead) return false;
  return PartSeal::Open(key_, TableBinding(version, md5, sealed.size() - PartSeal::kOverhead),
                        sealed, text);
}
