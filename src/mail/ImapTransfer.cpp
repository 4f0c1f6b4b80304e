// The transfers of the IMAP session: header and message fetches, the append of a file, and the
// wait in IDLE.
#include <chrono>
#include <cstring>

#include "app/FileHandle.h"
#include "app/Logger.h"
#include "mail/ImapClient.h"

namespace {

// Sets the connection's stop flag for one transfer and puts the old one back after it.
class RunningScope {
 public:
  RunningScope(MailConnection& connection, const std::atomic<bool>* running)
      : connection_(connection), saved_(connection.running) {
    if (running != nullptr) connection.running = running;
  }
  ~RunningScope() { connection_.running = saved_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  MailConnection& connection_;
  const std::atomic<bool>* saved_;
};

// Cuts a stream of bytes into lines (without their line ends) for a line consumer.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<bool(std::string_view)> line) : line_(std::move(line)) {}
  bool Feed(std::string_view piece) {
    while (!piece.empty()) {
      size_t lf = piece.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(piece);
        return true;
      }
      std::string_view whole = piece.substr(0, lf);
      piece.remove_prefix(lf + 1);
      if (!pending_.empty()) {
        pending_.append(whole);
        whole = pending_;
      }
      if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
      bool ok = line_(whole);
      pending_.clear();
      if (!ok) return false;
    }
    return true;
  }
  bool End() {
    if (pending_.empty()) return true;
    std::string_view last = pending_;
    if (last.back() == '\r') last.remove_suffix(1);
    return line_(last);
  }

 private:
  std::function<bool(std::string_view)> line_;
  std::string pending_;
};

}  // namespace

// Counted over the whole stream, so that small pieces add up to what was decoded.
void ImapClient::CountDownloaded(size_t received) {
  received_total_ += received;
  auto decoded = static_cast<unsigned long long>(received_total_ * 0.7518796992481203);
  if (on_downloaded && decoded > decoded_reported_)
    on_downloaded(static_cast<unsigned>(decoded - decoded_reported_));
  decoded_reported_ = decoded;
}

// The message's bytes go to `sink` as they arrive.
bool ImapClient::FetchBody(const std::string& uid, const Sink& sink,
                           const std::atomic<bool>* running) {
  if (!IsUid(uid)) return false;
  RunningScope scope(connection_, running);
  bool stopped = false;
  Sink counted = [&](std::string_view piece) {
    if (!sink(piece)) return false;
    CountDownloaded(piece.size());
    stopped = running != nullptr && !running->load();
    return !stopped;
  };
  // PEEK: reading a part must not mark it seen, which every other session would be told of.
  if (!Command("uid fetch " + uid + " (body.peek[])", nullptr, &counted)) {
    if (stopped) error_ = NetError::kCancelled;
    return false;
  }
  // No such message (expunged meanwhile) is an answer without data, not a failure.
  if (streamed_ == 0) VLOG(LOG_WARNING, "message %s was not in the answer", uid.c_str());
  return true;
}

bool ImapClient::FetchMessage(const std::string& uid, std::string& text, size_t max_bytes) {
  return FetchBody(
      uid,
      [&](std::string_view piece) {
        text.append(piece);
        return text.size() <= max_bytes;
      },
      nullptr);
}

