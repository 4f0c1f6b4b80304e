/*
 * Plays the server side of scripted IMAP sessions over in-memory transports. Each connection made
 * through Factory takes the next transcript and a thread on which Play works through its steps:
 * sending text, checking client lines, taking in literals and answering with them. The last
 * literal read is shared by all connections, so one session can fetch what another uploaded. A
 * step that goes wrong ends its session and adds to the errors, which Finish returns once the
 * threads have ended.
 */
#include "support/MemoryServer.h"

#include <cstdlib>

namespace {

// Turns a backslash followed by r or n into the real control character. Other backslashes stay, so
// a flag such as \Seen comes through whole.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[++i] == 'r' ? '\r' : '\n';
      continue;
    }
    out += text[i];
  }
  return out;
}

WaitLimit FiveSeconds() { return WaitLimit::After(5000, nullptr); }

// The size a command line announces for its literal: "{n}" or "{n+}" at its end; 0 when none.
size_t AnnouncedLiteral(const std::string& line) {
  const size_t open = line.rfind('{');
  if (open == std::string::npos) return 0;
  // strtoull stops at the first character that is no digit, so "{12}" and "{12+}" both give 12.
  return static_cast<size_t>(std::strtoull(line.c_str() + open + 1, nullptr, 10));
}

}  // namespace

MemoryServer::MemoryServer(std::vector<std::vector<std::string>> transcripts)
    : transcripts_(std::move(transcripts)) {}

MemoryServer::~MemoryServer() { Finish(); }

TransportFactory MemoryServer::Factory() {
  return [this](const std::string&, int) -> std::unique_ptr<Transport> {
    std::lock_guard<std::mutex> guard(lock_);
    // Once the transcripts are used up, a further connection gets null and no peer.
    if (peers_.size() >= transcripts_.size()) return nullptr;
    auto [client, server] = MemoryTransport::Pair();
    peers_.push_back(std::make_unique<Peer>());
    Peer& peer = *peers_.back();
    peer.end = std::move(server);
    // Counted from 1 for the error texts, hence the - 1 below. Peers are held by pointer, so the
    // reference the thread keeps stays good when the vector grows.
    peer.index = peers_.size();
    threads_.emplace_back([this, &peer] { Play(peer, transcripts_[peer.index - 1]); });
    return std::move(client);
  };
}

std::string MemoryServer::Finish() {
  // The threads are joined outside the lock, which they may need in order to end. A second call,
  // such as the destructor's, finds no threads left and just returns the errors.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard<std::mutex> guard(lock_);
  return errors_;
}

size_t MemoryServer::connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return peers_.size();
}

void MemoryServer::Fail(const Peer& peer, const std::string& what) {
  peer.end->Close();  // the engine is not left waiting for an answer that will not come
  std::lock_guard<std::mutex> guard(lock_);
  errors_ += "connection " + std::to_string(peer.index) + ": " + what + "\n";
}

bool MemoryServer::ReadLine(Peer& peer, std::string& line) {
  for (;;) {
    const size_t end = peer.pending.find("\r\n");
    if (end != std::string::npos) {
      line = peer.pending.substr(0, end);
      peer.pending.erase(0, end + 2);
      // Kept for LITERAL and HALF, which take the announced size from it.
      peer.last_line = line;
      return true;
    }
    char buffer[65536];
    const long n = peer.end->Receive(buffer, sizeof buffer, FiveSeconds());
    if (n <= 0) return false;
    peer.pending.append(buffer, static_cast<size_t>(n));
  }
}

bool MemoryServer::ReadBytes(Peer& peer, size_t count) {
  while (peer.pending.size() < count) {
    char buffer[65536];
    const long n = peer.end->Receive(buffer, sizeof buffer, FiveSeconds());
    if (n <= 0) return false;
    peer.pending.append(buffer, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    last_literal_ = peer.pending.substr(0, count);
  }
  peer.pending.erase(0, count);
  return true;
}

std::string MemoryServer::HeaderAnswer(const std::string& uid) {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t end = last_literal_.find("\r\n\r\n");
  // The blank line belongs to the header: "A: b" with its two CRLFs is announced as {8}. A literal
  // without a blank line gives an empty header.
  const std::string header = last_literal_.substr(0, end == std::string::npos ? 0 : end + 4);
  return "* 1 FETCH (UID " + uid + " RFC822.HEADER {" + std::to_string(header.size()) + "}\r\n" +
         header + ")\r\n";
}

std::string MemoryServer::MessageAnswer(const std::string& uid, bool forged) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string message = last_literal_;
  const size_t body = message.find("\r\n\r\n");
  // The same length of base64 text, other bytes: what a copied header on a planted body gives.
  // Full base64 lines only, so the message's form stays whole.
  for (size_t at = body + 4; forged && body != std::string::npos && at < message.size();) {
    size_t end = message.find("\r\n", at);
    if (end == std::string::npos) end = message.size();
    const bool encoded =
        end - at >= 60 &&
        message.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", at) >= end;
    // Putting in e, or f where e stood, is sure to change the line and keeps its length.
    if (encoded) message[at] = message[at] == 'e' ? 'f' : 'e';
    at = end + 2;
  }
  return "* 1 FETCH (UID " + uid + " BODY[] {" + std::to_string(message.size()) + "}\r\n" +
         message + ")\r\n";
}

void MemoryServer::Play(Peer& peer, const std::vector<std::string>& transcript) {
  for (const std::string& step : transcript) {
    const size_t space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string text = space == std::string::npos ? "" : Unescape(step.substr(space + 1));
    std::string line;
    if (verb == "S:") {
      const std::string bytes = text + "\r\n";
      if (!peer.end->SendAll(bytes.data(), bytes.size(), FiveSeconds()))
        return Fail(peer, "could not send " + text);
    } else if (verb == "C:" || verb == "C~") {
      if (!ReadLine(peer, line)) return Fail(peer, "no line for " + step);
      // C: wants the whole line, C~ only its beginning: "C~ a1 FETCH" takes "a1 FETCH 1:*".
      const bool same = verb == "C:" ? line == text : line.compare(0, text.size(), text) == 0;
      if (!same) return Fail(peer, "got \"" + line + "\" for " + step);
    } else if (verb == "LITERAL") {
      // The line read after the literal is the rest of the command with its CRLF; left unread, it
      // would be what the next C: step gets.
      if (!ReadBytes(peer, AnnouncedLiteral(peer.last_line)) || !ReadLine(peer, line))
        return Fail(peer, "the literal of \"" + peer.last_line + "\" did not come");
    } else if (verb == "HALF") {
      // Of 101 announced bytes 50 are read before the connection closes, as when it breaks in the
      // middle of an upload.
      if (!ReadBytes(peer, AnnouncedLiteral(peer.last_line) / 2))
        return Fail(peer, "half the literal of \"" + peer.last_line + "\" did not come");
      peer.end->Close();
      return;
    } else if (verb == "HEADER") {
      const std::string bytes = HeaderAnswer(text);
      if (!peer.end->SendAll(bytes.data(), bytes.size(), FiveSeconds()))
        return Fail(peer, "could not send the header");
    } else if (verb == "MESSAGE" || verb == "FORGED") {
      const std::string bytes = MessageAnswer(text, verb == "FORGED");
      if (!peer.end->SendAll(bytes.data(), bytes.size(), FiveSeconds()))
        return Fail(peer, "could not send the message");
    } else if (verb == "CLOSE") {
      peer.end->Close();
      return;
    } else {
      return Fail(peer, "unknown step " + step);
    }
  }
  peer.end->Close();  // the transcript is all this connection says
}
