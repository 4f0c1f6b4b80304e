// What an encrypted disk adds on this machine: the Argon2id derivation of the passphrase's key
// at the stored default cost, and sealing and opening 200 MB in 10 MB parts, beside the MD5 every
// part's bytes already go through on a plain disk (the baseline, timed in the same run).
#include <chrono>
#include <cstdio>
#include <string>

#include "crypto/DiskKey.h"
#include "crypto/PartSeal.h"
#include "message/Md5Digest.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  constexpr size_t kPart = size_t{10} << 20;
  constexpr int kParts = 20;
  std::string part(kPart, '\0');
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>(i * 131 + i / 4099);

  DiskKey key;
  if (!DiskKey::Generate(key)) return 1;
  auto start = std::chrono::steady_clock::now();
  std::string wrapped;
  if (!key.Wrap("a passphrase of some length", DiskKey::Cost{}, wrapped)) return 1;
  const double argon = Seconds(start);

  start = std::chrono::steady_clock::now();
  for (int n = 0; n < kParts; ++n) {
    Md5Digest digest;
    digest.Update(part);
    if (digest.Text().empty()) return 1;
  }
  const double md5 = Seconds(start);

  start = std::chrono::steady_clock::now();
  std::string opened;
  for (int n = 1; n <= kParts; ++n) {
    const PartBinding binding{7, n, kParts, int64_t{kParts} * kPart, "digest"};
    const std::string sealed = PartSeal::Seal(key, binding, part);
    if (!PartSeal::Open(key, binding, sealed, opened) || opened.size() != part.size()) return 1;
  }
  const double sealing = Seconds(start);

  const double mb = static_cast<double>(kPart) * kParts / 1e6;
  printf("argon2id (%llu passes, %zu MiB): %.2f s\n", DiskKey::Cost{}.ops,
         DiskKey::Cost{}.memory >> 20, argon);
  printf("md5 of %.0f MB (baseline): %.0f MB/s\n", mb, mb / md5);
  printf("seal + open of %.0f MB: %.0f MB/s\n", mb, mb / sealing);
  printf("ratio seal+open / md5 time: %.2f\n", sealing / md5);
  return 0;
}
