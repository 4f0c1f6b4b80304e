#include "mail/ImapClient.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "app/Logger.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsAtomChar(unsigned char c) {
  // atom-specials: ( ) { SP CTL % * " \ ] ; 8-bit characters are not atoms either.
  return c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' &&
         c != '"' && c != '\\' && c != ']';
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// A decimal number of at most 19 digits at the start of `text`; false when there is none.
bool ParseNumber(std::string_view text, unsigned long long& value, size_t* used = nullptr) {
  size_t n = 0;
  value = 0;
  while (n < text.size() && n < 19 && isdigit(static_cast<unsigned char>(text[n])))
    value = value * 10 + static_cast<unsigned long long>(text[n++] - '0');
  if (used != nullptr) *used = n;
  return n > 0 && (n == text.size() || !isdigit(static_cast<unsigned char>(text[n])));
}

// The size of the literal that ends a line ("{123}", "{123+}" or "~{123}"), if it ends in one.
bool LiteralAtEnd(std::string_view line, unsigned long long& size) {
  if (line.empty() || line.back() != '}') return false;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return false;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  return ParseNumber(digits, size) && digits.size() <= 19;
}

// The messages' new UIDs in a COPYUID code ("[COPYUID 7 1:3 10:12]" -> "10:12"); "" when the
// answer has none or it is not a plain UID set.
std::string CopyUidTarget(const ImapResponse& answer) {
  if (answer.code != "COPYUID") return "";
  std::istringstream words(answer.arguments);
  std::string validity, from, to;
  if (!(words >> validity >> from >> to)) return "";
  const bool plain = to.find_first_not_of("0123456789:,") == std::string::npos &&
                     isdigit(static_cast<unsigned char>(to.front()));
  return plain ? to : "";
}

// The name a LIST answer gives when its attributes hold `attribute`; "" otherwise.
std::string ListedWith(const ImapClient::Response& answer, const std::string& attribute) {
  const std::string& text = answer.text;
  if (text.rfind("* LIST (", 0) != 0) return "";
  const size_t close = text.find(')');
  if (close == std::string::npos ||
      Upper(text.substr(8, close - 8) + " ").find(Upper(attribute) + " ") == std::string::npos)
    return "";
  // After the attributes: the delimiter (quoted or NIL), then the name.
  size_t at = text.find(' ', close + 2);
  if (at == std::string::npos) return "";
  std::string name = text.substr(at + 1);
  if (name.size() > 2 && name.front() == '{' && name.back() == '}')
    return answer.literals.empty() ? "" : answer.literals.front();
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string plain;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      plain += name[i];
    }
    return plain;
  }
  return name;
}

}  // namespace

bool ImapClient::IsUid(const std::string& uid) {
  if (uid.empty() || uid.size() > 10) return false;
  for (char c : uid) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ImapClient::Quote(const std::string& text, std::string& out) {
  bool atom = !text.empty();
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    atom = atom && IsAtomChar(c);
  }
  if (atom) {
    out = text;
    return true;
  }
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  out.swap(quoted);
  return true;
}

bool ImapClient::Connect(const std::string& host, int port, bool use_tls) {
  host_ = host;
  port_ = port;
  use_tls_ = use_tls;
  error_ = NetError::kNone;
  last_pause_ = ServerPause{};
  if (!connection_.Connect(host, port, use_tls)) return false;
  return ReadGreeting();
}

bool ImapClient::Attach(std::unique_ptr<Transport> transport, const std::string& host) {
  host_ = host;
  error_ = NetError::kNone;
  connection_.Attach(std::move(transport), host);
  return ReadGreeting();
}

