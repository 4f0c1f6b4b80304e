#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/DiskObserver.h"

// Where a process that runs an account's workers lets the other processes of the same user in
// the same program home follow them: a Unix socket beside the catalog, owner-only, whose peers
// must be of our user. A peer sends "watch"; the engine is woken (the peer has queued work in
// the catalog) and every event of the engine goes to the peer as a line of tab-separated
// fields until either side closes.
class EngineSocket {
 public:
  using Wake = std::function<void()>;

  EngineSocket() = default;
  EngineSocket(const EngineSocket&) = delete;
  EngineSocket& operator=(const EngineSocket&) = delete;
  ~EngineSocket() { Close(); }

  // False (logged) when the socket cannot be made; the engine then serves no one else.
  bool Listen(const std::string& path, Wake wake);
  void Close();
  // The observer to add to the engine: it hands each event to every watching peer.
  DiskObserver& relay() { return relay_; }

  // The line an event travels as, and back; Decode tells `observer` and is false for a line
  // it does not know.
  static std::string Encode(const char* kind, const FinishedTransfer& transfer);
  static bool Decode(const std::string& line, DiskObserver& observer);

 private:
  class Relay : public DiskObserver {
   public:
    explicit Relay(EngineSocket& socket) : socket_(socket) {}
    void FileQueued(const std::string& disk_path, bool upload) override;
    void PartMoved(const FinishedTransfer& part) override;
    void FileEnded(const FinishedTransfer& file) override;
    void TreeChanged() override;
    void ConnectionChanged(NetError error) override;
    void Idle() override;

   private:
    EngineSocket& socket_;
  };

  void Accept();
  // A peer of our user that asked to watch.
  bool Admit(int fd);
  // To every peer; a peer that cannot take it (gone, or too slow to read) is dropped.
  void Send(const std::string& line);

  std::string path_;
  Wake wake_;
  int listen_fd_ = -1;
  std::atomic<bool> open_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> peers_;
  Relay relay_{*this};
};
