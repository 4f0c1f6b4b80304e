// The transfers of the IMAP session: header and message fetches, and the append of a file.
#include <cstring>

#include "app/FileHandle.h"
#include "app/Logger.h"
#include "mail/ImapClient.h"

namespace {

const std::string kTagText = ImapClient::kTag;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The ")" CRLF that closes a fetch answer ends the literal's last line; it is cut off.
bool EndsFetch(std::string_view line) {
  return line.size() >= 3 && line.compare(line.size() - 3, 3, ")\r\n") == 0;
}

}  // namespace

void ImapClient::CountDownloaded(size_t received) {
  if (on_downloaded) on_downloaded(static_cast<unsigned>(received * 0.7518796992481203));
}

bool ImapClient::ReadFetchBody(const std::function<bool(std::string_view)>& sink,
                               const std::atomic<bool>* running) {
  std::string_view line;
  for (;;) {
    if (connection_.ReadLineView(line) < 0) return false;
    switch (Classify(line, FailRule::kPrefix)) {
      case Answer::kOk:
        return true;
      case Answer::kFailed:
        return false;
      case Answer::kOther:
        break;
    }
    if (line[0] == '*') continue;
    size_t received = line.size();
    if (EndsFetch(line)) line.remove_suffix(3);
    if (!line.empty() && !sink(line)) return false;
    CountDownloaded(received);
    if (running != nullptr && !running->load()) return false;
  }
}

bool ImapClient::FetchMessage(const std::string& uid, std::string& text, size_t max_bytes) {
  if (!IsUid(uid) || !connection_.Send(kTagText + " uid fetch " + uid + " (rfc822)\r\n"))
    return false;
  bool ok = ReadFetchBody([&](std::string_view line) {
    text += line;
    return text.size() <= max_bytes;
  });
  if (!ok && text.size() > max_bytes) Close();  // the rest of the answer is still coming
  return ok;
}

bool ImapClient::FetchMessageToFile(const std::string& uid, const std::string& path,
                                    const std::atomic<bool>& running) {
  if (!IsUid(uid)) return false;
  FileHandle file(path, "wbe");
  if (!file || !connection_.Send(kTagText + " uid fetch " + uid + " (rfc822)\r\n")) return false;
  // Lines are short: they are gathered and written in large blocks.
  std::string pending;
  pending.reserve(kWriteBlock + 4096);
  bool ok = ReadFetchBody(
      [&](std::string_view line) {
        pending += line;
        if (pending.size() < kWriteBlock) return true;
        bool written = file.Write(pending);
        pending.clear();
        return written;
      },
      &running);
  bool flushed = file.Write(pending);  // what came before a stop stays in the file
  return file.Close() && flushed && ok;
}

bool ImapClient::FetchMessageLines(const std::string& uid,
                                   const std::function<bool(std::string_view)>& line,
                                   const std::atomic<bool>& running) {
  if (!IsUid(uid) || !connection_.Send(kTagText + " uid fetch " + uid + " (rfc822)\r\n"))
    return false;
  return ReadFetchBody(
      [&](std::string_view kept) {
        if (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
        if (!kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
        return line(kept);
      },
      &running);
}

bool ImapClient::GetHeader(const std::string& uid, std::string& text) {
  if (!IsUid(uid)) return false;
  size_t at = user_.find('@');
  std::string domain = at == std::string::npos ? user_ : user_.substr(at + 1);
  if (!provider_domain.empty() && domain == provider_domain) return GetHeaderByMessage(uid, text);
  if (!connection_.Send(kTagText + " uid fetch " + uid + " (rfc822.header)\r\n")) return false;
  std::string line;
  for (;;) {
    if (connection_.ReadLine(line) < 0) return false;
    Answer answer = Classify(line, FailRule::kPrefix);
    if (answer == Answer::kFailed) return false;
    if (answer == Answer::kOk) {
      if (text.size() > 3) text.resize(text.size() - 3);
      return true;
    }
    if (line[0] != '*') text += line;
  }
}

// Some servers answer the header fetch wrongly; for them the whole message is fetched up to
// the empty line after its header and the connection is made anew, which ends the answer.
bool ImapClient::GetHeaderByMessage(const std::string& uid, std::string& text) {
  bool fetched = connection_.Send(kTagText + " uid fetch " + uid + " (rfc822)\r\n");
  std::string line;
  while (fetched) {
    if (connection_.ReadLine(line) < 0) {
      fetched = false;
      break;
    }
    Answer answer = Classify(line, FailRule::kPrefix);
    if (answer == Answer::kFailed) {
      VLOG(LOG_ERROR, "err response:%s when GetHeader", line.c_str());
      fetched = false;
    } else if (answer == Answer::kOk) {
      break;  // a message without an empty line: the header is all there is
    } else if (line[0] != '*') {
      text += line;
      if (line == "\r\n" || line == "\n") break;
    }
  }
  Close();
  const std::string user = user_;
  const std::string password = password_;
  if (!Connect(host_, port_, use_tls_) || !Login(user, password) || !Select("velquor"))
    return false;
  return fetched;
}

bool ImapClient::AppendFile(const std::string& mailbox, const std::string& path,
                            const std::atomic<bool>& running) {
  FileHandle file(path, "rbe");
  if (!file) {
    VLOG(LOG_ERROR, "open %s error", path.c_str());
    return false;
  }
  long long length = fseeko(file.get(), 0, SEEK_END) == 0 ? ftello(file.get()) : -1;
  rewind(file.get());
  if (length <= 0) {
    VLOG(LOG_ERROR, " %s flen<=0 error", path.c_str());
    return false;
  }
  std::string quoted;
  if (!Quote(mailbox, quoted)) return false;
  if (quoted[0] != '"') quoted = "\"" + quoted + "\"";
  if (!connection_.Send(kTagText + " append " + quoted + " {" + std::to_string(length) + "}\r\n"))
    return false;
  std::string line;
  if (connection_.ReadLine(line) < 0) return false;
  if (!StartsWith(line, "+")) {
    VLOG(LOG_ERROR, "append error,res=%s", line.c_str());
    return false;
  }
  std::string block(kAppendBlock, '\0');
  long long left = length;
  while (left > 0) {
    size_t want =
        left < static_cast<long long>(block.size()) ? static_cast<size_t>(left) : block.size();
    size_t got = fread(block.data(), 1, want, file.get());
    // The literal's length is promised: a file that shrank meanwhile cannot complete it.
    if (got != want) {
      VLOG(LOG_ERROR, " read %s  error", path.c_str());
      Close();
      return false;
    }
    if (!connection_.Send(block.data(), got)) return false;
    if (on_uploaded) on_uploaded(static_cast<unsigned>(got));
    left -= static_cast<long long>(got);
    if (!running.load()) return false;
  }
  // A server with the quirk takes the literal's end as the end of the command line.
  if (!greeting_quirk_ && !connection_.Send("\r\n", 2)) return false;
  for (;;) {
    if (connection_.ReadLine(line) < 0) return false;
    Answer answer = Classify(line, FailRule::kPrefix);
    if (answer != Answer::kOther) return answer == Answer::kOk;
  }
}