// A server that sends nothing on a plain connection is most often waiting for a TLS handshake.
bool ImapClient::ReadGreeting() {
  next_tag_ = 0;
  capabilities_.Clear();
  exists_ = -1;
  uidvalidity_ = uidnext_ = 0;
  vanished_.clear();
  vanished_complete_ = true;
  quirks_ = ServerQuirks{};
  connection_.Arm(std::min(greeting_timeout_ms, connection_.io_timeout_ms));
  if (connection_.ReadLine(greeting_) < 0) {
    if (connection_.error() == NetError::kTimedOut && !connection_.IsTls())
      error_ = NetError::kPlainOnTlsPort;
    return false;
  }
  if (!StartsWith(greeting_, "* OK") && !StartsWith(greeting_, "* PREAUTH")) {
    bool tls_bytes = !greeting_.empty() && (greeting_[0] == 0x15 || greeting_[0] == 0x16);
    error_ = tls_bytes                        ? NetError::kPlainOnTlsPort
             : StartsWith(greeting_, "* BYE") ? NetError::kClosed
                                              : NetError::kProtocol;
    VLOG(LOG_ERROR, "%s greeted with %.60s", host_.c_str(), greeting_.c_str());
    if (error_ == NetError::kClosed) NotePause(greeting_);
    Close();
    return false;
  }
  quirks_.Greeted(greeting_);
  Response greeting;
  greeting.text = greeting_;
  Observe(greeting);
  return true;
}

bool ImapClient::Protocol(const std::string& what) {
  VLOG(LOG_ERROR, "%s: %s; the session is dropped", host_.c_str(), what.c_str());
  error_ = NetError::kProtocol;
  Close();
  return false;
}

bool ImapClient::Send(const std::string& command) {
  char tag[16];
  snprintf(tag, sizeof tag, "A%04u", ++next_tag_);
  tag_ = tag;
  last_pause_ = ServerPause{};  // each command's answer speaks for itself
  last_response_ = ImapResponse{};
  over_limit_ = 0;
  return SendLine(tag_ + " " + command);
}

void ImapClient::ArmFor(unsigned long long bytes) {
  connection_.Arm(connection_.io_timeout_ms + static_cast<long long>(bytes * 1000 / kMinRate));
}

bool ImapClient::ReadLiteral(Response& response, unsigned long long size, const Sink* stream) {
  if (size > kMaxLiteral) return Protocol("a literal of " + std::to_string(size) + " bytes");
  ArmFor(size);
  // Only the data of a FETCH answer streams; anything else is small or refused.
  if (stream != nullptr && IsFetch(response)) {
    ++streamed_;
    return connection_.ReadExact(size, *stream);
  }
  std::string bytes;
  bool keep = size <= memory_limit_;
  if (!keep) response.oversized = true;
  bool ok = connection_.ReadExact(size, [&](std::string_view piece) {
    if (keep) bytes.append(piece);
    return true;
  });
  response.literals.push_back(std::move(bytes));
  return ok;
}

bool ImapClient::ReadResponse(Response& response, const Sink* stream) {
  response.text.clear();
  response.literals.clear();
  response.oversized = false;
  for (;;) {
    std::string_view line;
    if (connection_.ReadLineView(line) < 0) return false;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    response.text.append(line);
    unsigned long long size = 0;
    if (!LiteralAtEnd(line, size)) return true;
    if (!ReadLiteral(response, size, stream)) return false;
  }
}

bool ImapClient::Tagged(const std::string& text) {
  last_answer_ = text;
  last_response_ = ImapResponse::Read(text);
  if (last_response_.status == "OK") return true;
  if (last_response_.IsStatus()) {
    NotePause(text);
    return false;
  }
  return Protocol("a tagged answer without a status");
}

bool ImapClient::IsFetch(const Response& response) {
  const ImapResponse answer = ImapResponse::Read(response.text);
  return answer.kind == ImapResponse::Kind::kUntagged && answer.name == "FETCH";
}

void ImapClient::NotePause(const std::string& answer) {
  const ServerPause pause = ServerPause::Read(answer);
  if (!pause.asked) return;
  last_pause_ = pause;
  VLOG(LOG_ERROR, "%s asks for a pause: %s", host_.c_str(), answer.substr(0, 200).c_str());
  if (on_pause) on_pause(pause);
}

bool ImapClient::Finish(const Untagged& untagged, const Sink* stream, bool* continued) {
  Response response;
  streamed_ = 0;
  for (;;) {
    if (!ReadResponse(response, stream)) return false;
    const std::string& text = response.text;
    if (StartsWith(text, tag_) && text.size() > tag_.size() && text[tag_.size()] == ' ')
      return Tagged(text);
    if (StartsWith(text, "* ")) {
      Observe(response);
      if (untagged) untagged(response);
      continue;
    }
    if (continued != nullptr && StartsWith(text, "+")) {
      *continued = true;
      continuation_ = text;
      return true;
    }
    // An answer to another command: the session no longer matches what was sent.
    return Protocol("an answer that belongs to no command: " + text.substr(0, 60));
  }
}

