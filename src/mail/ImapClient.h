#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mail/ImapResponse.h"
#include "mail/MailConnection.h"
#include "mail/SaslSignIn.h"
#include "mail/ServerPause.h"
#include "mail/ServerQuirks.h"

// The IMAP subset the disk needs: log in, create and select the storage mailbox, list UIDs,
// fetch headers and messages, append message files, delete messages and wait in IDLE. Every
// command carries a tag of its own (A0001, A0002, ... per connection) and its answer is read as
// the server framed it: a literal {n} is taken by its byte count, whatever its text looks like.
// Untagged answers keep the session's view of the mailbox (message count, UIDVALIDITY, UIDNEXT,
// vanished UIDs) up to date. Used by one thread at a time.
class ImapClient {
 public:
  // Called with the bytes a transfer moved (uploads) or an estimate of the decoded bytes it
  // received (downloads: received / 1.33).
  using ByteCounter = std::function<void(unsigned)>;
  using Sink = MailConnection::Sink;

  // One whole answer: its text without line ends, each literal written as "{n}", and the
  // literals that were kept in memory.
  struct Response {
    std::string text;
    std::vector<std::string> literals;
    bool oversized = false;  // a literal was longer than the command allows and was dropped
  };
  using Untagged = std::function<void(const Response&)>;

