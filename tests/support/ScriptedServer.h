#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A one-connection IMAP peer that plays a transcript, for what a real server will not do
// (odd greetings, failures, split answers, closing mid-line, silence). Transcript lines:
//   S: text     send text + CRLF          S+ text    send text as is (no CRLF)
//   SPLIT text  send text + CRLF one byte at a time, 5 ms apart
//   C: text     read one line from the client; it must equal text (without its CRLF)
//   C* n        read n raw bytes from the client
//   CMAX n      read one line from the client; it must be at most n bytes (Exchange refuses
//               longer commands)
//   WAIT ms     do nothing for ms milliseconds     CLOSE      close the connection
//   TRICKLE ms  send one byte every ms milliseconds until the client goes (two minutes at most)
//   DRAIN ms    take whatever the client sends for ms milliseconds
//   ACCEPT      close the connection and take the client's next one
// "\r", "\n" and "\\" in a text stand for CR, LF and one backslash. Whatever the client
// sent is kept in received().
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> transcript);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // Waits for the transcript to end; gives the mismatches found ("" when none).
  std::string Finish();
  std::string received();
  // Waits until the player began the transcript's step `step` (from 0), at most `limit`;
  // false when it did not.
  bool Reached(size_t step, std::chrono::milliseconds limit);

 private:
  void Play();
  bool ReceiveMore();
  bool ReadLine(std::string& line);
  bool ReadBytes(size_t count);
  void Drain(int ms);
  bool Step(const std::string& verb, const std::string& text);
  void Fail(const std::string& what);

  std::vector<std::string> transcript_;
  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string pending_;
  std::string received_;
  std::string errors_;
  std::mutex lock_;
  std::condition_variable stepped_;
  size_t begun_ = 0;  // steps begun (lock_)
  std::thread thread_;
};