bool ImapClient::Command(const std::string& command, const Untagged& untagged, const Sink* stream) {
  return Send(command) && Finish(untagged, stream);
}

void ImapClient::Observe(const Response& response) {
  const ImapResponse answer = ImapResponse::Read(response.text);
  if (answer.number) {
    if (answer.name == "EXISTS") {
      exists_ = static_cast<long long>(*answer.number);
    } else if (answer.name == "EXPUNGE") {
      if (exists_ > 0) --exists_;
      vanished_complete_ = false;  // a message number, not a UID: which one went is unknown
    }
    return;
  }
  static constexpr std::string_view kEarlier = "(EARLIER) ";
  if (answer.name == "VANISHED") {
    const bool earlier = Upper(answer.rest.substr(0, kEarlier.size())) == kEarlier;
    NoteVanished(answer.rest.substr(earlier ? kEarlier.size() : 0), earlier);
  } else if (answer.name == "CAPABILITY") {
    capabilities_.Take(answer.rest);
  } else if (answer.status == "BYE") {
    NotePause(response.text);
  } else if (answer.status == "OK" || answer.status == "PREAUTH") {
    unsigned long long number = 0;
    if (answer.code == "UIDVALIDITY" && answer.CodeNumbers(number)) uidvalidity_ = number;
    if (answer.code == "UIDNEXT" && answer.CodeNumbers(number)) uidnext_ = number;
    if (answer.code == "CAPABILITY") capabilities_.Take(answer.arguments);
  }
}

// "1:3,7" -> 1, 2, 3, 7. A set too large to keep only marks the list incomplete.
void ImapClient::NoteVanished(const std::string& set, bool earlier) {
  constexpr unsigned long long kMaxKept = 100000;
  size_t start = 0;
  while (start < set.size()) {
    size_t end = set.find(',', start);
    if (end == std::string::npos) end = set.size();
    std::string_view item = std::string_view(set).substr(start, end - start);
    start = end + 1;
    unsigned long long low = 0, high = 0;
    size_t used = 0;
    ParseNumber(item, low, &used);
    high = low;
    if (used < item.size() && item[used] == ':') ParseNumber(item.substr(used + 1), high);
    if (high < low) std::swap(low, high);
    if (low == 0 || high - low >= kMaxKept || vanished_.size() + (high - low) >= kMaxKept) {
      vanished_complete_ = false;
      continue;
    }
    for (unsigned long long uid = low; uid <= high; ++uid) {
      vanished_.insert(std::to_string(uid));
      // EARLIER reports what went before this session looked; the count already excludes it.
      if (!earlier && exists_ > 0) --exists_;
    }
  }
}

std::set<std::string> ImapClient::TakeVanished(bool& complete) {
  complete = vanished_complete_;
  vanished_complete_ = true;
  std::set<std::string> taken;
  taken.swap(vanished_);
  return taken;
}

bool ImapClient::HasCapability(const std::string& word) const { return capabilities_.Has(word); }

unsigned long long ImapClient::append_limit() const { return capabilities_.Number("APPENDLIMIT"); }

std::string ImapClient::last_code() const { return last_response_.code; }

// Decided by the response code (RFC 5530); a refusal without a code is read from its words,
// as servers that predate the codes word it.
bool ImapClient::RefusedForSize() const {
  if (over_limit_ > 0 || last_response_.code == "TOOBIG") return true;
  if (last_response_.status != "NO" || !WordedRefusal()) return false;
  const std::string text = Upper(last_response_.text);
  return text.find("SIZE") != std::string::npos || text.find("TOO LARGE") != std::string::npos ||
         text.find("TOO BIG") != std::string::npos;
}

bool ImapClient::RefusedForQuota() const {
  if (last_response_.code == "OVERQUOTA") return true;
  return last_response_.status == "NO" && WordedRefusal() &&
         Upper(last_response_.text).find("QUOTA") != std::string::npos;
}

// LIMIT says only that some limit was passed: the words say which.
bool ImapClient::WordedRefusal() const {
  return last_response_.code.empty() || last_response_.code == "LIMIT";
}

bool ImapClient::LearnCapabilities() { return !capabilities_.empty() || Command("CAPABILITY"); }

