#pragma once

#include <array>
#include <string>

// Keeps account passwords out of the catalog in clear: AES-256-GCM under a random per-user key
// kept in a file of mode 0600. The stored form is "vlq1:" + base64(nonce | ciphertext | tag).
class PasswordVault {
 public:
  explicit PasswordVault(std::string key_path = DefaultKeyPath());

  // $XDG_CONFIG_HOME/velquor/key, default ~/.config/velquor/key.
  static std::string DefaultKeyPath();
  static bool IsProtected(const std::string& stored);

  // Encrypts, creating the key file on first use. False when no key can be had.
  bool Protect(const std::string& clear, std::string& stored);
  // Decrypts a protected value; a value without the marker is a clear password from an older
  // catalog and is given back as it stands. False when the value cannot be decrypted.
  bool Unprotect(const std::string& stored, std::string& clear);

  static constexpr const char* kMarker = "vlq1:";

 private:
  using Key = std::array<unsigned char, 32>;
  bool LoadKey(bool create, Key& key) const;
  bool CreateKey() const;

  std::string key_path_;
};
