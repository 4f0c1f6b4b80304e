#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mail/MailConnection.h"

// The IMAP subset the disk needs, one command at a time with the tag "tag1": log in, create and
// select the storage mailbox, list UIDs, fetch headers and messages, append message files and
// delete messages. Used by one thread at a time.
class ImapClient {
 public:
  // Called with the bytes a transfer moved (uploads) or an estimate of the decoded bytes it
  // received (downloads: received / 1.33).
  using ByteCounter = std::function<void(unsigned)>;

  bool Connect(const std::string& host, int port, bool use_tls);
  // On a plain connection whose server offers STARTTLS, switches to TLS first; refuses to send
  // the password when the server says LOGINDISABLED.
  bool Login(const std::string& user, const std::string& password);
  bool Create(const std::string& mailbox);
  bool Select(const std::string& mailbox);
  // Lets the server report what other sessions changed; a session's view of the mailbox is
  // otherwise brought up to date only at the end of the next command.
  bool Noop();
  bool FetchUidList(std::set<std::string>& uids);
  bool GetHeader(const std::string& uid, std::string& text);
  // A message longer than `max_bytes` fails the fetch and closes the connection.
  bool FetchMessage(const std::string& uid, std::string& text, size_t max_bytes = SIZE_MAX);
  bool FetchMessageToFile(const std::string& uid, const std::string& path,
                          const std::atomic<bool>& running);
  // Streams the message to `line` line by line, without line ends, as it arrives; stops when
  // `line` gives false or the running flag is cleared.
  bool FetchMessageLines(const std::string& uid, const std::function<bool(std::string_view)>& line,
                         const std::atomic<bool>& running);
  bool AppendFile(const std::string& mailbox, const std::string& path,
                  const std::atomic<bool>& running);
  bool DeleteMessages(const std::vector<std::string>& uids);
  void Close() { connection_.Close(); }
  bool IsConnected() const { return connection_.IsConnected(); }

  MailConnection& connection() { return connection_; }
  const MailConnection& connection() const { return connection_; }
  bool greeting_quirk() const { return greeting_quirk_; }

  // An IMAP astring for a command: the text itself when it is an atom, else a quoted string
  // with \ and " escaped. False for texts with CR, LF or NUL, which no command may carry.
  static bool Quote(const std::string& text, std::string& out);
  // A UID goes into a command only as the decimal number it must be.
  static bool IsUid(const std::string& uid);

  // The mail domain whose server is read through the whole-message header path.
  std::string provider_domain;
  ByteCounter on_uploaded;
  ByteCounter on_downloaded;

  static constexpr const char* kTag = "tag1";
  static constexpr size_t kAppendBlock = 65536;
  static constexpr size_t kWriteBlock = 1 << 20;

 private:
  enum class Answer { kOk, kFailed, kOther };
  enum class FailRule { kAfterTag, kPrefix };

  static Answer Classify(std::string_view line, FailRule rule);
  // Sends one command and reads to its tagged end; untagged lines go to `untagged` if given.
  bool Command(const std::string& text, FailRule rule,
               const std::function<void(const std::string&)>& untagged = nullptr);
  bool SecureBeforeLogin();
  bool ReadCapabilities(std::string& capabilities);
  bool GetHeaderByMessage(const std::string& uid, std::string& text);
  // Reads a fetch answer line by line; `sink` takes each kept line (")" CRLF already cut off).
  // The transfer stops after a line once `running` (when given) is false.
  bool ReadFetchBody(const std::function<bool(std::string_view)>& sink,
                     const std::atomic<bool>* running = nullptr);
  void CountDownloaded(size_t received);

  MailConnection connection_;
  std::string host_;
  int port_ = 0;
  bool use_tls_ = false;
  std::string user_;
  std::string password_;
  std::string greeting_;
  bool greeting_quirk_ = false;
};