// The password crosses the network only inside TLS when the server can do TLS.
bool ImapClient::SecureBeforeLogin() {
  if (connection_.IsTls()) return true;
  if (!LearnCapabilities()) return false;
  if (HasCapability("STARTTLS")) {
    if (!Command("STARTTLS")) {
      VLOG(LOG_ERROR, "%s starttls failed", host_.c_str());
      error_ = NetError::kTlsFailed;
      Close();
      return false;
    }
    if (!connection_.StartTls()) return false;
    capabilities_.Clear();  // what was said in clear cannot be trusted
    return true;
  }
  if (require_tls) {
    VLOG(LOG_ERROR, "%s offers no TLS any more; the password was not sent", host_.c_str());
    error_ = NetError::kTlsRequired;
    Close();
    return false;
  }
  // LOGINDISABLED speaks of LOGIN and the password methods (RFC 3501 6.2.3); a server that
  // takes only tokens says it too, and still takes them.
  if (HasCapability("LOGINDISABLED") && !SaslSignIn::UsesToken(sign_in)) {
    VLOG(LOG_ERROR, "%s refuses login without TLS; the password was not sent", host_.c_str());
    error_ = NetError::kLoginDisabled;
    return false;
  }
  return true;
}

bool ImapClient::Login(const std::string& user, const std::string& secret) {
  user_ = user;
  password_ = secret;
  quirks_.SignedIn(user, provider_domain);
  // After STARTTLS the capabilities are asked again: what was said in clear is not trusted.
  if (!SecureBeforeLogin() || !LearnCapabilities()) return false;
  ++logins_;
  last_answer_.clear();
  challenge_reason_.clear();
  const ImapCapabilities before_login = capabilities_;
  bool ok = SignIn(user, secret);
  if (last_answer_.empty()) return false;  // the connection failed
  VLOG(LOG_INFO, ok ? "%s login ok,msg:%s" : "%s login err,msg:%s", user.c_str(),
       last_answer_.c_str());
  if (!ok) {
    const std::string code = last_code();
    error_ = code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED"
                 ? NetError::kAuthFailed
                 : NetError::kLoginRefused;
    return false;
  }
  // Servers announce more once the user is known (IDLE, UIDPLUS, MOVE, QRESYNC): the set said
  // before login is dropped unless the exchange itself replaced it; the tagged OK may list the
  // new one, else it is asked for.
  if (capabilities_ == before_login) capabilities_.Clear();
  Response answer;
  answer.text = "* " + last_answer_.substr(tag_.size() + 1);
  Observe(answer);
  if (!LearnCapabilities()) return false;
  // Some providers (NetEase) refuse SELECT to a client that has not said who it is.
  if (HasCapability("ID"))
    Command(std::string("ID (\"name\" \"velquor\" \"version\" \"") + kClientVersion + "\")");
  // Expunges are then reported by UID, so a scan learns what went without listing everything.
  if (HasCapability("QRESYNC")) Command("ENABLE QRESYNC");
  return IsConnected();
}

SaslSignIn::Method ImapClient::ChosenMethod() const {
  if (sign_in != SaslSignIn::Method::kPassword) return sign_in;
  return HasCapability("AUTH=PLAIN") ? SaslSignIn::Method::kPlain : SaslSignIn::Method::kLogin;
}

bool ImapClient::SignIn(const std::string& user, const std::string& secret) {
  const SaslSignIn::Method method = ChosenMethod();
  if (method == SaslSignIn::Method::kLogin) {
    std::string quoted_user, quoted_password;
    if (!Quote(user, quoted_user) || !Quote(secret, quoted_password)) {
      last_answer_ = "the address or the password holds a line end";
      return false;
    }
    return Send("login " + quoted_user + " " + quoted_password) && Finish();
  }
  const std::string mechanism = SaslSignIn::Mechanism(method);
  if (!HasCapability("AUTH=" + mechanism)) {
    last_answer_ = "the server does not offer AUTH=" + mechanism;
    return false;
  }
  return Authenticate(method, SaslSignIn::InitialResponse(method, user, secret, host_, port_));
}

