#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

// MD5 over bytes given piece by piece, with the file digest text of the storage format.
class Md5Digest {
 public:
  Md5Digest();
  void Update(std::string_view bytes);
  // Each digest byte in lower-case hexadecimal without zero padding; ends the digest.
  std::string Text();
  bool ok() const { return ok_; }
  long long bytes() const { return bytes_; }

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx_;
  bool ok_ = false;
  long long bytes_ = 0;
};
