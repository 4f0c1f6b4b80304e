#pragma once

#include <string>

// The private Dovecot servers started by the CTest fixture (VELQUOR_TEST_DOVECOT names their
// folder). Test users are user1..user240@example.com with password "secret", and
// quote@example.com whose password holds a blank, a double quote and a backslash;
// quota@example.com (password "secret") may store 300 KB; limit@example.com (password
// "secret") may append messages of at most 24 KiB.
struct DovecotServer {
  int plain_port = 0;     // plain IMAP only
  int starttls_port = 0;  // plain IMAP offering STARTTLS (and refusing LOGIN without it)
  int tls_port = 0;       // implicit TLS
  int basic_port = 0;     // plain IMAP without IDLE, QRESYNC or CONDSTORE
  // Plain IMAP that takes only OAuth2 access tokens; "good-" + the user's address is one.
  int oauth_port = 0;
  // Plain IMAP that allows a user three sessions at once.
  int capped_port = 0;
  // Plain IMAP like Gmail's: X-GM-EXT-1, a \Trash mailbox, expunged messages kept in "All
  // Mail" and in the quota (100 MB) unless expunged from the trash, and a FETCH of a message it
  // cannot read answered NO with the session going on.
  int gmail_port = 0;
  std::string dir;

  // False (with the reason in `error`) when the fixture is not running.
  bool Load(std::string& error);
  std::string ca_file() const { return dir + "/ca.pem"; }
  std::string other_ca_file() const { return dir + "/other-ca.pem"; }
  // Trusts the test CA (or another one) for every TLS connection made after this call.
  void TrustCa(const std::string& file) const;

  static std::string GoodToken(const std::string& user) { return "good-" + user; }
  // User n (1 to kVariantUsers); a test run on encrypted disks (VELQUOR_TEST_ENCRYPTED) gets
  // user n + kVariantUsers, one with change messages (VELQUOR_TEST_CHANGES) n + 2 kVariantUsers,
  // so that it may run beside the same test on plain disks.
  static std::string User(int n);
  static constexpr int kVariantUsers = 200;
  // The numbered user (in every variant) whose server takes messages of 24 KiB at most,
  // announced as APPENDLIMIT.
  static constexpr int kSmallTableUser = 122;
  // The numbered users (in every variant) whose mailboxes hold 300 KiB.
  static constexpr int kSmallMailboxUser = 142, kOtherSmallMailboxUser = 145;
  static constexpr const char* kPassword = "secret";
  static constexpr const char* kQuoteUser = "quote@example.com";
  static constexpr const char* kQuotePassword = "pa ss\"w\\rd";
  static constexpr const char* kQuotaUser = "quota@example.com";
  static constexpr const char* kLimitUser = "limit@example.com";
  // Another 300 KB mailbox, for a file whose parts fill it part way.
  static constexpr const char* kFillsQuotaUser = "fills@example.com";
  // And one more, filled by the command line until the server refuses.
  static constexpr const char* kFullUser = "full@example.com";
  // Messages over 1.2 MB refused unannounced; over 700 KB refused, announced as APPENDLIMIT.
  static constexpr const char* kSmallMessagesUser = "small@example.com";
  static constexpr const char* kAnnouncedLimitUser = "announced@example.com";
  // Its messages are stored compressed (for files of several GiB).
  static constexpr const char* kBigUser = "big@example.com";
};
