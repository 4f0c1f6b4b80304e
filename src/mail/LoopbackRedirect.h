#pragma once

#include <atomic>
#include <string>

#include "app/FileDescriptor.h"

// The one-shot listener a browser sign-in redirects to (RFC 8252 7.3): a free port on
// 127.0.0.1, taken for one sign-in. The browser's request carries the authorisation code and
// the state the sign-in sent; a request without either (the browser's icon, a stray page) is
// answered 404 and the wait goes on.
class LoopbackRedirect {
 public:
  LoopbackRedirect() : listener_(-1) {}

  // False, with `why`, when no port can be had.
  bool Listen(std::string& why);
  // "http://127.0.0.1:PORT/"
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Waits for the redirect. True with the code when the state matches; false, with `why`, on a
  // refusal the provider sent back ("access_denied"), a state that is not ours, the time
  // running out or `running` turning false.
  bool Wait(const std::string& state, int timeout_seconds, std::string& code, std::string& why,
            const std::atomic<bool>* running = nullptr);

  static constexpr size_t kMaxRequest = 16 * 1024;
  static constexpr size_t kMaxPending = 8;  // connections waiting for their request at once

 private:
  // One request head: 1 with a code, 0 for a request that is not the redirect, -1 for a
  // refusal.
  int Serve(int connection, const std::string& head, const std::string& state, std::string& code,
            std::string& why);

  FileDescriptor listener_;
  int port_ = 0;
};