  [[nodiscard]] bool Connect(const std::string& host, int port, bool use_tls);
  // Starts a session on a transport that is already connected (an in-memory pipe in tests).
  [[nodiscard]] bool Attach(std::unique_ptr<Transport> transport, const std::string& host);
  // Signs in with `secret` (the password, or the access token of a token method) as `sign_in`
  // says. On a plain connection whose server offers STARTTLS, switches to TLS first; never sends
  // the secret in clear when the server says LOGINDISABLED or `require_tls` is set. Says who it
  // is (ID) afterwards where the server takes that.
  [[nodiscard]] bool Login(const std::string& user, const std::string& secret);
  [[nodiscard]] bool Create(const std::string& mailbox);
  [[nodiscard]] bool DeleteMailbox(const std::string& mailbox);
  // The storage the quota root of the mailbox allows and uses, in KiB (RFC 2087); false when
  // the server has no QUOTA or names no storage limit.
  [[nodiscard]] bool GetQuota(const std::string& mailbox, long long& used_kib,
                              long long& limit_kib);
  [[nodiscard]] bool Select(const std::string& mailbox);
  // Lets the server report what other sessions changed.
  [[nodiscard]] bool Noop();
  [[nodiscard]] bool FetchUidList(std::set<std::string>& uids);
  // The UIDs from `first` up (the answer's newest message below `first` is left out).
  [[nodiscard]] bool FetchUidsFrom(unsigned long long first, std::set<std::string>& uids);
  [[nodiscard]] bool GetHeader(const std::string& uid, std::string& text);
  // The headers of several messages in one command, by UID; a message the answer leaves out
  // (gone, too large, or a server that is asked one at a time) is not in `headers`. `refused`
  // is set when the server answered NO after what it could give (a message it cannot read
  // now), the session going on. False when the session failed.
  [[nodiscard]] bool GetHeaders(const std::vector<std::string>& uids,
                                std::map<std::string, std::string>& headers, bool& refused);
  // Several whole messages in one command, by UID; one the answer leaves out (gone, longer than
  // `max_bytes`, or answered in a form not asked for) is not in `messages`. False when the
  // session failed.
  [[nodiscard]] bool FetchMessages(const std::vector<std::string>& uids, size_t max_bytes,
                                   std::map<std::string, std::string>& messages);
  // A message longer than `max_bytes` fails the fetch and closes the connection.
  [[nodiscard]] bool FetchMessage(const std::string& uid, std::string& text,
                                  size_t max_bytes = SIZE_MAX);
  [[nodiscard]] bool FetchMessageToFile(const std::string& uid, const std::string& path,
                                        const std::atomic<bool>& running);
  // Streams the message to `line` line by line, without line ends, as it arrives; stops when
  // `line` gives false or the running flag is cleared.
  [[nodiscard]] bool FetchMessageLines(const std::string& uid,
                                       const std::function<bool(std::string_view)>& line,
                                       const std::atomic<bool>& running);
  // Fills a buffer with the next bytes of a message: the count, or -1 when the source failed.
  using Source = std::function<long long(char* buffer, size_t size)>;
  // Appends `length` bytes read from `read` as they are sent; a source that fails or ends
  // early ends the session (the literal was promised).
  [[nodiscard]] bool AppendFrom(const std::string& mailbox, long long length, const Source& read,
                                const std::atomic<bool>& running);
  [[nodiscard]] bool AppendFile(const std::string& mailbox, const std::string& path,
                                const std::atomic<bool>& running);
  struct Outgoing {
    long long length = 0;
    Source read;
  };
  // Several messages in one APPEND (MULTIAPPEND): the server stores all of them or none, in
  // one go. More than one needs CanAppendMany.
  [[nodiscard]] bool AppendMany(const std::string& mailbox, const std::vector<Outgoing>& messages,
                                const std::atomic<bool>& running);
  // The last APPEND's messages were sent whole and no answer came (a time-out, a dropped link):
  // the server may have stored them.
  bool append_unanswered() const { return append_unanswered_; }
  // The UID the server gave the last appended message (APPENDUID, RFC 4315), with the
  // mailbox's UIDVALIDITY; "" when it did not say (or appended several).
  const std::string& appended_uid() const { return appended_uid_; }
  unsigned long long appended_validity() const { return appended_validity_; }
  // The UIDs from `first` up of messages whose header `field` holds `value`; the range keeps
  // the search to the newest messages on servers that search only so many at once.
  [[nodiscard]] bool SearchHeader(const std::string& field, const std::string& value,
                                  unsigned long long first, std::vector<std::string>& uids);
  // The server takes several messages in one APPEND, each without a round trip of its own.
  bool CanAppendMany() const;
  // Removes the messages for good. Where expunging only hides a message (Gmail: X-GM-EXT-1,
  // whose All Mail keeps it and its size), they are moved to the trash mailbox (special use
  // \Trash) and expunged there; elsewhere UID EXPUNGE (UIDPLUS) takes exactly these, a plain
  // EXPUNGE whatever is marked.
  [[nodiscard]] bool DeleteMessages(const std::vector<std::string>& uids);
  // When each message arrived on the server (INTERNALDATE, seconds since 1970); a message the
  // answer leaves out, or whose date cannot be read, is not in `arrivals`.
  [[nodiscard]] bool FetchArrivals(const std::vector<std::string>& uids,
                                   std::map<std::string, int64_t>& arrivals);
  // "17-Jul-1996 02:44:25 -0700" as seconds since 1970; false when it is not such a date.
  static bool ParseInternalDate(const std::string& text, int64_t& when);
  // The UIDs as IMAP sets of ranges ("1:3,7"), sorted, each at most `max_chars` long.
  static std::vector<std::string> UidSets(std::vector<unsigned long long> uids, size_t max_chars);
  // A UID set in one command; with the command's words the line stays under 8 KB, which
  // Exchange and others refuse beyond.
  static constexpr size_t kMaxSetChars = 8000;
  // Waits in IDLE until the server reports new or vanished messages (`changed`), `keep_waiting`
  // says no, or `max_ms` passed. False when the session failed or the server has no IDLE; a
  // server that does not end IDLE within kDoneTimeoutMs of DONE loses the session.
  [[nodiscard]] bool Idle(long long max_ms, const std::function<bool()>& keep_waiting,
                          bool& changed);
  static constexpr long long kDoneTimeoutMs = 5000;
  // The server accepted IDLE and the session waits in it now (any thread may ask).
  bool idling() const { return idling_.load(); }
  // Makes an Idle in progress (or the next one) look at `keep_waiting` at once instead of at
  // its next slice; any thread may call it.
  void WakeIdle() { connection_.Interrupt(); }
  void Close() { connection_.Close(); }
  bool IsConnected() const { return connection_.IsConnected(); }