bool ImapClient::FetchMessageToFile(const std::string& uid, const std::string& path,
                                    const std::atomic<bool>& running) {
  FileHandle file(path, "wbe");
  if (!file) return false;
  std::string pending;  // written in large blocks
  pending.reserve(kWriteBlock + kAppendBlock);
  bool ok = FetchBody(
      uid,
      [&](std::string_view piece) {
        pending.append(piece);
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
  LineSplitter lines(line);
  bool ok = FetchBody(
      uid, [&](std::string_view piece) { return lines.Feed(piece); }, &running);
  return ok && lines.End();
}

bool ImapClient::GetHeader(const std::string& uid, std::string& text) {
  if (!IsUid(uid)) return false;
  if (quirks_.headers_from_message) return GetHeaderByMessage(uid, text);
  bool found = false, oversized = false;
  bool ok = Command("uid fetch " + uid + " (rfc822.header)", [&](const Response& answer) {
    if (found || answer.literals.empty() || !IsFetch(answer)) return;
    found = true;
    oversized = answer.oversized;
    text = answer.literals.front();
  });
  if (ok && oversized) VLOG(LOG_ERROR, "header of message %s is too large", uid.c_str());
  return ok && found && !oversized;
}

// Some servers answer the header fetch wrongly; for them the whole message is fetched up to
// the empty line after its header and the connection is made anew, which ends the answer.
bool ImapClient::GetHeaderByMessage(const std::string& uid, std::string& text) {
  bool complete = false;
  LineSplitter lines([&](std::string_view line) {
    text.append(line);
    text.append("\r\n");
    complete = line.empty();
    return !complete && text.size() <= kMaxMemoryLiteral;
  });
  bool fetched = FetchBody(
      uid, [&](std::string_view piece) { return lines.Feed(piece); }, nullptr);
  fetched = fetched || complete;
  const std::string mailbox = selected_;
  Close();
  const std::string user = user_;
  const std::string password = password_;
  if (!Connect(host_, port_, use_tls_) || !Login(user, password) ||
      (!mailbox.empty() && !Select(mailbox)))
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
  return AppendFrom(
      mailbox, length,
      [&](char* buffer, size_t size) {
        const size_t got = fread(buffer, 1, size, file.get());
        return got == size ? static_cast<long long>(got) : -1;
      },
      running);
}

bool ImapClient::AppendFrom(const std::string& mailbox, long long length, const Source& read,
                            const std::atomic<bool>& running) {
  return AppendMany(mailbox, {Outgoing{length, read}}, running);
}

bool ImapClient::AppendMany(const std::string& mailbox, const std::vector<Outgoing>& messages,
                            const std::atomic<bool>& running) {
  std::string quoted;
  if (messages.empty() || !Quote(mailbox, quoted)) return false;
  if (messages.size() > 1 && !CanAppendMany()) return false;
  if (quoted[0] != '"') quoted = "\"" + quoted + "\"";
  const unsigned long long limit = append_limit();
  for (const Outgoing& message : messages) {
    if (message.length <= 0) return false;
    if (limit > 0 && static_cast<unsigned long long>(message.length) > limit) {
      // Not sent: no answer of the server's is made up for it, the refusal is this client's.
      last_response_ = ImapResponse{};
      over_limit_ = limit;
      last_answer_ = "not sent: the message of " + std::to_string(message.length) +
                     " bytes is larger than the server's APPENDLIMIT " + std::to_string(limit);
      VLOG(LOG_ERROR, "append error,res=%s", last_answer_.c_str());
      return false;
    }
  }
  RunningScope scope(connection_, &running);
  last_answer_.clear();
  append_unanswered_ = false;
  appended_uid_.clear();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!SendLiteralHead(i == 0 ? "append " + quoted + " " : std::string(), messages[i].length) ||
        !SendLiteralBody(messages[i], running))
      return false;
  }
  // A server with the quirk takes the literal's end as the end of the command line.
  if (!quirks_.literal_ends_append && !connection_.Send("\r\n", 2)) return false;
  bool ok = Finish();
  append_unanswered_ = !ok && last_answer_.empty();
  if (ok && messages.size() == 1) NoteAppended();
  if (!ok && !last_answer_.empty()) VLOG(LOG_ERROR, "append error,res=%s", last_answer_.c_str());
  return ok;
}

bool ImapClient::CanAppendMany() const {
  return HasCapability("MULTIAPPEND") && HasCapability("LITERAL+") && !quirks_.literal_ends_append;
}