// AUTHENTICATE with the first message in the command where the server allows it (SASL-IR),
// else after its empty challenge. A token method's failure comes as a challenge carrying the
// reason; the reply to it lets the server end with its NO.
bool ImapClient::Authenticate(SaslSignIn::Method method, const std::string& initial) {
  const bool inline_response = HasCapability("SASL-IR");
  const std::string command = std::string("AUTHENTICATE ") + SaslSignIn::Mechanism(method);
  bool continued = false;
  if (!Send(inline_response ? command + " " + initial : command) ||
      !Finish(nullptr, nullptr, &continued))
    return false;
  if (continued && !inline_response) {
    continued = false;
    if (!SendLine(initial) || !Finish(nullptr, nullptr, &continued)) return false;
  }
  if (!continued) return true;
  const size_t data = continuation_.find_first_not_of("+ ");
  challenge_reason_ =
      SaslSignIn::ChallengeReason(data == std::string::npos ? "" : continuation_.substr(data));
  continued = false;
  if (!SendLine(SaslSignIn::ErrorReply(method))) return false;
  const bool ok = Finish(nullptr, nullptr, &continued);
  return ok && !continued;  // a second challenge is not an answer
}

bool ImapClient::SendLine(const std::string& line) {
  connection_.Arm(connection_.io_timeout_ms);
  return connection_.Send(line + "\r\n");
}

bool ImapClient::Create(const std::string& mailbox) {
  std::string quoted;
  return Quote(mailbox, quoted) && Command("create " + quoted);
}

bool ImapClient::DeleteMailbox(const std::string& mailbox) {
  std::string quoted;
  return Quote(mailbox, quoted) && Command("delete " + quoted);
}

bool ImapClient::GetQuota(const std::string& mailbox, long long& used_kib, long long& limit_kib) {
  std::string quoted;
  if (!HasCapability("QUOTA") || !Quote(mailbox, quoted)) return false;
  bool found = false;
  auto untagged = [&](const Response& response) {
    // "* QUOTA root (STORAGE used limit [MESSAGE used limit])"
    const ImapResponse answer = ImapResponse::Read(response.text);
    if (answer.name != "QUOTA") return;
    const std::string list = Upper(answer.rest);
    size_t storage = list.find("(STORAGE ");
    if (storage == std::string::npos) storage = list.find(" STORAGE ");
    if (storage == std::string::npos) return;
    long long used = -1, limit = -1;
    if (sscanf(list.c_str() + storage + 9, "%lld %lld", &used, &limit) != 2 || used < 0 ||
        limit <= 0 || found)
      return;
    used_kib = used;
    limit_kib = limit;
    found = true;
  };
  return Command("GETQUOTAROOT " + quoted, untagged) && found;
}

bool ImapClient::Select(const std::string& mailbox) {
  std::string quoted;
  exists_ = -1;
  uidvalidity_ = uidnext_ = 0;
  vanished_.clear();
  vanished_complete_ = true;
  selected_.clear();
  if (!Quote(mailbox, quoted) || !Command("select " + quoted)) return false;
  selected_ = mailbox;
  return true;
}

bool ImapClient::Noop() { return Command("NOOP"); }

namespace {

// The UID of a FETCH answer, wherever it stands among the answer's items.
bool FetchUid(const ImapResponse& answer, std::string& uid) {
  const std::optional<std::string> item = answer.FetchItem("UID");
  unsigned long long value = 0;
  if (!item || !ParseNumber(*item, value) || value == 0 ||
      item->size() != std::to_string(value).size())
    return false;
  uid = *item;
  return true;
}

}  // namespace

bool ImapClient::GetHeaders(const std::vector<std::string>& uids,
                            std::map<std::string, std::string>& headers, bool& refused) {
  refused = false;
  // Servers that answer the header fetch wrongly are asked one message at a time (GetHeader).
  if (!std::all_of(uids.begin(), uids.end(), IsUid)) return false;
  if (quirks_.headers_from_message) return true;
  if (FetchEach(uids, "(rfc822.header)", kMaxMemoryLiteral, headers)) return true;
  refused = IsConnected() && AnsweredNo();
  return refused;
}

bool ImapClient::FetchMessages(const std::vector<std::string>& uids, size_t max_bytes,
                               std::map<std::string, std::string>& messages) {
  return FetchEach(uids, "(uid body.peek[])", max_bytes, messages);
}