  // The session's view of the selected mailbox; -1 or 0 when the server did not say.
  long long exists() const { return exists_; }
  unsigned long long uidvalidity() const { return uidvalidity_; }
  unsigned long long uidnext() const { return uidnext_; }
  // Messages the server reported gone since the last TakeVanished (or an expunge it told by
  // number only): what a listing taken before does not know.
  bool HasVanished() const { return !vanished_.empty() || !vanished_complete_; }
  // UIDs the server reported gone (QRESYNC) since the last call; `complete` is false when some
  // may have gone unreported (a plain EXPUNGE, or a set too large to keep).
  std::set<std::string> TakeVanished(bool& complete);
  bool HasCapability(const std::string& word) const;
  // The largest message the server takes (APPENDLIMIT), 0 when it did not say.
  unsigned long long append_limit() const;

  // The last tagged answer (or why the command was not sent), and its response code
  // ("TOOBIG", "OVERQUOTA", ...) if any.
  const std::string& last_answer() const { return last_answer_; }
  std::string last_code() const;
  // The last command was refused for the message's size: [TOOBIG], a message over the
  // announced APPENDLIMIT that was never sent, or a NO without a code that says so.
  bool RefusedForSize() const;
  // The server refused for the account's storage: [OVERQUOTA], or a NO whose text says quota
  // (servers older than the code).
  bool RefusedForQuota() const;
  // The server answered the last command NO: it refused it, maybe for the moment (Gmail's
  // "Some messages could not be FETCHed"), and the session goes on.
  bool AnsweredNo() const { return last_response_.status == "NO"; }
  // The last message fetch had the message (false: the server answered without it, as for a
  // message expunged meanwhile).
  bool last_fetch_found() const { return streamed_ > 0; }
  // A failure found before the session could be tried (no secret to sign in with).
  void Fail(NetError error) { error_ = error; }
  // Why the last connect, login or command failed.
  NetError error() const { return error_ != NetError::kNone ? error_ : connection_.error(); }
  bool used_tls() const { return connection_.IsTls(); }
  // Logins made since the object was made.
  unsigned logins() const { return logins_; }

  MailConnection& connection() { return connection_; }
  const MailConnection& connection() const { return connection_; }
  // The server's habits this session meets (ServerQuirks).
  const ServerQuirks& quirks() const { return quirks_; }

  // An IMAP astring for a command: the text itself when it is an atom, else a quoted string
  // with \ and " escaped. False for texts with CR, LF or NUL, which no command may carry.
  static bool Quote(const std::string& text, std::string& out);
  // A UID goes into a command only as the decimal number it must be.
  static bool IsUid(const std::string& uid);

  // The mail domain whose server is read through the whole-message header path
  // (ServerQuirks::headers_from_message).
  std::string provider_domain;
  ByteCounter on_uploaded;
  ByteCounter on_downloaded;
  // Told when the server asks for a pause (ServerPause), as the answer arrives.
  std::function<void(const ServerPause&)> on_pause;
  // The pause the answer to the last command (or the greeting) asked for; `asked` false: none.
  const ServerPause& last_pause() const { return last_pause_; }
  // Refuse to log in on a connection without TLS.
  bool require_tls = false;
  SaslSignIn::Method sign_in = SaslSignIn::Method::kPassword;
  // The reason a token method's refusal gave in its challenge ("status 401, ..."), "" if none.
  const std::string& challenge_reason() const { return challenge_reason_; }
  static constexpr const char* kClientVersion = VELQUOR_VERSION;
  // How long the server may take to greet before the port is judged not to speak plain IMAP.
  int greeting_timeout_ms = 15000;

  static constexpr size_t kAppendBlock = 65536;
  static constexpr size_t kWriteBlock = 1 << 20;
  // Literals kept in memory (headers, listings) larger than this are read and dropped.
  static constexpr size_t kMaxMemoryLiteral = 4u << 20;
  // No literal may claim more than this; a larger claim is a broken or hostile peer.
  static constexpr unsigned long long kMaxLiteral = 1ull << 31;
  // The slowest transfer rate a deadline allows for before a transfer is given up (bytes/s).
  static constexpr unsigned long long kMinRate = 16 * 1024;