// A message goes without waiting for the server's go-ahead where it allows that (LITERAL+, or
// LITERAL- up to 4096 bytes): a round trip less per part, which a slow link feels. A message
// above the server's APPENDLIMIT never gets here. The first message's head ends `command`; a
// further message's (`command` empty) continues the command's line.
bool ImapClient::SendLiteralHead(const std::string& command, long long length) {
  const bool at_once = HasCapability("LITERAL+") || (HasCapability("LITERAL-") && length <= 4096);
  const std::string literal = "{" + std::to_string(length) + (at_once ? "+}" : "}");
  bool continued = false;
  const bool sent =
      command.empty() ? connection_.Send(" " + literal + "\r\n") : Send(command + literal);
  if (!sent || (!at_once && (!Finish(nullptr, nullptr, &continued) || !continued))) {
    if (!last_answer_.empty()) VLOG(LOG_ERROR, "append error,res=%s", last_answer_.c_str());
    return false;
  }
  return true;
}

bool ImapClient::SendLiteralBody(const Outgoing& message, const std::atomic<bool>& running) {
  ArmFor(static_cast<unsigned long long>(message.length));
  std::string block(kAppendBlock, '\0');
  long long left = message.length;
  while (left > 0) {
    size_t want =
        left < static_cast<long long>(block.size()) ? static_cast<size_t>(left) : block.size();
    // The literal's length is promised: a source that ends early cannot complete it.
    if (message.read(block.data(), want) != static_cast<long long>(want)) {
      VLOG(LOG_ERROR, "the message ended %lld bytes short of its length", left);
      Close();
      return false;
    }
    if (!connection_.Send(block.data(), want)) return false;
    if (on_uploaded) on_uploaded(static_cast<unsigned>(want));
    left -= static_cast<long long>(want);
    if (!running.load()) {
      Close();  // the promised literal can never be completed
      return false;
    }
  }
  return true;
}

bool ImapClient::Idle(long long max_ms, const std::function<bool()>& keep_waiting, bool& changed) {
  changed = false;
  if (!IsConnected() || !HasCapability("IDLE")) return false;
  const long long exists_before = exists_;
  const size_t vanished_before = vanished_.size();
  auto moved = [&] {
    return exists_ != exists_before || vanished_.size() != vanished_before || !vanished_complete_;
  };
  bool continued = false;
  if (!Send("IDLE") || !Finish(nullptr, nullptr, &continued)) return false;
  if (!continued) return true;  // the server ended it at once
  idling_ = true;
  struct Left {
    std::atomic<bool>& idling;
    ~Left() { idling = false; }
  } left{idling_};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!moved() && keep_waiting() && std::chrono::steady_clock::now() < end) {
    if (!connection_.WaitReadable(WaitLimit::kSliceMs)) {
      if (!IsConnected()) return false;
      continue;
    }
    Response response;
    connection_.Arm(connection_.io_timeout_ms);
    if (!ReadResponse(response, nullptr)) return false;
    const std::string& text = response.text;
    const ImapResponse answer = ImapResponse::Read(text);
    if (answer.kind == ImapResponse::Kind::kTagged && answer.tag == tag_) {
      changed = moved();
      return Tagged(text);
    }
    if (answer.kind != ImapResponse::Kind::kUntagged)
      return Protocol("an answer in IDLE: " + text.substr(0, 60));
    Observe(response);
    // The server ends the session (servers drop idle ones early): nothing more comes on it.
    if (answer.status == "BYE") {
      error_ = NetError::kClosed;
      Close();
      return false;
    }
  }
  // Leaving IDLE costs a server nothing: one that does not end it soon is not answering, and
  // the session goes rather than holding up the worker for a whole command's time.
  connection_.Arm(kDoneTimeoutMs);
  bool ok = connection_.Send("DONE\r\n", 6) && Finish();
  if (!ok) Close();
  changed = moved();
  return ok;
}
