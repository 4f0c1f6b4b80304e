#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/DiskKey.h"

// What a sealed part is bound to: opened under another file, another place in the file, another
// count of parts or another version of the file's bytes, it is refused.
struct PartBinding {
  int32_t file_id = 0;
  int32_t part = 0;
  int32_t total_part = 0;
  int64_t total_size = 0;
  std::string file_md5;  // the digest of the whole file, as its metadata names it
};

// One part's bytes sealed with XChaCha20-Poly1305 under its file's key: a random nonce, then the
// ciphertext with its tag. Nothing of the bytes can change, go missing or move unnoticed.
class PartSeal {
 public:
  static constexpr size_t kOverhead = 24 + 16;  // nonce and tag

  static std::string Seal(const DiskKey& key, const PartBinding& binding, std::string_view plain);
  // The same in the plain bytes' own memory: `bytes` holds the sealed bytes after.
  static void SealInPlace(const DiskKey& key, const PartBinding& binding, std::string& bytes);
  // False (and `plain` empty) when the sealed bytes are altered, cut, or bound otherwise.
  static bool Open(const DiskKey& key, const PartBinding& binding, std::string_view sealed,
                   std::string& plain);
  // The same in the sealed bytes' own memory: on success `bytes` holds the plain bytes, else it
  // is emptied. No second copy of a part is made.
  static bool OpenInPlace(const DiskKey& key, const PartBinding& binding, std::string& bytes);

 private:
  static std::string AssociatedData(const PartBinding& binding);
};
