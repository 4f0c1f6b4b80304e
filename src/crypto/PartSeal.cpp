/*
 * Encrypts and authenticates one part of a file with XChaCha20-Poly1305 under that file's own key.
 * A sealed part is a 24-byte nonce, the ciphertext and a 16-byte tag. Seal and Open copy their
 * input and leave the work to the in-place forms, which both take the associated data from
 * AssociatedData, so a part opens only with the binding it was sealed with.
 */
#include "crypto/PartSeal.h"

#include <sodium.h>

static_assert(PartSeal::kOverhead == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                         crypto_aead_xchacha20poly1305_ietf_ABYTES);

std::string PartSeal::AssociatedData(const PartBinding& binding) {
  // Part 2 of 5 of file 7, with 1000 bytes in total, gives "velquor-part 1 7 2/5 1000 " and then
  // the digest.
  return "velquor-part 1 " + std::to_string(binding.file_id) + " " + std::to_string(binding.part) +
         "/" + std::to_string(binding.total_part) + " " + std::to_string(binding.total_size) + " " +
         binding.file_md5;
}

std::string PartSeal::Seal(const DiskKey& key, const PartBinding& binding, std::string_view plain) {
  std::string bytes(plain);
  SealInPlace(key, binding, bytes);
  return bytes;
}

void PartSeal::SealInPlace(const DiskKey& key, const PartBinding& binding, std::string& bytes) {
  if (sodium_init() < 0) {
    // Empty marks failure, as a sealed part has at least 40 bytes.
    bytes.clear();
    return;
  }
  const size_t plain_size = bytes.size();
  bytes.insert(0, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, '\0');
  bytes.resize(bytes.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  const DiskKey::Bytes file_key = key.FileKey(binding.file_id);
  const std::string data = AssociatedData(binding);
  // Taken after the insert and the resize, which may move the buffer.
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  unsigned char* text = out + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // New for each seal, so sealing a part twice gives different bytes.
  randombytes_buf(out, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(text, &length, text, plain_size,
                                             reinterpret_cast<const unsigned char*>(data.data()),
                                             data.size(), nullptr, out, file_key.data());
}

bool PartSeal::Open(const DiskKey& key, const PartBinding& binding, std::string_view sealed,
                    std::string& plain) {
  plain.assign(sealed);
  return OpenInPlace(key, binding, plain);
}

bool PartSeal::OpenInPlace(const DiskKey& key, const PartBinding& binding, std::string& bytes) {
  if (sodium_init() < 0 || bytes.size() < kOverhead) {
    bytes.clear();
    return false;
  }
  const DiskKey::Bytes file_key = key.FileKey(binding.file_id);
  const std::string data = AssociatedData(binding);
  auto* in = reinterpret_cast<unsigned char*>(bytes.data());
  unsigned char* text = in + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  unsigned long long length = 0;
  // The library decrypts in place when the output is the ciphertext's own address.
  const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      text, &length, nullptr, text, bytes.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
      reinterpret_cast<const unsigned char*>(data.data()), data.size(), in, file_key.data());
  if (opened != 0) {
    bytes.clear();
    return false;
  }
  // Of 140 bytes, 116 are left without the nonce and 100 once the resize cuts the tag off.
  bytes.erase(0, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  bytes.resize(length);
  return true;
}
