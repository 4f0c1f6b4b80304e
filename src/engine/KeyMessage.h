#pragma once

#include <string>
#include <vector>

class ImapClient;

// The message that carries an encrypted disk's wrapped key in the disk's own mailbox, so that
// another installation needs only the passphrase. Its header field holds the key's one line;
// the scans pass it over as a message that is not a part. The line stays unfolded (about 230
// characters): it holds blanks that a fold could lose. Where two installations made a
// disk's key at the same moment, the oldest message's key is the disk's.
class KeyMessage {
 public:
  // The wrapped key of the oldest key message of the selected mailbox and its UID: 1 found,
  // 0 none there, -1 the session failed. `others` gets the UIDs of the later ones.
  static int Find(ImapClient& client, std::string& line, std::string& uid,
                  std::vector<std::string>* others = nullptr);
  // Appends a key message for `line` to `mailbox`.
  static bool Store(ImapClient& client, const std::string& mailbox, const std::string& line,
                    const std::string& user);
  // The whole message, as stored.
  static std::string Text(const std::string& line, const std::string& user);

  static constexpr const char* kField = "X-vlq-key";
};
