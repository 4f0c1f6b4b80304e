#include "mail/ImapClient.h"

#include "app/Logger.h"

namespace {

const std::string kTagText = ImapClient::kTag;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsAtomChar(unsigned char c) {
  // atom-specials: ( ) { SP CTL % * " \ ] ; 8-bit characters are not atoms either.
  return c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' &&
         c != '"' && c != '\\' && c != ']';
}

// True when `word` is one of the blank- or bracket-separated words of a capability list.
bool HasWord(const std::string& text, const std::string& word) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" []\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, word) == 0) return true;
    start = end + 1;
  }
  return false;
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

// Called for every line of a transfer, so it compares in place without building texts.
ImapClient::Answer ImapClient::Classify(std::string_view line, FailRule rule) {
  if (line.compare(0, 7, "tag1 OK") == 0) return Answer::kOk;
  if (rule == FailRule::kPrefix) {
    if (line.compare(0, 7, "tag1 NO") == 0 || line.compare(0, 8, "tag1 BAD") == 0)
      return Answer::kFailed;
    return Answer::kOther;
  }
  // The failure word starts at the sixth character, right after the tag and its blank.
  if (line.size() >= 7 && (line.compare(5, 2, "NO") == 0 || line.compare(5, 3, "BAD") == 0))
    return Answer::kFailed;
  return Answer::kOther;
}

bool ImapClient::Command(const std::string& text, FailRule rule,
                         const std::function<void(const std::string&)>& untagged) {
  if (!connection_.Send(text)) return false;
  std::string line;
  for (;;) {
    if (connection_.ReadLine(line) < 0) return false;
    switch (Classify(line, rule)) {
      case Answer::kOk:
        return true;
      case Answer::kFailed:
        return false;
      case Answer::kOther:
        if (untagged) untagged(line);
    }
  }
}

bool ImapClient::Connect(const std::string& host, int port, bool use_tls) {
  host_ = host;
  port_ = port;
  use_tls_ = use_tls;
  greeting_quirk_ = false;
  greeting_.clear();
  if (!connection_.Connect(host, port, use_tls)) return false;
  if (connection_.ReadLine(greeting_) < 0) return false;
  greeting_quirk_ = greeting_.find("QQMail") != std::string::npos;
  return true;
}

bool ImapClient::ReadCapabilities(std::string& capabilities) {
  capabilities.clear();
  return Command(kTagText + " CAPABILITY\r\n", FailRule::kAfterTag, [&](const std::string& line) {
    if (StartsWith(line, "* CAPABILITY")) capabilities += line;
  });
}

// The password crosses the network only inside TLS when the server can do TLS.
bool ImapClient::SecureBeforeLogin() {
  if (connection_.IsTls()) return true;
  std::string capabilities;
  size_t listed = greeting_.find("[CAPABILITY ");
  if (listed != std::string::npos) {
    capabilities = greeting_.substr(listed);
  } else if (!ReadCapabilities(capabilities)) {
    return false;
  }
  if (HasWord(capabilities, "STARTTLS")) {
    if (!Command(kTagText + " STARTTLS\r\n", FailRule::kAfterTag) || !connection_.StartTls()) {
      VLOG(LOG_ERROR, "%s starttls failed", host_.c_str());
      Close();
      return false;
    }
    return true;
  }
  if (HasWord(capabilities, "LOGINDISABLED")) {
    VLOG(LOG_ERROR, "%s refuses login without TLS; the password was not sent", host_.c_str());
    return false;
  }
  return true;
}

bool ImapClient::Login(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
  std::string quoted_user, quoted_password;
  if (!Quote(user, quoted_user) || !Quote(password, quoted_password)) {
    VLOG(LOG_INFO, "%s login err,msg:%s", user.c_str(), "user or password holds a line end");
    return false;
  }
  if (!SecureBeforeLogin()) return false;
  if (!connection_.Send(kTagText + " login " + quoted_user + " " + quoted_password + "\r\n"))
    return false;
  std::string line;
  for (;;) {
    if (connection_.ReadLine(line) < 0) return false;
    Answer answer = Classify(line, FailRule::kAfterTag);
    if (answer == Answer::kOther) continue;
    bool ok = answer == Answer::kOk;
    VLOG(LOG_INFO, ok ? "%s login ok,msg:%s" : "%s login err,msg:%s", user.c_str(), line.c_str());
    return ok;
  }
}

bool ImapClient::Create(const std::string& mailbox) {
  std::string quoted;
  return Quote(mailbox, quoted) &&
         Command(kTagText + " create " + quoted + "\r\n", FailRule::kAfterTag);
}

bool ImapClient::Select(const std::string& mailbox) {
  std::string quoted;
  return Quote(mailbox, quoted) &&
         Command(kTagText + " select " + quoted + "\r\n", FailRule::kAfterTag);
}

bool ImapClient::Noop() { return Command(kTagText + " NOOP\r\n", FailRule::kAfterTag); }

bool ImapClient::FetchUidList(std::set<std::string>& uids) {
  return Command(kTagText + " uid fetch 1:* (uid)\r\n", FailRule::kAfterTag,
                 [&](const std::string& line) {
                   size_t start = line.find("(UID ");
                   if (start == std::string::npos) return;
                   start += 5;
                   size_t end = line.find(')', start);
                   if (end != std::string::npos) uids.insert(line.substr(start, end - start));
                 });
}

bool ImapClient::DeleteMessages(const std::vector<std::string>& uids) {
  for (const std::string& uid : uids) {
    if (!IsUid(uid) ||
        !Command(kTagText + " UID STORE " + uid + " +FLAGS (\\Deleted)\r\n", FailRule::kAfterTag) ||
        !Command(kTagText + " EXPUNGE\r\n", FailRule::kAfterTag))
      return false;
  }
  return true;
}