bool ImapClient::FetchEach(const std::vector<std::string>& uids, const std::string& items,
                           size_t max_bytes, std::map<std::string, std::string>& found) {
  std::set<std::string> asked;
  std::string set;
  for (const std::string& uid : uids) {
    if (!IsUid(uid)) return false;
    set += (set.empty() ? "" : ",") + uid;
    asked.insert(uid);
  }
  if (set.empty()) return true;
  const size_t saved = memory_limit_;
  memory_limit_ = std::min(max_bytes, kMaxMemoryLiteral);
  const bool ok = Command("uid fetch " + set + " " + items, [&](const Response& answer) {
    std::string uid;
    if (answer.literals.size() != 1 || answer.oversized ||
        !FetchUid(ImapResponse::Read(answer.text), uid) || asked.count(uid) == 0)
      return;
    CountDownloaded(answer.literals.front().size());
    found.emplace(uid, answer.literals.front());
  });
  memory_limit_ = saved;
  return ok;
}

bool ImapClient::FetchUidList(std::set<std::string>& uids) { return FetchUidsFrom(1, uids); }

bool ImapClient::FetchUidsFrom(unsigned long long first, std::set<std::string>& uids) {
  return Command("uid fetch " + std::to_string(first) + ":* (uid)", [&](const Response& answer) {
    std::string uid;
    unsigned long long value = 0;
    if (FetchUid(ImapResponse::Read(answer.text), uid) && ParseNumber(uid, value) && value >= first)
      uids.insert(uid);
  });
}

// One message's APPENDUID names a single UID; several messages' name a set, not kept here.
void ImapClient::NoteAppended() {
  unsigned long long validity = 0, uid = 0;
  if (last_response_.code != "APPENDUID" || !last_response_.CodeNumbers(validity, &uid) || uid == 0)
    return;
  appended_validity_ = validity;
  appended_uid_ = std::to_string(uid);
}

bool ImapClient::SearchHeader(const std::string& field, const std::string& value,
                              unsigned long long first, std::vector<std::string>& uids) {
  std::string quoted_field, quoted_value;
  if (!Quote(field, quoted_field) || !Quote(value, quoted_value) || first == 0) return false;
  return Command(
      "UID SEARCH UID " + std::to_string(first) + ":* HEADER " + quoted_field + " " + quoted_value,
      [&](const Response& answer) {
        if (ImapResponse::Read(answer.text).name != "SEARCH") return;
        std::istringstream words(answer.text.substr(8));
        std::string uid;
        unsigned long long number = 0;
        while (words >> uid)
          if (IsUid(uid) && ParseNumber(uid, number) && number >= first) uids.push_back(uid);
      });
}

std::vector<std::string> ImapClient::UidSets(std::vector<unsigned long long> uids,
                                             size_t max_chars) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> sets;
  std::string set;
  for (size_t first = 0; first < uids.size();) {
    size_t last = first;
    while (last + 1 < uids.size() && uids[last + 1] == uids[last] + 1) ++last;
    std::string range = std::to_string(uids[first]);
    if (last > first) range += ":" + std::to_string(uids[last]);
    if (!set.empty() && set.size() + 1 + range.size() > max_chars) sets.push_back(std::move(set));
    if (!set.empty()) set += ',';
    set += range;
    first = last + 1;
  }
  if (!set.empty()) sets.push_back(std::move(set));
  return sets;
}

bool ImapClient::ParseInternalDate(const std::string& text, int64_t& when) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm date {};
  char month[4] = {}, sign = 0;
  int zone = 0, used = 0;
  // date-time is fixed: a day of two characters (space-padded), a zone of four digits.
  constexpr size_t kDateTimeLength = 26;
  if (text.size() != kDateTimeLength || !isdigit(static_cast<unsigned char>(text[22])) ||
      sscanf(text.c_str(), "%2d-%3c-%4d %2d:%2d:%2d %c%4d%n", &date.tm_mday, month, &date.tm_year,
             &date.tm_hour, &date.tm_min, &date.tm_sec, &sign, &zone, &used) != 8 ||
      static_cast<size_t>(used) != text.size() || (sign != '+' && sign != '-'))
    return false;
  const auto found = std::find_if(std::begin(kMonths), std::end(kMonths),
                                  [&](const char* name) { return strcmp(name, month) == 0; });
  if (found == std::end(kMonths) || date.tm_mday < 1 || date.tm_mday > 31 || date.tm_year < 1970 ||
      date.tm_hour > 23 || date.tm_min > 59 || date.tm_sec > 60 || zone % 100 > 59 || zone > 2359)
    return false;
  date.tm_mon = static_cast<int>(found - std::begin(kMonths));
  date.tm_year -= 1900;
  const int64_t offset = (zone / 100 * 3600 + zone % 100 * 60) * (sign == '-' ? -1 : 1);
  when = static_cast<int64_t>(timegm(&date)) - offset;
  return true;
}

