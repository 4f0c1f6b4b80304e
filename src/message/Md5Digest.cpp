/*
 * Feeds bytes into an OpenSSL MD5 context where failure sticks: once a step fails, later ones are
 * skipped and Text returns an empty string.
 */
#include "message/Md5Digest.h"

#include "message/EmlWriter.h"

Md5Digest::Md5Digest() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
}

void Md5Digest::Update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  bytes_ += static_cast<long long>(bytes.size());
}

std::string Md5Digest::Text() {
  unsigned char digest[16];
  ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest, nullptr) == 1;
  return ok_ ? EmlWriter::DigestText(digest) : std::string();
}
