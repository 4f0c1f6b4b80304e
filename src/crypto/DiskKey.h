#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The master key of an encrypted disk: 256 random bits, kept in the mailbox only wrapped with a
// key derived from the user's passphrase (Argon2id), so that another installation needs only
// the passphrase. Every file gets a key of its own derived from it. The bytes are wiped when
// the object goes.
class DiskKey {
 public:
  static constexpr size_t kBytes = 32;
  using Bytes = std::array<unsigned char, kBytes>;

  // What the passphrase's key costs to derive, stored with the wrapped key.
  struct Cost {
    unsigned long long ops = 3;
    size_t memory = size_t{256} << 20;
  };
  // The most a wrapped key may ask for: a forged key message must not make every installation
  // spend minutes or gigabytes.
  static constexpr unsigned long long kMaxOps = 20;
  static constexpr size_t kMaxMemory = size_t{1} << 30;

  DiskKey() = default;
  ~DiskKey();
  DiskKey(const DiskKey& other) = default;
  DiskKey& operator=(const DiskKey& other) = default;

  // A new random key; false only when the library cannot start.
  static bool Generate(DiskKey& key);
  // The key wrapped under `passphrase` as one line of text (parameters, salt, nonce and the
  // sealed key); false when the passphrase's key cannot be derived (out of memory).
  bool Wrap(const std::string& passphrase, const Cost& cost, std::string& text) const;
  // The key from `text` and `passphrase`; false with `error` for a wrong passphrase, a text
  // altered or not ours (the two cannot be told apart), or costs beyond the limits.
  static bool Unwrap(const std::string& passphrase, const std::string& text, DiskKey& key,
                     std::string& error);
  // The key's bytes as hexadecimal text, as this installation keeps it (sealed like a
  // password), and back; FromText is false for any text that is not a key.
  std::string Text() const;
  static bool FromText(const std::string& text, DiskKey& key);
  // The key of one file of the disk.
  Bytes FileKey(int32_t file_id) const;
  bool SameAs(const DiskKey& other) const;

 private:
  Bytes bytes_{};
};
