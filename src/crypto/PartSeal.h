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
  // False (and `plain` empty) when the sealed bytes are altered, cut, or bound otherwise.
  static bool Open(const DiskKey& key, const PartBinding& binding, std::string_view sealed,
                   std::string& plain);

 private:
  static std::string AssociatedData(const PartBinding& binding);
};