bool ImapClient::FetchArrivals(const std::vector<std::string>& uids,
                               std::map<std::string, int64_t>& arrivals) {
  std::vector<unsigned long long> numbers;
  for (const std::string& uid : uids) {
    unsigned long long number = 0;
    if (!IsUid(uid) || !ParseNumber(uid, number)) return false;
    numbers.push_back(number);
  }
  for (const std::string& set : UidSets(numbers, kMaxSetChars)) {
    const bool ok =
        Command("uid fetch " + set + " (uid internaldate)", [&](const Response& answer) {
          std::string uid;
          const ImapResponse fetched = ImapResponse::Read(answer.text);
          const std::optional<std::string> date = fetched.FetchItem("INTERNALDATE");
          int64_t when = 0;
          if (FetchUid(fetched, uid) && date && ParseInternalDate(*date, when))
            arrivals[uid] = when;
        });
    if (!ok) return false;
  }
  return true;
}

// In ranges, a few commands for thousands of messages, each line short enough for every server.
// UID EXPUNGE (UIDPLUS) removes exactly these messages; a plain EXPUNGE, where the server has
// nothing better, also removes what another client marked.
bool ImapClient::DeleteMessages(const std::vector<std::string>& uids) {
  std::vector<unsigned long long> numbers;
  for (const std::string& uid : uids) {
    unsigned long long number = 0;
    if (!IsUid(uid) || !ParseNumber(uid, number)) return false;
    numbers.push_back(number);
  }
  const std::vector<std::string> sets = UidSets(numbers, kMaxSetChars);
  std::string trash;
  if (KeepsExpunged() && FindTrash(trash)) return MoveToTrash(sets, trash);
  for (const std::string& set : sets)
    if (!Expunge(set)) return false;
  return true;
}

bool ImapClient::Expunge(const std::string& set) {
  return Command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)") &&
         Command(HasCapability("UIDPLUS") ? "UID EXPUNGE " + set : std::string("EXPUNGE"));
}

bool ImapClient::KeepsExpunged() const {
  return HasCapability("X-GM-EXT-1") && HasCapability("MOVE") && HasCapability("UIDPLUS");
}

bool ImapClient::FindTrash(std::string& trash) {
  std::string found;
  const bool special = HasCapability("SPECIAL-USE");
  if (!Command(special ? "LIST (SPECIAL-USE) \"\" \"*\"" : "LIST \"\" \"*\"",
               [&](const Response& answer) {
                 const std::string name = ListedWith(answer, "\\Trash");
                 if (found.empty()) found = name;
               }))
    return false;
  trash = found;
  return !trash.empty() && trash != selected_;
}

// A message moved to the trash leaves every other label, and expunged there it is gone for
// good; the mailbox the session had selected is selected again afterwards. What went from it
// is known to the scan only by listing it whole.
bool ImapClient::MoveToTrash(const std::vector<std::string>& sets, const std::string& trash) {
  std::string quoted;
  const std::string back = selected_;
  if (!Quote(trash, quoted) || back.empty()) return false;
  std::vector<std::string> moved;
  auto note = [&](const Response& answer) {
    const std::string target = CopyUidTarget(ImapResponse::Read(answer.text));
    if (!target.empty()) moved.push_back(target);
  };
  for (const std::string& set : sets) {
    if (!Command("UID MOVE " + set + " " + quoted, note)) return false;
    const std::string target = CopyUidTarget(last_response_);
    if (!target.empty()) moved.push_back(target);
  }
  bool emptied = Select(trash);
  for (const std::string& set : moved) emptied = emptied && Expunge(set);
  if (!emptied) VLOG(LOG_WARNING, "the trash keeps deleted messages until the server empties it");
  if (!Select(back)) return false;
  vanished_complete_ = false;
  return true;
}
