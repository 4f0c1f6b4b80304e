#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mail/MemoryTransport.h"

// An IMAP peer for an engine on in-memory pipes: the n-th connection the engine opens plays the
// n-th transcript (a connection past the last is refused). Transcript lines:
//   S: text    send text + CRLF           C: text   read a line; it must equal text
//   C~ text    read a line; it must begin with text
//   LITERAL    read the literal the last line announced ("{n}" or "{n+}") and the line after it
//   HALF       read half of that literal, then close: a link that drops mid-append
//   HEADER uid answer a header fetch of `uid` with the header of the last literal read (on
//              any connection): the message an earlier APPEND stored
//   MESSAGE uid  answer a whole-message fetch of `uid` with the last literal read
//   FORGED uid   the same, with that literal's header over other body bytes
//   CLOSE      close the connection
// "\r" and "\n" in a text stand for CR and LF. No sleeps: every read waits for the engine's
// bytes (five seconds at most, then the transcript fails).
class MemoryServer {
 public:
  explicit MemoryServer(std::vector<std::vector<std::string>> transcripts);
  ~MemoryServer();
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  // The factory to hand the engine (EngineDriver::UseTransport).
  TransportFactory Factory();
  // Waits for every connection's transcript to end; the mismatches found ("" when none).
  std::string Finish();
  // How many connections the engine opened.
  size_t connections();

 private:
  struct Peer {
    std::unique_ptr<MemoryTransport> end;
    std::string pending;
    std::string last_line;
    size_t index = 0;
  };
  void Play(Peer& peer, const std::vector<std::string>& transcript);
  bool ReadLine(Peer& peer, std::string& line);
  bool ReadBytes(Peer& peer, size_t count);
  void Fail(const Peer& peer, const std::string& what);
  std::string HeaderAnswer(const std::string& uid);
  std::string MessageAnswer(const std::string& uid, bool forged);

  std::vector<std::vector<std::string>> transcripts_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;
  std::string errors_;
  std::string last_literal_;
};
