#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypto/DiskKey.h"
#include "crypto/PartSeal.h"

// What an encrypted disk seals with its key: the parts' bytes, the names the part messages carry
// and the folder table. A plain disk has no cipher and stores all of it as it is.
class DiskCipher {
 public:
  explicit DiskCipher(const DiskKey& key) : key_(key) {}

  // The cipher of a key kept as text (DiskKey::Text); null when the text is not a key.
  static std::shared_ptr<const DiskCipher> FromText(const std::string& text);

  // A name as printable ASCII that only this disk's key opens; the same name of the same file
  // always gives the same text, so a part's message can be made again byte for byte.
  std::string SealName(int32_t file_id, const std::string& name) const;
  // False when `text` is altered, of another file or not ours.
  bool OpenName(int32_t file_id, const std::string& text, std::string& name) const;

  std::string SealPart(const PartBinding& binding, std::string_view plain) const {
    return PartSeal::Seal(key_, binding, plain);
  }
  void SealPartInPlace(const PartBinding& binding, std::string& bytes) const {
    PartSeal::SealInPlace(key_, binding, bytes);
  }
  bool OpenPart(const PartBinding& binding, std::string_view sealed, std::string& plain) const {
    return PartSeal::Open(key_, binding, sealed, plain);
  }
  bool OpenPartInPlace(const PartBinding& binding, std::string& bytes) const {
    return PartSeal::OpenInPlace(key_, binding, bytes);
  }
  // The folder table of `version` with the digest its metadata names.
  std::string SealTable(int32_t version, const std::string& md5, std::string_view text) const;
  bool OpenTable(int32_t version, const std::string& md5, std::string_view sealed,
                 std::string& text) const;

  // What an encrypted disk stores in place of a file's digest (metadata, message ids, folder
  // table): a digest keyed with the disk's key, so that no one without it can tell whether the
  // disk holds a file they know. The same digest always gives the same text.
  std::string BlindDigest(const std::string& md5) const;

  const DiskKey& key() const { return key_; }

  // Where an encrypted disk lives: never the plain disk's mailbox, so that an installation that
  // cannot open its messages never takes them for a plain disk's.
  static constexpr const char* kMailbox = "velquor-enc";
  // The largest part of an encrypted disk: a part is sealed and opened whole, in memory.
  static constexpr long long kMaxPartBytes = 64LL << 20;
  // What a refused seal is called wherever it is told.
  static constexpr const char* kRefused = "altered or not ours";

 private:
  static PartBinding TableBinding(int32_t version, const std::string& md5, size_t size);

  DiskKey key_;
};