 private:
  bool ReadGreeting();
  // Sends a command under a new tag; the deadline covers the whole exchange.
  bool Send(const std::string& command);
  bool SendLiteralHead(const std::string& command, long long length);
  bool SendLiteralBody(const Outgoing& message, const std::atomic<bool>& running);
  // Reads answers up to the current command's tagged one; with `continued`, a "+" answer ends
  // the read too (and sets it).
  bool Finish(const Untagged& untagged = nullptr, const Sink* stream = nullptr,
              bool* continued = nullptr);
  bool Command(const std::string& command, const Untagged& untagged = nullptr,
               const Sink* stream = nullptr);
  bool ReadResponse(Response& response, const Sink* stream);
  bool ReadLiteral(Response& response, unsigned long long size, const Sink* stream);
  bool Tagged(const std::string& text);
  static bool IsFetch(const Response& response);
  bool WordedRefusal() const;
  bool Expunge(const std::string& set);
  // Expunged messages stay in the account (and its quota) until they leave its trash.
  bool KeepsExpunged() const;
  // The name of the mailbox whose special use is \Trash; false when none (or it is selected).
  bool FindTrash(std::string& trash);
  bool MoveToTrash(const std::vector<std::string>& sets, const std::string& trash);
  // Reads APPENDUID from the APPEND's answer.
  void NoteAppended();
  void Observe(const Response& response);
  // Notes a refusal or a BYE that asks for a pause, and tells on_pause.
  void NotePause(const std::string& answer);
  void NoteVanished(const std::string& set, bool earlier);
  bool Protocol(const std::string& what);
  bool SecureBeforeLogin();
  SaslSignIn::Method ChosenMethod() const;
  bool SignIn(const std::string& user, const std::string& secret);
  bool Authenticate(SaslSignIn::Method method, const std::string& initial);
  // A line that answers the server's continuation.
  bool SendLine(const std::string& line);
  bool LearnCapabilities();
  bool FetchBody(const std::string& uid, const Sink& sink, const std::atomic<bool>* running);
  bool GetHeaderByMessage(const std::string& uid, std::string& text);
  // One FETCH of `items` for the messages `uids`: each answer with one literal of at most
  // `max_bytes` that names one of them by UID goes into `found`. False for a malformed UID or
  // a failed session.
  bool FetchEach(const std::vector<std::string>& uids, const std::string& items, size_t max_bytes,
                 std::map<std::string, std::string>& found);
  void CountDownloaded(size_t received);
  void ArmFor(unsigned long long bytes);

  MailConnection connection_;
  std::string host_;
  int port_ = 0;
  bool use_tls_ = false;
  std::string user_;
  std::string password_;
  std::string greeting_;
  std::string selected_;  // the mailbox selected, "" when none
  ServerQuirks quirks_;
  unsigned next_tag_ = 0;
  std::string tag_;
  ImapCapabilities capabilities_;
  std::string last_answer_;
  ImapResponse last_response_;  // the last tagged answer, read
  // The message was not sent: it is larger than the server's announced limit (bytes).
  unsigned long long over_limit_ = 0;
  ServerPause last_pause_;
  bool append_unanswered_ = false;
  std::string appended_uid_;
  unsigned long long appended_validity_ = 0;
  std::string continuation_;  // the last "+" answer
  std::string challenge_reason_;
  NetError error_ = NetError::kNone;
  long long exists_ = -1;
  unsigned long long uidvalidity_ = 0;
  unsigned long long uidnext_ = 0;
  std::set<std::string> vanished_;
  bool vanished_complete_ = true;
  unsigned logins_ = 0;
  size_t streamed_ = 0;
  unsigned long long received_total_ = 0;    // message bytes received, for the progress estimate
  unsigned long long decoded_reported_ = 0;  // literals handed to a sink in the current command
  size_t memory_limit_ = kMaxMemoryLiteral;
  std::atomic<bool> idling_{false};
};
